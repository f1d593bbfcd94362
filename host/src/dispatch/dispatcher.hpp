#pragma once

// The host's side of the page's `invoke(command, args)`: a closed table of named commands, each with
// its declared arguments and where it runs.
//
//   dispatcher.dispatch("save_preferences", R"({"preferences":{"theme":"dark","language":null}})",
//                       [](CommandResult result) { /* resolve or reject the page's promise */ });
//
// 1. The name is looked up and the arguments are decoded by key into their declared types. An
//    unknown command, arguments that are not JSON or not an object, a missing or mistyped argument
//    is answered with a text error (a JSON string) at once, on the calling thread; the command body
//    never runs, so nothing changes.
// 2. A synchronous command (the virtual camera commands, get_auth_origin) runs on the calling
//    thread (the shell's main thread) and is answered before dispatch returns.
// 3. A task command (preferences, recovery, notifications) is queued on the task runtime and
//    dispatch returns at once; several may be in flight. Its reply is handed to the ReplyPoster,
//    which the shell sets to post it to the main thread (for WebKitGTK: g_main_context_invoke on
//    the default context, then webkit_script_message_reply_return_value there). Without a poster
//    the reply is called on the worker thread.
// The reply is called exactly once. A body that throws is answered with a text error; no exception
// leaves dispatch or a worker.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_result.hpp"
#include "dispatch/arguments.hpp"
#include "tasks/task_runtime.hpp"

namespace mirelvanta::dispatch {

// Deferred: the body takes the reply and answers it later, from any thread (the sign-in client's
// commands, whose work runs on the client's own threads).
enum class Execution { Synchronous, Task, Deferred };

using Reply = std::function<void(CommandResult)>;
using Body = std::function<CommandResult(const Arguments&)>;
using DeferredBody = std::function<void(const Arguments&, Reply)>;

struct CommandDefinition {
  std::string name;
  std::vector<ArgSpec> args;
  Execution execution = Execution::Task;
  Body body;
  DeferredBody deferred{};  // for Execution::Deferred
};
using ReplyPoster = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  // `runtime` must outlive the dispatcher; shut the runtime down before destroying what the bodies
  // use.
  Dispatcher(std::vector<CommandDefinition> table, tasks::TaskRuntime& runtime, ReplyPoster poster = {});

  // `args_json` is the page's argument object as JSON text.
  void dispatch(std::string_view command, std::string_view args_json, Reply reply) const;
  // The same with an argument value already parsed (values nested deeper than the JSON depth limit
  // are refused like unparsable text).
  void dispatch_value(std::string_view command, nlohmann::json args, Reply reply) const;

  bool has_command(std::string_view command) const;
  std::vector<std::string> command_names() const;

 private:
  const CommandDefinition* find(std::string_view command) const;

  std::vector<CommandDefinition> table_;
  tasks::TaskRuntime& runtime_;
  ReplyPoster poster_;
};

// The text error a rejected or failed call answers with.
CommandResult text_error(std::string message);

}  // namespace mirelvanta::dispatch
