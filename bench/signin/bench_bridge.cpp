// The request bridge's round trip against the real local service, anchored on plain libcurl to the
// same endpoint in the same run: a page's `auth:fetch` call as the host sees it (the command text in,
// the dispatcher, the sign-in client, the transport thread, the reply encoded as the JSON text the
// page receives) for a 1 KB and a 1 MB JSON reply. Target: bridged <= 1.5 x curl + 2 ms.
//
//   build/dev/bench/signin/mirelvanta-bridge-bench --benchmark_min_time=2

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <future>
#include <map>
#include <memory>

#include "dispatch/dispatcher.hpp"
#include "signin/client.hpp"
#include "signin/signin_commands.hpp"
#include "tasks/task_runtime.hpp"
#include "testing/local_service_process.hpp"

namespace {

namespace service_testing = mirelvanta::local_service::testing;
using namespace mirelvanta;

// One service per reply size; /api/credits padded to the size.
struct Endpoint {
  // Members are destroyed in reverse order, so the dispatcher and this reference to the client go
  // before the service process they talk to.
  std::unique_ptr<service_testing::LocalServiceProcess> service;
  std::string token;
  std::string url;
  std::shared_ptr<signin::SignInClient> client;
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
};

tasks::TaskRuntime& runtime() {
  static tasks::TaskRuntime instance{tasks::RuntimeOptions{.workers = 1}};
  return instance;
}

// The library calls a benchmark function several times while it looks for an iteration count, so
// the service is started and signed in once per size and then reused. The returned reference stays
// valid because a std::map does not move its elements when others are added.
Endpoint& endpoint(std::size_t bytes) {
  static std::map<std::size_t, Endpoint> endpoints;
  auto found = endpoints.find(bytes);
  if (found != endpoints.end()) return found->second;
  Endpoint endpoint;
  auto started = service_testing::LocalServiceProcess::start(
      {"--fault-oversized", std::to_string(bytes), "--fault-path", "/api/credits"});
  if (!started) {
    std::fprintf(stderr, "cannot start the local service: %s\n", started.error().c_str());
    // The function returns a reference and has no way to report failure, and no case can run
    // without its service.
    std::abort();
  }
  endpoint.service = std::move(*started);
  auto token = endpoint.service->sign_in("user-ada");
  if (!token) {
    std::fprintf(stderr, "cannot sign in: %s\n", token.error().c_str());
    std::abort();
  }
  // Both paths use this same token and URL, so they ask the service for the same reply.
  endpoint.token = *token;
  endpoint.url = endpoint.service->origin() + "/api/credits";
  // The session is stored before the client is built, so the client is handed a store that already
  // has one.
  auto store = std::make_shared<signin::MemoryCredentialStore>();
  (void)store->put("session", nlohmann::json{{"token", *token}, {"user", {{"id", "user-ada"}}}, {"session", nlohmann::json::object()},
                                             {"expiresAt", ""}}.dump());
  signin::SignInClientOptions options;
  options.config = *signin::derive_config(endpoint.service->origin(), "Mirelvanta", service_testing::ca_file().string());
  options.store = store;
  endpoint.client = std::make_shared<signin::SignInClient>(std::move(options));
  endpoint.dispatcher = std::make_unique<dispatch::Dispatcher>(signin::signin_command_table(endpoint.client), runtime());
  // Moving the endpoint into the map moves only the pointers; the client and dispatcher objects
  // stay where they are.
  return endpoints.emplace(bytes, std::move(endpoint)).first->second;
}

// libcurl treats any return value other than the number of bytes offered as a write error and ends
// the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void plain_curl(benchmark::State& state) {
  auto& target = endpoint(static_cast<std::size_t>(state.range(0)));
  // One handle serves all iterations, so libcurl can keep the connection open and only the first
  // request has to set it up.
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + target.token).c_str());
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, service_testing::ca_file().c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so later replies need no new allocations.
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(body.data());
  }
  // Uses the size of the last reply for all iterations, which fits because the padding is fixed
  // for each case.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  // libcurl does not copy the header list, so it can be freed only after the last request.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

void bridged_fetch(benchmark::State& state) {
  auto& target = endpoint(static_cast<std::size_t>(state.range(0)));
  std::uint32_t id = 0;
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    // The page's call as the shell hands it over: command name and argument text.
    const std::string args = nlohmann::json{{"request",
                                             {{"id", ++id}, {"url", target.url}, {"method", "GET"},
                                              {"headers", nlohmann::json::array({nlohmann::json::array({"Accept", "application/json"})})},
                                              {"body", nullptr}}}}
                                 .dump();
    std::promise<std::string> done;
    // The callback refers to `done`, a local of this iteration, so the wait below must come before
    // the iteration ends.
    target.dispatcher->dispatch("auth:fetch", args, [&](CommandResult result) {
      // What travels back to the page: the reply as JSON text.
      done.set_value(result ? result->dump() : std::string());
    });
    const std::string text = done.get_future().get();
    // A failed command arrives as an empty string; a reply with another status is caught by the
    // text search.
    if (text.empty() || text.find("\"status\":200") == std::string::npos) state.SkipWithError("bridged fetch failed");
    reply_bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply_bytes));
}

// The work happens in other threads and another process, which the calling thread's CPU time would
// miss. UseRealTime also adds the "/real_time" suffix that the reporter's lookups depend on.
BENCHMARK(plain_curl)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(bridged_fetch)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Prints each bridged case against its curl anchor after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Aggregates and failed runs are left out. When a case is repeated, the last repetition replaces
  // the earlier ones.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();  // microseconds (the unit above)
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The library calls this after the last case. With curl at 1000 us the limit is 1.5 x 1000 +
  // 2000 = 3500 us, so a bridged time of 3400 us counts as within.
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* size : {"1024", "1048576"}) {
      const auto curl = times_.find(std::string("plain_curl/") + size + "/real_time");
      const auto bridge = times_.find(std::string("bridged_fetch/") + size + "/real_time");
      // A command-line filter can leave out one side of a pair; without both there is no ratio to
      // print.
      if (curl == times_.end() || bridge == times_.end()) continue;
      const double limit = 1.5 * curl->second + 2000.0;
      std::printf("%-8s bytes: curl %.0f us, bridged %.0f us, ratio %.2f x, limit 1.5 x curl + 2 ms = %.0f us: %s\n", size,
                  curl->second, bridge->second, bridge->second / curl->second, limit,
                  bridge->second <= limit ? "within" : "OVER");
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// The usual macro cannot pass a reporter of our own, so the steps are written out here.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
