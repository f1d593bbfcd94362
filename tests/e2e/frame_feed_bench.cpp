// Frame feed in the real window: 1280 x 720 RGBA pictures posted to `vcam` with one request in flight,
// (a) read from a playing 1280 x 720 video (WebKit's mock camera) and (b) from a static buffer, the
// transport's ceiling. Prints frames per second, where each frame's time goes in the page (read, post),
// the host's time per request (handler called to answer finished), the host process's CPU per frame and
// the largest buffer a body was read into (a picture's 3.7 MB when no buffer grows).
//
// Run inside Xvfb and a D-Bus session, like the end-to-end tests:
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- build/<dir>/tests/e2e/frame_feed_bench [seconds]

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app_process.hpp"

namespace {

using mirelvanta::e2e::AppProcess;
using mirelvanta::e2e::TestHome;
using nlohmann::json;

// User plus system CPU time of the process, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0;
  double stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

const char* kPage = R"JS(
(async () => {
  await e2e.loaded;
  const host = e2e.host;
  const seconds = Number(new URLSearchParams(location.search).get('s')) || SECONDS;
  await host.invoke('start_virtual_camera_stream', { width: 1280, height: 720, fps: 30 });
  const url = host.vcamUrl('/frame');
  const frame = new Uint8Array(1280 * 720 * 4);
  for (let i = 0; i < frame.length; i++) frame[i] = i & 255;
  const run = async (label, read, secondsOverride) => {
    await host.invoke('shell:test_frame_stats');  // reset
    e2e.report(label + '-start', true);
    await e2e.sleep(200);
    let frames = 0, readMs = 0, postMs = 0, failures = 0;
    const end = performance.now() + (secondsOverride || seconds) * 1000;
    const began = performance.now();
    while (performance.now() < end) {
      const t0 = performance.now();
      const body = await read();
      const t1 = performance.now();
      const response = await fetch(url, { method: 'POST', body });
      const t2 = performance.now();
      if (response.status !== 204) failures++;
      frames++; readMs += t1 - t0; postMs += t2 - t1;
    }
    const elapsed = (performance.now() - began) / 1000;
    const host_ = await host.invoke('shell:test_frame_stats');
    e2e.report(label, { frames, fps: frames / elapsed, readMs: readMs / frames, postMs: postMs / frames,
                        failures, hostMeanMs: host_.meanMs, hostLongestMs: host_.longestMs,
                        hostBufferBytes: host_.largestBufferBytes });
  };
  // The first seconds of a fresh page are slower (code compiled, caches filled): not measured.
  await run('warmup', async () => frame, 3);
  const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 1280, height: 720 } });
  const video = document.createElement('video');
  video.muted = true; video.playsInline = true; video.srcObject = stream;
  await video.play();
  while (video.videoWidth === 0) await e2e.sleep(10);
  e2e.report('video-size', [video.videoWidth, video.videoHeight]);
  await run('video', async () => {
    const picture = new VideoFrame(video);
    try { await picture.copyTo(frame, { format: 'RGBA' }); } finally { picture.close(); }
    return frame;
  });
  // Measured after the video, so that neither phase has the page's first seconds.
  await run('static', async () => frame);
  e2e.report('done', true);
})();
)JS";

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::string page = kPage;
  page.replace(page.find("SECONDS"), 7, std::to_string(seconds));
  TestHome home;
  AppProcess app(home, page);
  auto timeout = std::chrono::seconds(60 + 3 * seconds);
  json results;
  for (const char* phase : {"video", "static"}) {
    if (!app.report(std::string(phase) + "-start", timeout)) {
      std::cerr << "no " << phase << " phase:\n" << app.output();
      return 1;
    }
    double cpu_start = cpu_ms(app.pid());
    auto result = app.report(phase, timeout);
    double cpu_end = cpu_ms(app.pid());
    if (!result) {
      std::cerr << "no " << phase << " result:\n" << app.output();
      return 1;
    }
    (*result)["hostCpuMsPerFrame"] = (cpu_end - cpu_start) / (*result)["frames"].get<double>();
    results[phase] = *result;
  }
  app.terminate();
  auto line = [&](const char* name, const json& r) {
    std::printf("%-28s %6.1f fps  read %6.1f ms  post %6.1f ms  host/request %5.2f ms (longest %5.2f)  host CPU/frame %5.2f ms  body buffer %.1f MB  (%d frames, %d failed)\n",
                name, r["fps"].get<double>(), r["readMs"].get<double>(), r["postMs"].get<double>(),
                r["hostMeanMs"].get<double>(), r["hostLongestMs"].get<double>(), r["hostCpuMsPerFrame"].get<double>(),
                r["hostBufferBytes"].get<double>() / 1e6, r["frames"].get<int>(), r["failures"].get<int>());
  };
  line("(b) static buffer (ceiling)", results["static"]);
  line("(a) mock camera, copyTo", results["video"]);
  std::printf("(a)/(b) = %.2f\n", results["video"]["fps"].get<double>() / results["static"]["fps"].get<double>());
  return 0;
}
