// The command dispatcher with arbitrary argument text for every command of the host's table: the
// reply comes exactly once, a rejection is a text error, and a body runs exactly when its arguments
// decode, with the values the text holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "dispatch/host_commands.hpp"
#include "storage/json_text.hpp"

namespace {

using namespace mirelvanta;
using namespace mirelvanta::dispatch;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Harness {
  std::vector<CommandDefinition> original;
  std::vector<CommandDefinition> checking;
  int body_runs = 0;
  const Arguments* last = nullptr;
  tasks::TaskRuntime runtime{tasks::RuntimeOptions{.workers = 1}};
  std::unique_ptr<Dispatcher> dispatcher;

  Harness() {
    HostCommandServices services;
    services.data_dir = []() -> std::expected<std::filesystem::path, std::string> {
      std::abort();  // no body of the real table may run here
    };
    original = host_command_table(std::move(services));
    for (const auto& definition : original) {
      // The same names and arguments; every body runs on the calling thread and records its input.
      checking.push_back({definition.name, definition.args, Execution::Synchronous, [this](const Arguments& args) {
                            ++body_runs;
                            last = &args;
                            return CommandResult{nullptr};
                          }});
    }
    dispatcher = std::make_unique<Dispatcher>(checking, runtime);
  }
};

Harness& harness() {
  static Harness instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& h = harness();
  // The first byte picks a command (or, past the table, an unknown one); the rest is the argument text.
  const std::size_t pick = data[0] % (h.checking.size() + 1);
  const std::string name = pick < h.checking.size() ? h.checking[pick].name : std::string("no_such_command");
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // What decoding alone says, for comparison.
  bool decodes = false;
  nlohmann::json expected_args;
  if (pick < h.checking.size()) {
    auto parsed = storage::parse_json(text);
    if (parsed) {
      expected_args = *parsed;
      auto copy = *parsed;
      decodes = decode_arguments(name, h.checking[pick].args, copy).has_value();
    }
  }

  h.body_runs = 0;
  int replies = 0;
  h.dispatcher->dispatch(name, text, [&](CommandResult result) {
    ++replies;
    if (result.has_value()) {
      check(h.body_runs == 1);
      const auto& specs = h.checking[pick].args;
      for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto& value = expected_args.is_object() && expected_args.contains(specs[i].key)
                                ? expected_args[std::string(specs[i].key)]
                                : nlohmann::json();
        switch (specs[i].type) {
          case ArgType::U32:
            check(value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                  value.get<std::uint64_t>() == h.last->u32(i));
            break;
          case ArgType::Text: check(value.is_string() && value.get<std::string>() == h.last->text(i)); break;
          case ArgType::TextOrNull:
            check(value.is_null() ? !h.last->text_or_null(i) : value.get<std::string>() == *h.last->text_or_null(i));
            break;
          case ArgType::Json: check(value == h.last->json(i)); break;
          case ArgType::Preferences: check(h.last->preferences(i).theme == value["theme"].get<std::string>()); break;
          case ArgType::Bool: check(value.is_boolean() && value.get<bool>() == h.last->boolean(i)); break;
        }
      }
    } else {
      check(h.body_runs == 0);
      check(result.error().is_string());
    }
  });
  check(replies == 1);
  check(h.body_runs == (decodes ? 1 : 0));
  return 0;
}
