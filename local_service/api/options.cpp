/*
 * Turns the argument list into an Options value, starting from the caller's defaults, and also
 * holds the help text. Each argument is matched by name; flags with a value pull in the next
 * argument through small lambdas that share the loop index, and numbers go through one range
 * check. The first mistake ends parsing with a message for the user, so a caller never sees a
 * half-filled result. Checks that depend on several flags wait until the loop is over, which is
 * why flags may come in any order.
 */
#include "api/options.hpp"

#include <charconv>

namespace mirelvanta::local_service {
namespace {

// from_chars stops at the first character that is not part of a number, so comparing end with the
// end of the text refuses "80x", and an empty text fails through ec. A leading space or plus sign
// is refused too. A number too big for 64 bits sets ec and gets the same message as one outside
// min and max.
std::expected<std::int64_t, std::string> number(const std::string& flag, const std::string& text, std::int64_t min,
                                                std::int64_t max) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return std::unexpected(flag + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                           ", not '" + text + "'");
  }
  return value;
}

}  // namespace

std::string usage() {
  // The defaults in this text are typed by hand, not taken from Options: 8787, 8788, 60 seconds,
  // 30 days and 32 threads must be changed here whenever the member initialisers change.
  return R"(usage: mirelvanta-local-service --data-dir DIR [--port N] [options]

  --port N                  port on 127.0.0.1 (default 8787; 0 picks a free one)
  --realtime-port N         port of the realtime endpoint, wss (default 8788; 0 picks a free one)
  --realtime-pass-through   the endpoint sends frames back unchanged (a benchmark's anchor)
  --data-dir DIR            database, uploads and secret (created when missing)
  --tls-dir DIR             server.pem and server.key (default: the build's development CA folder)
  --demos-dir DIR           demo reference images served under /demos/
  --updates-dir DIR         files served under /updates/ (default DIR/updates of the data dir)
  --code-life-seconds N     life of a sign-in code (default 60)
  --session-life-seconds N  life of a session (default 30 days)
  --rotate-tokens           answer authenticated requests with a fresh set-auth-token
  --billing-unavailable     refuse billed realtime sessions with billing_unavailable
  --threads N               worker threads (default 32)
faults, off by default:
  --fault-delay-ms N        wait N ms before answering
  --fault-500               answer 500 (envelope reason internal_error)
  --fault-drop              close the connection without a reply
  --fault-gzip              gzip-compress reply bodies
  --fault-oversized BYTES   pad JSON replies to at least BYTES
  --fault-path PREFIX       which paths the faults above hit (default /api/)
  --fault-times N           only the first N matching requests (default all)
  --fault-no-reply-create N make the first N realtime sessions, then drop the connection
)";
}

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args, const Options& defaults) {
  // A flag that is not given keeps the caller's value, and a flag given twice keeps its last
  // value.
  Options o = defaults;
  bool have_data_dir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Moves the shared index on to the value, so the loop's own ++i then lands on the next flag:
    // for "--port 9000" at 0 and 1, i becomes 1 here and 2 at the next round. Whatever follows is
    // taken as the value, even if it begins with dashes. Call it at most once per flag.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(flag + " needs a value");
      return args[++i];
    };
    auto integer = [&](std::int64_t min, std::int64_t max) -> std::expected<std::int64_t, std::string> {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      return number(flag, *text, min, max);
    };
    // An empty value is refused because the checks after the loop read an empty path as "not
    // given".
    auto path = [&](std::filesystem::path& out) -> std::expected<void, std::string> {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (text->empty()) return std::unexpected(flag + " needs a folder");
      out = *text;
      return {};
    };
    // Starts as success, so branches that do not take a folder pass the check at the end of the
    // loop body.
    std::expected<void, std::string> done{};
    if (flag == "--port") {
      // The range also makes the later cast to int lossless.
      auto n = integer(0, 65535);
      if (!n) return std::unexpected(n.error());
      o.port = static_cast<int>(*n);
    } else if (flag == "--realtime-port") {
      auto n = integer(0, 65535);
      if (!n) return std::unexpected(n.error());
      o.realtime_port = static_cast<int>(*n);
    } else if (flag == "--data-dir") {
      done = path(o.data_dir);
      have_data_dir = true;
    } else if (flag == "--tls-dir") {
      done = path(o.tls_dir);
    } else if (flag == "--demos-dir") {
      done = path(o.demos_dir);
    } else if (flag == "--updates-dir") {
      done = path(o.updates_dir);
    } else if (flag == "--code-life-seconds") {
      auto n = integer(1, 86400);
      if (!n) return std::unexpected(n.error());
      o.code_life = std::chrono::seconds(*n);
    } else if (flag == "--session-life-seconds") {
      // The upper limit is 366 days, 31,622,400 seconds.
      auto n = integer(1, 366LL * 86400);
      if (!n) return std::unexpected(n.error());
      o.session_life = std::chrono::seconds(*n);
    } else if (flag == "--realtime-pass-through") {
      o.realtime_pass_through = true;
    } else if (flag == "--rotate-tokens") {
      o.rotate_tokens = true;
    } else if (flag == "--billing-unavailable") {
      o.billing_unavailable = true;
    } else if (flag == "--threads") {
      // At least two, since an open keep-alive connection holds a worker and a single one could
      // block everybody else.
      auto n = integer(2, 512);
      if (!n) return std::unexpected(n.error());
      o.threads = static_cast<int>(*n);
    } else if (flag == "--fault-delay-ms") {
      auto n = integer(0, 600'000);
      if (!n) return std::unexpected(n.error());
      o.faults.delay = std::chrono::milliseconds(*n);
    } else if (flag == "--fault-500") {
      o.faults.status_500 = true;
    } else if (flag == "--fault-drop") {
      o.faults.drop = true;
    } else if (flag == "--fault-gzip") {
      o.faults.gzip = true;
    } else if (flag == "--fault-oversized") {
      // 256 shifted left by 20 is 268,435,456 bytes, or 256 MiB.
      auto n = integer(1, 256LL << 20);
      if (!n) return std::unexpected(n.error());
      o.faults.oversized = static_cast<std::size_t>(*n);
    } else if (flag == "--fault-path") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      // Request paths begin with a slash, so any other prefix would never match. A plain "/" hits
      // every path.
      if (!text->starts_with("/")) return std::unexpected("--fault-path needs a path beginning with /");
      o.faults.path_prefix = *text;
    } else if (flag == "--fault-times") {
      // 0 means that no request is hit; the default of -1, for all requests, cannot be typed
      // because the range starts at 0.
      auto n = integer(0, 1'000'000'000);
      if (!n) return std::unexpected(n.error());
      o.faults.times = *n;
    } else if (flag == "--fault-no-reply-create") {
      auto n = integer(0, 1'000'000'000);
      if (!n) return std::unexpected(n.error());
      o.faults.no_reply_create = *n;
    } else {
      return std::unexpected("unknown option '" + flag + "'");
    }
    // Reports a failed folder flag; the number flags have returned their own errors already.
    if (!done) return std::unexpected(done.error());
  }
  // A data folder supplied by the defaults is enough when the flag is missing.
  if (!have_data_dir && o.data_dir.empty()) return std::unexpected("--data-dir is required");
  if (o.tls_dir.empty()) return std::unexpected("--tls-dir is required (this build has no development CA folder)");
  // Has to wait until here, because --data-dir may come after other flags. With /srv/a as data
  // folder the result is /srv/a/updates.
  if (o.updates_dir.empty()) o.updates_dir = o.data_dir / "updates";
  return o;
}

}  // namespace mirelvanta::local_service
