/*
 * Connects the "auth:" commands to one SignInClient. signin_command_table builds a fresh table
 * whose bodies take any arguments by position, hand them with the Reply to a client method and
 * return, leaving the client to answer through that Reply. The lambdas hold copies of the
 * shared_ptr, so the client lives at least as long as the table or a copy of one of its bodies.
 */
#include "signin/signin_commands.hpp"

namespace mirelvanta::signin {

using dispatch::ArgType;
using dispatch::Arguments;
using dispatch::CommandDefinition;
using dispatch::Execution;

std::vector<CommandDefinition> signin_command_table(const std::shared_ptr<SignInClient>& client) {
  // Fills in what the entries share: the prefix and deferred execution. The prefix is spelled out
  // here as well as in kCommandPrefix, so a change to one needs the other.
  auto deferred = [](const std::string& name, std::vector<dispatch::ArgSpec> args, dispatch::DeferredBody body) {
    return CommandDefinition{"auth:" + name, std::move(args), Execution::Deferred, {}, std::move(body)};
  };
  std::vector<CommandDefinition> table;
  table.push_back(deferred("request_auth", {{"options", ArgType::Json}},
                           [client](const Arguments& args, dispatch::Reply reply) { client->request_auth(args.json(0), std::move(reply)); }));
  table.push_back(deferred("authenticate", {{"code", ArgType::Text}},
                           [client](const Arguments& args, dispatch::Reply reply) { client->authenticate(args.text(0), std::move(reply)); }));
  table.push_back(deferred("cancel_auth", {}, [client](const Arguments&, dispatch::Reply reply) { client->cancel_auth(std::move(reply)); }));
  table.push_back(deferred("get_session", {{"cachedOnly", ArgType::Bool}}, [client](const Arguments& args, dispatch::Reply reply) {
    client->get_session(args.boolean(0), std::move(reply));
  }));
  table.push_back(deferred("sign_out", {}, [client](const Arguments&, dispatch::Reply reply) { client->sign_out(std::move(reply)); }));
  table.push_back(deferred("fetch", {{"request", ArgType::Json}},
                           [client](const Arguments& args, dispatch::Reply reply) { client->fetch(args.json(0), std::move(reply)); }));
  // The getters' indices follow the order of the argument list: 0 is request, 1 is channel.
  // Reordering the list means changing the indices in the body too.
  table.push_back(deferred("fetch_stream", {{"request", ArgType::Json}, {"channel", ArgType::U32}},
                           [client](const Arguments& args, dispatch::Reply reply) {
                             client->fetch_stream(args.json(0), args.u32(1), std::move(reply));
                           }));
  table.push_back(deferred("fetch_cancel", {{"id", ArgType::U32}},
                           [client](const Arguments& args, dispatch::Reply reply) { client->fetch_cancel(args.u32(0), std::move(reply)); }));
  table.push_back(deferred("fetch_stream_ack", {{"id", ArgType::U32}, {"bytes", ArgType::U32}},
                           [client](const Arguments& args, const dispatch::Reply& reply) {
                             client->fetch_stream_ack(args.u32(0), args.u32(1), reply);
                           }));
  return table;
}

}  // namespace mirelvanta::signin
