/*
 * Looks up a command by name, checks and decodes its arguments, runs its body and hands the result
 * to the reply. Text input is parsed first and then joins the path for ready JSON values. A
 * synchronous body runs on the calling thread, a deferred one receives the reply to answer with
 * itself, and the others run as tasks on the runtime. Rejections before the body runs are answered
 * directly on the calling thread.
 */
#include "dispatch/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "logging/log.hpp"
#include "storage/json_text.hpp"

namespace mirelvanta::dispatch {

namespace {

constexpr const char* kLogTarget = "mirelvanta_app_lib::dispatch";

// Turns an exception into an ordinary error result, so that a throwing body still gets an answer
// and nothing escapes into the runtime's task.
CommandResult run_body(const CommandDefinition& command, const Arguments& args) noexcept {
  try {
    return command.body(args);
  } catch (const std::exception& e) {
    return text_error("command " + command.name + " failed: " + e.what());
  } catch (...) {
    return text_error("command " + command.name + " failed");
  }
}

// The page's side may fail to take the answer; nothing more can be done with it here than saying so.
void deliver(Reply& reply, CommandResult result) noexcept {
  try {
    reply(std::move(result));
  } catch (...) {
    log::warn(kLogTarget, "a command's reply was lost: the page's side failed to take it");
  }
}

}  // namespace

// The parentheses matter: with braces, nlohmann may build a one-element array instead of a plain
// string.
CommandResult text_error(std::string message) { return std::unexpected(nlohmann::ordered_json(std::move(message))); }

Dispatcher::Dispatcher(std::vector<CommandDefinition> table, tasks::TaskRuntime& runtime, ReplyPoster poster)
    : table_(std::move(table)), runtime_(runtime), poster_(std::move(poster)) {}

// The pointer refers into the table, so it holds only while the dispatcher lives and the table is
// unchanged. With duplicate names the first entry wins.
const CommandDefinition* Dispatcher::find(std::string_view command) const {
  for (const auto& definition : table_) {
    if (definition.name == command) return &definition;
  }
  return nullptr;
}

bool Dispatcher::has_command(std::string_view command) const { return find(command) != nullptr; }

std::vector<std::string> Dispatcher::command_names() const {
  std::vector<std::string> names;
  names.reserve(table_.size());
  for (const auto& definition : table_) names.push_back(definition.name);
  return names;
}

void Dispatcher::dispatch(std::string_view command, std::string_view args_json, Reply reply) const {
  // Checked before parsing, so an unknown command is reported as not found even when its arguments
  // are malformed.
  if (find(command) == nullptr) {
    deliver(reply, text_error("command " + std::string{command} + " not found"));
    return;
  }
  auto args = storage::parse_json(args_json);
  if (!args) {
    deliver(reply, text_error("invalid args for command `" + std::string{command} + "`: " + args.error()));
    return;
  }
  dispatch_value(command, std::move(*args), std::move(reply));
}

void Dispatcher::dispatch_value(std::string_view command, nlohmann::json args, Reply reply) const {
  const CommandDefinition* definition = find(command);
  if (definition == nullptr) {
    deliver(reply, text_error("command " + std::string{command} + " not found"));
    return;
  }
  // Values can arrive here without passing through the text parser, so the nesting limit is
  // checked on this path too.
  if (storage::exceeds_json_depth(args)) {
    deliver(reply, text_error("invalid args for command `" + definition->name + "`: more than " +
                              std::to_string(storage::kMaxJsonDepth) + " nested arrays or objects"));
    return;
  }
  auto decoded = decode_arguments(definition->name, definition->args, args);
  if (!decoded) {
    deliver(reply, text_error(std::move(decoded.error())));
    return;
  }
  if (definition->execution == Execution::Synchronous) {
    deliver(reply, run_body(*definition, *decoded));
    return;
  }
  if (definition->execution == Execution::Deferred) {
    // The body owns the reply from here; if it throws before passing it on, answer here once.
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Reply once = [shared_reply, answered](CommandResult result) {
      // The flag is shared by all copies of this reply. The first call swaps false for true and
      // delivers; a later one, such as the handler below after a body that answered and then
      // threw, reads true and is dropped.
      if (!answered->exchange(true)) deliver(*shared_reply, std::move(result));
    };
    try {
      // The decoded arguments are local to this call, so a body that answers later must not keep
      // references to them.
      definition->deferred(*decoded, once);
    } catch (const std::exception& e) {
      once(text_error("command " + definition->name + " failed: " + e.what()));
    } catch (...) {
      once(text_error("command " + definition->name + " failed"));
    }
    return;
  }
  // The reply travels with the task; if the runtime refuses the task it comes back here unused.
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  // The task uses this dispatcher and its table entry by pointer, so both must outlive it. The
  // arguments move in, while the reply is shared so that a refusal can still be answered below.
  const bool queued = runtime_.spawn([this, definition, arguments = std::move(*decoded), shared_reply]() mutable {
    CommandResult result = run_body(*definition, arguments);
    // With a poster, only the reply is handed on and the body has already run here; without one,
    // the reply runs on the task's own thread.
    if (poster_) {
      try {
        poster_([shared_reply, result = std::move(result)]() mutable { deliver(*shared_reply, std::move(result)); });
      } catch (...) {
        // The result was moved into the closure that failed to post, so only a log line is left to
        // give.
        log::warn(kLogTarget, "a command's reply could not be posted to the main thread and was lost");
      }
    } else {
      deliver(*shared_reply, std::move(result));
    }
  });
  if (!queued) deliver(*shared_reply, text_error("command " + definition->name + " refused: the host is shutting down"));
}

}  // namespace mirelvanta::dispatch
