// The realtime SDK in the real window: the page loads the SDK's chunk from the built UI that the
// program serves (nothing test-only is exposed: the chunk is found through the UI's own module
// graph), opens a camera (the PipeWire face camera where this machine can run it, else WebKit's
// mock camera) and runs a session on the real local service's realtime endpoint with a temporary
// key made through the service's API. Checked: the state listener, the remote track arriving and
// playing at the size the service sends, the reported session id binding the service's session,
// a live context change, and close ending billing.
//
// With MIRELVANTA_REALTIME_BENCH=1 a second test measures, in the same window, processed frames per
// second on the remote track and the delay from a camera frame to its processed frame, for faceSwap
// and for the endpoint in pass-through (`--realtime-pass-through`); it prints them and asserts nothing
// about speed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_process.hpp"
#include "face_camera.hpp"
#include "testing/local_service_process.hpp"

namespace mirelvanta::e2e {
namespace {

namespace service_testing = mirelvanta::local_service::testing;
using Json = nlohmann::json;

// Used twice for a session: as the prompt it is created with and as the page's first context.
const std::string kFaceSwap = "视频中角色替换成参考图中角色";
// The context the check test switches to while the session runs; it is expected to take the
// picture further from the camera's than kFaceSwap does.
const std::string kRestyle = "视频风格变为参考图指定的风格";

// The page side. `cfg` is set in front of it: {apiKey, origin, model, first, second, mode, measureMs}.
const char* kPage = R"JS(
const settle = (p) => p.then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ error: String((e && (e.code || e.message)) || e) }));
const frameCounter = (video) => {
  const counter = { frames: 0, last: 0 };
  const step = (now) => { counter.frames++; counter.last = now; video.requestVideoFrameCallback(step); };
  video.requestVideoFrameCallback(step);
  return counter;
};
const pictureOf = (video) => {
  const c = document.createElement('canvas'); c.width = 64; c.height = 36;
  const g = c.getContext('2d', { willReadFrequently: true });
  g.drawImage(video, 0, 0, 64, 36);
  return g.getImageData(0, 0, 64, 36).data;
};
// Mean absolute difference (0-255) between the camera and the processed picture, over a few samples.
const difference = async (camera, remote) => {
  let total = 0;
  for (let i = 0; i < 5; i++) {
    const a = pictureOf(camera), b = pictureOf(remote);
    let sum = 0;
    for (let j = 0; j < a.length; j += 4) sum += Math.abs(a[j] - b[j]) + Math.abs(a[j + 1] - b[j + 1]) + Math.abs(a[j + 2] - b[j + 2]);
    total += sum / (a.length / 4) / 3;
    await e2e.sleep(150);
  }
  return total / 5;
};
// The SDK's chunk: the module of the built UI that speaks the realtime subprotocol, found by
// following the module references from the page's entry script.
const findChunk = async () => {
  const entry = document.querySelector('script[type="module"]').src;
  const queue = [entry], seen = new Set();
  while (queue.length && seen.size < 60) {
    const url = queue.shift();
    if (seen.has(url)) continue;
    seen.add(url);
    const text = await fetch(url).then((r) => (r.ok ? r.text() : ''), () => '');
    if (url !== entry && text.includes('mirelvanta-realtime.v1') && /export\s*\{[^}]*createClient/.test(text)) return url;
    for (const m of text.matchAll(/["'`]((?:\.{1,2}\/|assets\/)[\w./-]+\.js)["'`]/g)) {
      queue.push(new URL(m[1], url).href, new URL(m[1], document.baseURI).href);
    }
  }
  return null;
};
(async () => {
  await e2e.loaded;
  const loadedAtStart = performance.getEntriesByType('resource').map((e) => e.name);
  const chunk = await findChunk();
  if (!chunk) return e2e.report('sdk', { missing: true });
  const sdk = await import(chunk);
  e2e.report('sdk', { chunk: chunk.split('/').pop(), loadedAtStart: loadedAtStart.includes(chunk) });

  const camera = await navigator.mediaDevices.getUserMedia({ video: { width: 1280, height: 720, frameRate: 30 } });
  const cameraTrack = camera.getVideoTracks()[0];
  const s = cameraTrack.getSettings();
  e2e.report('camera', { label: cameraTrack.label });
  const cameraVideo = document.createElement('video');
  cameraVideo.muted = true; cameraVideo.playsInline = true; cameraVideo.srcObject = camera;
  await cameraVideo.play();
  const cameraFrames = frameCounter(cameraVideo);

  const client = sdk.createClient({ apiKey: cfg.apiKey, environment: 'global', loggerOptions: { enabled: false } },
                                  { origin: cfg.origin });
  const manager = client.createRealtimeManager({ model: cfg.model });
  await manager.setStateListener((st) => e2e.report('state', {
    status: st.status, kind: st.reason.kind, code: st.reason.code || null,
    closeCode: st.reason.closeCode === undefined ? null : st.reason.closeCode, sessionID: st.sessionID }));
  const remoteTrack = new Promise((resolve) =>
    manager.setRemoteMediaTracksListener(({ videoTrack }) => { if (videoTrack) resolve(videoTrack); }));
  const local = await manager.createExternalVideoStream({ videoTrack: cameraTrack,
    videoFormat: { width: s.width || 640, height: s.height || 480, fps: s.frameRate || 30 } });
  const started = await settle(manager.startGeneration({ localStream: local, context: cfg.first }));
  e2e.report('generating', { started, sessionID: manager.currentState.sessionID,
                             camera: { width: s.width, height: s.height, fps: s.frameRate, label: cameraTrack.label } });
  if (started.error) return;
  // Progress for the test's output when something stalls.
  const progress = setInterval(() => e2e.report('stats', manager.getStats()), 2000);

  const track = await remoteTrack;
  e2e.report('track', { readyState: track.readyState, kind: track.kind });
  const remote = document.createElement('video');
  remote.muted = true; remote.playsInline = true; remote.srcObject = new MediaStream([track]);
  remote.style.cssText = 'position:fixed;right:0;bottom:0;width:320px;height:180px';
  document.body.appendChild(remote);
  await remote.play();
  const remoteFrames = frameCounter(remote);
  while (remoteFrames.frames < 10) await e2e.sleep(50);
  e2e.report('remote', { frames: remoteFrames.frames, width: remote.videoWidth, height: remote.videoHeight,
                         readyState: track.readyState, paused: remote.paused });

  if (cfg.mode === 'measure') {
    await e2e.sleep(2000);
    const before = manager.getStats(), frames0 = remoteFrames.frames, camera0 = cameraFrames.frames, t0 = performance.now();
    await e2e.sleep(cfg.measureMs);
    const after = manager.getStats(), seconds = (performance.now() - t0) / 1000;
    const received = after.framesReceived - before.framesReceived;
    const delaySum = after.meanDelayMs * after.framesReceived - (before.meanDelayMs || 0) * before.framesReceived;
    e2e.report('measure', {
      remoteFps: (remoteFrames.frames - frames0) / seconds, cameraFps: (cameraFrames.frames - camera0) / seconds,
      receivedFps: received / seconds, sentFps: (after.framesSent - before.framesSent) / seconds,
      droppedFps: (after.framesDropped - before.framesDropped) / seconds,
      delayMs: received > 0 ? delaySum / received : null,
      transport: [after.transportWidth, after.transportHeight] });
    if (cfg.codec) {
      // JPEG encoding and decoding in this web view, per transport size: canvas.toBlob against
      // OffscreenCanvas.convertToBlob, and createImageBitmap for the way back (milliseconds a frame).
      const timings = [];
      for (const [w, h] of [[1280, 720], [640, 360], [480, 270], [320, 180]]) {
        const canvas = document.createElement('canvas'); canvas.width = w; canvas.height = h;
        const g = canvas.getContext('2d', { alpha: false });
        const off = new OffscreenCanvas(w, h), og = off.getContext('2d', { alpha: false });
        const row = { size: w + 'x' + h, toBlob: 0, convertToBlob: 0, decode: 0, bytes: 0 };
        const n = 15;
        for (let i = 0; i < n; i++) {
          g.drawImage(cameraVideo, 0, 0, w, h);
          let t = performance.now();
          const blob = await new Promise((r) => canvas.toBlob(r, 'image/jpeg', 0.8));
          row.toBlob += performance.now() - t;
          og.drawImage(cameraVideo, 0, 0, w, h);
          t = performance.now();
          await off.convertToBlob({ type: 'image/jpeg', quality: 0.8 });
          row.convertToBlob += performance.now() - t;
          t = performance.now();
          (await createImageBitmap(blob)).close();
          row.decode += performance.now() - t;
          row.bytes += blob.size;
          await e2e.sleep(30);
        }
        for (const k of ['toBlob', 'convertToBlob', 'decode', 'bytes']) row[k] = Math.round((row[k] / n) * 10) / 10;
        timings.push(row);
      }
      e2e.report('codec', timings);
    }
  } else {
    await e2e.sleep(1000);
    const firstDiff = await difference(cameraVideo, remote);
    const changed = await settle(manager.startGeneration({ localStream: local, context: cfg.second }));
    await e2e.sleep(1000);
    const secondDiff = await difference(cameraVideo, remote);
    e2e.report('changed', { changed, firstDiff, secondDiff, remoteFrames: remoteFrames.frames });
    // Generation runs a few seconds more, so that it is billed.
    await e2e.sleep(2000);
  }
  clearInterval(progress);
  const closed = await settle(manager.close());
  e2e.report('closed', { closed, track: track.readyState, status: manager.currentState.status });
  cameraTrack.stop();
})().catch((error) => e2e.report('page-error', String((error && error.message) || error)));
)JS";

// What a test needs from the reply to a session request: `api_key` and `model` go into the page's
// configuration, while `id` and `bind_token` stay on the test's side for the bind call.
struct Created {
  std::string id;
  std::string api_key;
  std::string model;
  std::string bind_token;
};

// A signed-in local service process. A default-constructed object has no process, and the other
// methods dereference it, so `start` must succeed before they are used.
class Service {
 public:
  // The result is the error, so an empty optional means success and callers write `if (auto failed
  // = ...)`. `args` go to the service process as they are; the benchmark uses them to switch on
  // pass-through.
  static std::optional<std::string> start(Service& s, std::vector<std::string> args = {}) {
    auto started = service_testing::LocalServiceProcess::start(std::move(args));
    if (!started) return started.error();
    // Stored before the sign-in, which is made through it. If the sign-in fails, `s` still owns
    // the process and ends its ownership when the test's local goes out of scope.
    s.process_ = std::move(*started);
    auto token = s.process_->sign_in("user-ada");
    if (!token) return "sign-in: " + token.error();
    s.token_ = *token;
    return std::nullopt;
  }

  // A null `body`, the default, is sent as an empty string. Without that check `dump()` would send
  // the four characters "null" as the content.
  service_testing::HttpReply call(const std::string& method, const std::string& path, const Json& body = Json()) {
    return service_testing::https_request(method, process_->origin() + path,
                                          {"Authorization: Bearer " + token_, "Content-Type: application/json"},
                                          body.is_null() ? std::string() : body.dump());
  }
  Json data(const service_testing::HttpReply& reply) {
    // With exceptions off, text that isn't JSON parses to a discarded value, which is not an
    // object. Such a reply, and one without "data", both come back as null instead of throwing
    // here.
    auto body = Json::parse(reply.body, nullptr, false);
    return body.is_object() && body.contains("data") ? body["data"] : Json();
  }
  std::optional<Created> create(const std::string& prompt, const std::string& reference) {
    auto reply = call("POST", "/api/realtime/sessions",
                      {{"model", "xmax-realtime"}, {"prompt", prompt}, {"refImageUrl", demo(reference)}});
    if (reply.status != 200) {
      // ADD_FAILURE records the failure and lets the function go on to return, which the fatal
      // FAIL can't do in a function with a result. The caller's ASSERT_TRUE then ends the test.
      ADD_FAILURE() << reply.status << " " << reply.body;
      return std::nullopt;
    }
    auto d = data(reply);
    // The JSON values convert to strings implicitly, so a field that is absent or not a string
    // throws and fails the test here rather than later in the page.
    return Created{d["sessionId"], d["connection"]["apiKey"], d["connection"]["model"], d["connection"]["bindToken"]};
  }
  // Asks the service again at each call, so two calls can be compared to see what was billed
  // between them. A reply without a numeric balance throws in `get<double>`.
  double balance() { return data(call("GET", "/api/credits"))["balance"].get<double>(); }
  std::string demo(const std::string& name) const { return process_->origin() + "/demos/" + name; }
  const std::string& realtime_origin() const { return process_->realtime_origin(); }

 private:
  std::unique_ptr<service_testing::LocalServiceProcess> process_;
  std::string token_;
};


// The page script reads `cfg` as a constant that is already defined, so the definition has to come
// first. The dumped JSON serves directly as a JavaScript literal.
std::string page(const Json& cfg) { return "const cfg = " + cfg.dump() + ";\n" + kPage; }

// Looks through the states reported so far and does no waiting of its own. Call it after receiving
// a report that the page sends later than the state in question, or the state may not have arrived
// yet.
bool has_state(AppProcess& app, const std::string& status, const std::string& kind) {
  for (const auto& s : app.reports("state")) {
    if (s["status"] == status && s["kind"] == kind) return true;
  }
  return false;
}

// The page and the test advance together through named reports: the page sends one after each
// stage, and the test waits for it before checking that stage. Binding and balance checks go from
// here straight to the service, while the page keeps generating.
TEST(RealtimeEndToEnd, SessionInTheRealWindowAgainstTheLocalService) {
  Service service;
  if (auto failed = Service::start(service)) FAIL() << *failed;
  auto created = service.create(kFaceSwap, "face-studio-02.webp");
  ASSERT_TRUE(created);
  // Read after the session is created and before the page starts, so the later comparison covers
  // the generation and not the creation.
  const double initial = service.balance();
  // Declared before the app, and so destroyed after it: the camera's daemons stay up for as long
  // as the window may be using them.
  PageCamera camera;
  std::fprintf(stderr, "camera: %s\n", camera.kind.c_str());

  // `first` matches the prompt and reference the session was created with. `second` differs in
  // both, and any mode other than "measure" takes the page's branch that applies it.
  Json cfg{{"apiKey", created->api_key},
           {"origin", service.realtime_origin()},
           {"model", created->model},
           {"first", {{"prompt", kFaceSwap}, {"referencePath", service.demo("face-studio-02.webp")}}},
           {"second", {{"prompt", kRestyle}, {"referencePath", service.demo("xmax-chatx-image-2.webp")}}},
           {"mode", "check"}};
  TestHome home;
  AppProcess app(home, page(cfg), {}, camera.env);

  auto sdk = app.report("sdk", 60s);
  ASSERT_TRUE(sdk) << app.output();
  // The page returns right after reporting a missing chunk, so no further report would come and
  // the waits below would run into their timeouts.
  if ((*sdk).contains("missing")) GTEST_SKIP() << "the built UI has no realtime SDK chunk yet (nothing loads it)";
  EXPECT_EQ((*sdk)["loadedAtStart"], false) << "the SDK's chunk must not load at the first start";

  auto generating = app.report("generating", 120s);
  ASSERT_TRUE(generating) << app.output();
  // The page wraps the outcome of startGeneration as either `ok` or `error`, and stops after an
  // error. Ending the test here shows that error instead of a later timeout.
  ASSERT_TRUE((*generating)["started"].contains("ok")) << *generating << app.output();
  const std::string uid = (*generating)["sessionID"];
  EXPECT_TRUE(uid.starts_with("rt_")) << uid;
  // The page's listener reports these states while the start is under way, and "generating" is
  // reported after startGeneration has settled.
  EXPECT_TRUE(has_state(app, "connecting", "connecting"));
  EXPECT_TRUE(has_state(app, "connected", "connected"));
  EXPECT_TRUE(has_state(app, "generating", "generationStarted"));

  // The id the SDK reports is the endpoint's: the bind accepts it, and no other.
  EXPECT_EQ(service.call("POST", "/api/realtime/sessions/" + created->id + "/bind",
                         {{"sessionUid", uid + "x"}, {"bindToken", created->bind_token}})
                .status,
            409);
  // The wrong id is tried before the right one, so its 409 can't be the result of the session
  // being bound already.
  auto bound = service.call("POST", "/api/realtime/sessions/" + created->id + "/bind",
                            {{"sessionUid", uid}, {"bindToken", created->bind_token}});
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(service.data(bound)["state"], "live");

  // Sent once ten frames have been presented by the remote video element, so it proves playback
  // and not just that a track arrived.
  auto remote = app.report("remote", 120s);
  ASSERT_TRUE(remote) << app.output();
  EXPECT_GE((*remote)["frames"].get<int>(), 10);
  EXPECT_EQ((*remote)["readyState"], "live");
  EXPECT_EQ((*remote)["paused"], false);
  // The remote track has the size the service sends: the camera's picture at the transport size.
  const auto& cam = (*generating)["camera"];
  const int cw = cam["width"], ch = cam["height"];
  // The picture is fitted into 640x360 with its shape kept, and the 1.0 prevents enlarging. A
  // 1280x720 camera gives min(1, 0.5, 0.5) = 0.5, so 640x360; a 640x480 one gives min(1, 1, 0.75)
  // = 0.75, so 480x360. The tolerance of 2 pixels leaves room for rounding.
  const double scale = std::min({1.0, 640.0 / cw, 360.0 / ch});
  EXPECT_NEAR((*remote)["width"].get<int>(), cw * scale, 2) << *remote << " camera " << cam;
  EXPECT_NEAR((*remote)["height"].get<int>(), ch * scale, 2) << *remote << " camera " << cam;

  // The context changed live on the same connection, and the picture with it.
  auto changed = app.report("changed", 120s);
  ASSERT_TRUE(changed) << app.output();
  EXPECT_TRUE((*changed)["changed"].contains("ok")) << *changed;
  EXPECT_TRUE(has_state(app, "generating", "contextChanged"));
  // Each value is the mean absolute difference per colour channel between the camera and the
  // remote picture, both drawn at 64x36 and averaged over five samples. Camera and remote frames
  // are not taken at the same moment, so even an unchanged picture can differ through movement and
  // delay.
  const double first = (*changed)["firstDiff"], second = (*changed)["secondDiff"];
  std::fprintf(stderr, "camera %s: difference to the camera, faceSwap %.1f, restyle %.1f (0-255)\n",
               camera.kind.c_str(), first, second);
  // The margin of 5 keeps small variations from passing as a change: with a first difference of
  // 12.0, the second has to be above 17.0.
  EXPECT_GT(second, first + 5) << "restyle must change the picture more than faceSwap";

  // Close ends the remote track and the billing.
  auto closed = app.report("closed", 60s);
  ASSERT_TRUE(closed) << app.output();
  EXPECT_TRUE((*closed)["closed"].contains("ok")) << *closed;
  EXPECT_EQ((*closed)["track"], "ended");
  EXPECT_EQ((*closed)["status"], "closed");
  // Covers the whole session up to the close, so a failure that the SDK recovered from would also
  // fail the test.
  for (const auto& s : app.reports("state")) EXPECT_NE(s["kind"], "failure") << s;
  // Between the "remote" report and the close the page sleeps for at least 5.5 seconds: 1 + 0.75 +
  // 1 + 0.75 + 2, where 0.75 is five samples 150 ms apart. That gives the service time to bill
  // something.
  const double after_close = service.balance();
  EXPECT_LT(after_close, initial) << "live generation was billed";
  // Without this pause the second reading could come before a late charge and the comparison would
  // prove nothing. An exact comparison of doubles works because an untouched balance is reported
  // as the same number.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(service.balance(), after_close) << "nothing is billed after close";
  // An exception that escapes the page's script arrives as this report, including one thrown after
  // the last stage the test waited for.
  EXPECT_TRUE(app.reports("page-error").empty()) << app.output();
  EXPECT_EQ(app.terminate(), 0);
}

// Processed frames per second and camera-to-processed delay, faceSwap against pass-through.
TEST(RealtimeEndToEnd, Benchmark) {
  const char* wanted = std::getenv("MIRELVANTA_REALTIME_BENCH");
  if (!wanted || std::string(wanted) != "1") GTEST_SKIP() << "set MIRELVANTA_REALTIME_BENCH=1 to measure";
  // Outside the loop, so both runs use the same camera and their numbers can be compared.
  PageCamera camera;
  std::map<std::string, Json> results;
  // The first pair spells out its type because the list's element type is deduced from it; the
  // second is then converted to the same type.
  for (const auto& [name, args] : {std::pair<std::string, std::vector<std::string>>{"faceSwap", {}},
                                   {"pass-through", {"--realtime-pass-through"}}}) {
    // A new service for each run, since pass-through is chosen by a start argument. It is gone
    // before the next run begins, so the two don't compete for the machine.
    Service service;
    if (auto failed = Service::start(service, args)) FAIL() << *failed;
    auto created = service.create(kFaceSwap, "face-studio-02.webp");
    ASSERT_TRUE(created);
    // Has no `second` context, because the measuring branch of the page never changes it. `codec`
    // is on for one run: those timings concern the web view's JPEG work on the camera picture, not
    // the endpoint's processing.
    Json cfg{{"apiKey", created->api_key},
             {"origin", service.realtime_origin()},
             {"model", created->model},
             {"first", {{"prompt", kFaceSwap}, {"referencePath", service.demo("face-studio-02.webp")}}},
             {"mode", "measure"},
             {"codec", name == "faceSwap"},
             {"measureMs", 8000}};
    TestHome home;
    AppProcess app(home, page(cfg), {}, camera.env);
    auto sdk = app.report("sdk", 60s);
    ASSERT_TRUE(sdk) << app.output();
    if ((*sdk).contains("missing")) GTEST_SKIP() << "the built UI has no realtime SDK chunk yet";
    auto generating = app.report("generating", 120s);
    ASSERT_TRUE(generating) << app.output();
    const std::string uid = (*generating)["sessionID"];
    // The bind's reply is not checked here; the other test does that.
    service.call("POST", "/api/realtime/sessions/" + created->id + "/bind",
                 {{"sessionUid", uid}, {"bindToken", created->bind_token}});
    // After its first ten remote frames the page waits 2 seconds for the stream to settle and then
    // counts for `measureMs`, 8 seconds. At 30 frames per second that makes about 240 frames.
    auto measured = app.report("measure", 90s);
    ASSERT_TRUE(measured) << app.output();
    results[name] = *measured;
    if (auto codec = app.report("codec", 120s)) std::printf("JPEG in the web view (ms a frame): %s\n", codec->dump().c_str());
    std::fprintf(stderr, "%s (%s camera): %s\n", name.c_str(), camera.kind.c_str(), measured->dump().c_str());
    // Gives the page time to close its session before the program is ended. The result doesn't
    // matter, since the measurement is already stored.
    app.report("closed", 30s);
    app.terminate();
  }
  // Both entries exist here, because a run without a measurement has already left the test.
  const auto& fs = results["faceSwap"];
  const auto& pt = results["pass-through"];
  // Ratios are faceSwap over pass-through: 24 against 30 fps prints 0.80, and 90 against 60 ms
  // prints 1.50. The page reports a null delay when no frame was received during the measurement,
  // and `get<double>` then throws, failing the test.
  std::printf("realtime in the window (%s camera, transport %s): faceSwap %.1f fps, delay %.1f ms; "
              "pass-through %.1f fps, delay %.1f ms; ratio fps %.2f, delay %.2f\n",
              camera.kind.c_str(), fs["transport"].dump().c_str(), fs["remoteFps"].get<double>(),
              fs["delayMs"].get<double>(), pt["remoteFps"].get<double>(), pt["delayMs"].get<double>(),
              fs["remoteFps"].get<double>() / pt["remoteFps"].get<double>(),
              fs["delayMs"].get<double>() / pt["delayMs"].get<double>());
}

}  // namespace
}  // namespace mirelvanta::e2e
