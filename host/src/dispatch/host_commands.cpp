/*
 * Builds the table of commands the page can call, pairing each name with its declared arguments,
 * its execution mode and a lambda that does the work. Missing services get their defaults first.
 * Each lambda holds a shared pointer or its own copy of what it uses, so the table does not need
 * the services argument afterwards. Small helpers turn the differing result types into one
 * CommandResult.
 */
#include "dispatch/host_commands.hpp"

#include <utility>

#include "commands/preferences.hpp"
#include "commands/recovery.hpp"
#include "paths/app_dirs.hpp"
#include "settings/build_settings.hpp"

namespace mirelvanta::dispatch {

namespace {

CommandResult ok(nlohmann::ordered_json value) { return CommandResult{std::move(value)}; }

CommandResult not_connected() {
  // Pairs that each start with a string become a JSON object, so the page gets an object here
  // where text_error gives a plain string.
  return std::unexpected(nlohmann::ordered_json{{"kind", "backend"}, {"message", "virtual camera commands are not connected"}});
}

// Chosen while the table is built: calling an empty std::function would throw, and the dispatcher
// would answer with a text error instead of this object.
std::function<CommandResult()> or_not_connected(std::function<CommandResult()> body) {
  if (body) return body;
  return [] { return not_connected(); };
}

// Drops the success value and answers null, so T may also be void; a failure becomes a text error.
template <typename T>
CommandResult from_text_result(const std::expected<T, std::string>& result) {
  if (!result) return text_error(result.error());
  return ok(nullptr);
}

template <typename T>
CommandResult from_recovery_result(std::expected<T, RecoveryError> result) {
  if (!result) return std::unexpected(to_json(result.error()));
  // An expected<void> has no value to move out, so the branch must be settled at compile time.
  if constexpr (std::is_void_v<T>) {
    return ok(nullptr);
  } else {
    return ok(nlohmann::ordered_json(std::move(*result)));
  }
}

}  // namespace

std::vector<CommandDefinition> host_command_table(HostCommandServices services) {
  // Kept as a provider and not called here, so building the table looks up no directory. The
  // preference and recovery bodies share this const object, possibly on several workers at once.
  auto data_dir = std::make_shared<const AppDataDirProvider>(
      services.data_dir ? std::move(services.data_dir) : AppDataDirProvider{paths::app_data_dir});
  std::shared_ptr<NotificationService> notifications =
      services.notifications ? std::move(services.notifications) : make_desktop_notification_service();
  std::string origin = services.auth_origin.empty() ? std::string{settings::service_origin()} : services.auth_origin;
  auto camera = std::move(services.virtual_camera);
  auto start_stream = camera.start_stream;
  // This body takes three numbers, so or_not_connected cannot wrap it.
  if (!start_stream) start_stream = [](std::uint32_t, std::uint32_t, std::uint32_t) { return not_connected(); };

  std::vector<CommandDefinition> table;
  table.push_back({"load_preferences", {}, Execution::Task, [data_dir](const Arguments&) -> CommandResult {
                     // Handled by hand because from_text_result would drop the loaded preferences.
                     auto preferences = load_preferences(*data_dir);
                     if (!preferences) return text_error(preferences.error());
                     return ok(to_json(*preferences));
                   }});
  table.push_back({"save_preferences", {{"preferences", ArgType::Preferences}}, Execution::Task,
                   [data_dir](const Arguments& args) {
                     return from_text_result(save_preferences(*data_dir, args.preferences(0)));
                   }});
  // Bodies read arguments by position in the declared list: title is 0 and body is 1. Reordering
  // the list means changing the indices too.
  table.push_back({"send_native_notification",
                   {{"title", ArgType::Text}, {"body", ArgType::TextOrNull}},
                   Execution::Task,
                   [notifications](const Arguments& args) {
                     return from_text_result(send_native_notification(*notifications, args.text(0), args.text_or_null(1)));
                   }});
  table.push_back({"save_emergency_data", {{"filename", ArgType::Text}, {"data", ArgType::Json}}, Execution::Task,
                   [data_dir](const Arguments& args) {
                     return from_recovery_result(save_emergency_data(*data_dir, args.text(0), args.json(1)));
                   }});
  table.push_back({"load_emergency_data", {{"filename", ArgType::Text}}, Execution::Task,
                   [data_dir](const Arguments& args) {
                     return from_recovery_result(load_emergency_data(*data_dir, args.text(0)));
                   }});
  table.push_back({"cleanup_old_recovery_files", {}, Execution::Task, [data_dir](const Arguments&) {
                     return from_recovery_result(cleanup_old_recovery_files(*data_dir));
                   }});
  table.push_back({"get_virtual_camera_status", {}, Execution::Synchronous,
                   [body = or_not_connected(camera.get_status)](const Arguments&) { return body(); }});
  table.push_back({"install_virtual_camera", {}, Execution::Synchronous,
                   [body = or_not_connected(camera.install)](const Arguments&) { return body(); }});
  table.push_back({"uninstall_virtual_camera", {}, Execution::Synchronous,
                   [body = or_not_connected(camera.uninstall)](const Arguments&) { return body(); }});
  // All three values share one type, so the compiler would not notice swapped indices.
  table.push_back({"start_virtual_camera_stream",
                   {{"width", ArgType::U32}, {"height", ArgType::U32}, {"fps", ArgType::U32}},
                   Execution::Synchronous,
                   [start_stream](const Arguments& args) { return start_stream(args.u32(0), args.u32(1), args.u32(2)); }});
  table.push_back({"stop_virtual_camera_stream", {}, Execution::Synchronous,
                   [body = or_not_connected(camera.stop_stream)](const Arguments&) { return body(); }});
  table.push_back({"get_auth_origin", {}, Execution::Synchronous,
                   [origin](const Arguments&) { return ok(origin); }});
  return table;
}

}  // namespace mirelvanta::dispatch
