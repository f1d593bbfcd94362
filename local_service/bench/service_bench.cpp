// Requests per second and latency of the local service over loopback TLS: GET /api/credits (bearer
// check and a ledger sum in SQLite) against a static file of similar size from the same server
// (the anchor), each with 8 concurrent keep-alive clients (libcurl, one connection per thread).
//
//   cmake --preset bench && cmake --build --preset bench --target mirelvanta-local-service-bench
//   build/bench/local_service/mirelvanta-local-service-bench [--seconds N]

#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/local_service_process.hpp"

namespace {

using namespace mirelvanta::local_service::testing;
using Clock = std::chrono::steady_clock;

// Also the number of ready threads that run waits for before it starts the clock.
constexpr int kClients = 8;

// Returns the full size because libcurl takes any other number as a write error and aborts the
// transfer. The body keeps its length but not its content.
std::size_t discard(char*, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(size * count, '\0');
  return size * count;
}

struct Result {
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long failures = 0;
};

// Each client warms up, reports ready and spins on go; this thread then sets the deadline,
// releases them all together and merges their samples after joining them.
Result run(const std::string& url, const std::string& token, double seconds) {
  // Client i appends only to its own vector, so the timed loop needs no lock.
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<long> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Not atomic: it is written before go is set and read only after go is seen true, and that order
  // makes the plain accesses safe to share.
  Clock::time_point end;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // An easy handle may not be used by two threads at once. Keeping one per thread also reuses
      // its connection, so the TLS handshake falls into the warm-up.
      CURL* curl = curl_easy_init();
      std::string body;
      auto ca = ca_file().string();
      std::string auth = "Authorization: Bearer " + token;
      // libcurl keeps a pointer to this list rather than a copy, so it is freed only after the
      // last request.
      curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      // Keeps libcurl from using signals, which affect the whole process and not just one thread.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      auto once = [&] {
        body.clear();
        long status = 0;
        // The status is read only after a completed transfer; any answer other than 200 counts as
        // a failure too.
        if (curl_easy_perform(curl) != CURLE_OK ||
            (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
          failures.fetch_add(1);
        }
      };
      for (int w = 0; w < 50; ++w) once();  // connect and warm up
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      // The deadline is tested between requests, so one already under way runs to its end. Failed
      // requests are timed as well.
      while (Clock::now() < end) {
        auto start = Clock::now();
        once();
        latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    });
  }
  while (ready.load() < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Drops warm-up failures. All clients are waiting on go here, so none is counting.
  failures = 0;
  auto begin = Clock::now();
  end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& c : clients) c.join();
  // Taken after the joins, so it includes the requests that ran past the deadline and matches the
  // number of samples.
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.failures = failures.load();
  // Without samples the indexes below would be out of range, so the rates stay zero.
  if (all.empty()) return r;
  r.requests_per_second = static_cast<double>(all.size()) / elapsed;
  // With 200 samples p50 is sorted element 100 and p99 is element 198.
  r.p50_ms = all[all.size() / 2];
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  // The bound guarantees that a value follows, so a trailing --seconds is ignored; if repeated,
  // the last one counts.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[i + 1]);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The process id keeps simultaneous runs in separate directories.
  auto dir = std::filesystem::temp_directory_path() / ("mirelvanta-service-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "updates");
  // The anchor: a static file about as large as the credits reply.
  std::ofstream(dir / "updates" / "anchor.json") << R"({"code":0,"data":{"balance":500.0},"reason":null})";
  int status = 1;
  {
    // The enclosing block destroys the service handle before the directory is removed below.
    auto service = LocalServiceProcess::start({}, dir);
    if (!service) {
      std::fprintf(stderr, "cannot start the service: %s\n", service.error().c_str());
    } else if (auto token = (*service)->sign_in("user-ada"); !token) {
      std::fprintf(stderr, "cannot sign in: %s\n", token.error().c_str());
    } else {
      // The two runs follow one another, so they do not compete for the processor.
      auto anchor = run((*service)->origin() + "/updates/anchor.json", *token, seconds);
      auto credits = run((*service)->origin() + "/api/credits", *token, seconds);
      std::printf("%d keep-alive clients over loopback TLS, %.0f s each\n", kClients, seconds);
      std::printf("%-26s %12s %9s %9s %9s\n", "", "requests/s", "p50 ms", "p99 ms", "failures");
      std::printf("%-26s %12.0f %9.3f %9.3f %9ld\n", "static file (anchor)", anchor.requests_per_second, anchor.p50_ms,
                  anchor.p99_ms, anchor.failures);
      std::printf("%-26s %12.0f %9.3f %9.3f %9ld\n", "GET /api/credits", credits.requests_per_second, credits.p50_ms,
                  credits.p99_ms, credits.failures);
      if (anchor.requests_per_second > 0) {
        std::printf("credits / anchor: %.2f x the throughput, %.2f x the p99\n",
                    credits.requests_per_second / anchor.requests_per_second, credits.p99_ms / anchor.p99_ms);
      }
      // A single failed request in either run makes the exit status 1.
      status = anchor.failures + credits.failures == 0 ? 0 : 1;
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
