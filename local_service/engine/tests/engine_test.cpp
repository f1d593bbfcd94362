// The engine on real faces: camera frames made from the public-domain astronaut portrait (moved,
// scaled, tinted), references made from it and from the other sample pictures.
#include <gtest/gtest.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/engine.hpp"
#include "face_swap_check.hpp"
#include "internal.hpp"

namespace mirelvanta::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// getenv gives null for an unset variable, and building a path from a null pointer is undefined,
// so the null case needs a value of its own.
std::filesystem::path samples_dir() {
  const char* dir = std::getenv("MIRELVANTA_SAMPLE_IMAGES");
  return dir ? dir : "";
}

// A sample picture; a missing one fails the test (the fixture extracts them before the tests).
cv::Mat sample(const std::string& name) {
  const auto path = samples_dir() / name;
  cv::Mat picture = cv::imread(path.string(), cv::IMREAD_COLOR);
  if (picture.empty()) {
    // ADD_FAILURE marks the test as failed but does not leave the function, which has to return a
    // value. The caller gets an empty Mat and must stop by itself if it cannot go on without the
    // picture.
    ADD_FAILURE() << "sample picture " << path << " is missing: run scripts/sample-images.sh "
                  << samples_dir() << " (MIRELVANTA_SAMPLE_IMAGES)";
  }
  return picture;
}

// imencode takes its parameters as key and value pairs. For ".png" the list stays empty and
// `quality` has no effect; PNG is lossless, so painted references reach the engine with exact
// pixels.
Bytes encode(const cv::Mat& picture, const std::string& extension = ".jpg", int quality = 95) {
  std::vector<int> params;
  if (extension == ".jpg") params = {cv::IMWRITE_JPEG_QUALITY, quality};
  if (extension == ".webp") params = {cv::IMWRITE_WEBP_QUALITY, quality};
  Bytes out;
  // EXPECT rather than ASSERT: the ASSERT macros return without a value, which does not compile in
  // a function that returns Bytes.
  EXPECT_TRUE(cv::imencode(extension, picture, out, params));
  return out;
}

// IMREAD_COLOR gives three BGR channels even for a grey JPEG. Undecodable bytes give an empty Mat,
// not an exception, so the size checks in the tests catch them.
cv::Mat decode(const Bytes& jpeg) { return cv::imdecode(jpeg, cv::IMREAD_COLOR); }

// With MIRELVANTA_ENGINE_TEST_OUT set, the frames before and after go there, side by side, to look at.
void keep(const std::string& name, const cv::Mat& input, const cv::Mat& output) {
  const char* dir = std::getenv("MIRELVANTA_ENGINE_TEST_OUT");
  // A variable set to nothing counts as unset, so no files land in the working directory by
  // accident.
  if (!dir || !*dir) return;
  cv::Mat both;
  // hconcat needs both pictures to have the same height and type; the engine's output keeps the
  // input's size, which makes this hold.
  cv::hconcat(input, output, both);
  cv::imwrite((std::filesystem::path(dir) / (name + ".png")).string(), both);
}

// The astronaut's face in the 512 x 512 portrait (measured once by eye; the tests use it only to
// paint the reference and to place the regions they compare).
const cv::Rect kAstronautFace(170, 70, 110, 120);

// The offset may be negative: the portrait then starts outside the frame and camera_frame cuts off
// what does not fit.
struct Placement {
  double scale = 1.0;
  cv::Point offset{64, -40};
  cv::Scalar tint{1.0, 1.0, 1.0};  // per-channel gain, BGR
};

// A 640 x 360 camera frame: the portrait scaled, moved and tinted over a plain wall.
cv::Mat camera_frame(const cv::Mat& portrait, const Placement& p, cv::Size size = {640, 360}) {
  cv::Mat frame(size, CV_8UC3, cv::Scalar(150, 160, 170));
  cv::Mat scaled;
  cv::resize(portrait, scaled, cv::Size(), p.scale, p.scale, cv::INTER_AREA);
  // The visible part of the portrait. With scale 1 and offset (64, -40), the rectangle (64, -40,
  // 512, 512) is clipped to (64, 0, 512, 360). Taking the offset off its corner gives (0, 40), so
  // rows 40 to 399 of the portrait are copied.
  const cv::Rect target = cv::Rect(p.offset, scaled.size()) & cv::Rect(cv::Point(), size);
  scaled(cv::Rect(target.tl() - p.offset, target.size())).copyTo(frame(target));
  // The gain applies to the wall as well as the portrait, as a change of light would, and
  // saturates at 255. A blue gain of 0.9 takes the wall's 150 to 135.
  cv::multiply(frame, p.tint, frame);
  return frame;
}

// Where the portrait's rectangle lands in the frame.
cv::Rect place(const cv::Rect& r, const Placement& p) {
  // Must follow the same arithmetic as camera_frame. The face (170, 70, 110, 120) at scale 0.8 and
  // offset (200, 10) lands at (336, 66, 88, 96). Nothing is clipped here, so a caller that cuts
  // out the region has to make sure that it lies inside the frame.
  return {cvRound(r.x * p.scale) + p.offset.x, cvRound(r.y * p.scale) + p.offset.y, cvRound(r.width * p.scale),
          cvRound(r.height * p.scale)};
}

// `a` and `b` must have the same size and type. The channel differences are merged with the usual
// grey weights, so a change in blue alone counts for little; an empty mask means the whole
// picture.
double mean_abs_diff(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask = {}) {
  cv::Mat diff, grey;
  cv::absdiff(a, b, diff);
  cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
  return cv::mean(grey, mask)[0];
}

// 8-bit Lab: a* and b* are stored with 128 added, so neutral grey is near 128 in both. The
// rectangle is not clipped and must lie inside the picture.
cv::Vec3d lab_mean(const cv::Mat& bgr, const cv::Rect& r) {
  cv::Mat lab;
  cv::cvtColor(bgr(r), lab, cv::COLOR_BGR2Lab);
  const cv::Scalar m = cv::mean(lab);
  return {m[0], m[1], m[2]};
}

// Loaded on the first call and shared from then on; the initialisation of a function's static is
// thread-safe, which matters when several engines ask at once. A failed load is remembered too:
// later calls return null without another message, so SetUp checks the pointer for each test.
std::shared_ptr<const Models> models() {
  static const auto loaded = [] {
    auto m = Models::load_default();
    if (!m) ADD_FAILURE() << "landmark model: " << m.error().message;
    return m ? *m : nullptr;
  }();
  return loaded;
}

class EngineTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use the model and
  // the portrait without checking them again.
  void SetUp() override {
    ASSERT_TRUE(models()) << "the landmark model is needed (Debian libdlib-data)";
    portrait = sample("astronaut.png");
    ASSERT_FALSE(portrait.empty());
  }
  // Encodes the frame as JPEG at quality 95 first. The output therefore differs from `frame` by at
  // least one lossy step even where no effect touched it, and the comparisons have to allow for
  // that. On an error the test is marked failed and gets an empty Frame, so callers assert on
  // `applied` before decoding.
  Frame run(Engine& engine, const cv::Mat& frame) {
    auto out = engine.process(encode(frame));
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    return out ? *out : Frame{};
  }
  cv::Mat portrait;
};

// The reference for faceSwap: the portrait mirrored, its face painted with red and green bands
// (Lab a*), so that the swapped face shows where it came from.
Bytes painted_reference(const cv::Mat& portrait) {
  cv::Mat mirrored, lab;
  cv::flip(portrait, mirrored, 1);
  // The flip turns the face's right edge into its left one: 512 - (170 + 110) = 232. The 512 is
  // the portrait's width, so another portrait would need another number.
  const cv::Rect face(512 - kAstronautFace.br().x, kAstronautFace.y, kAstronautFace.width, kAstronautFace.height);
  cv::cvtColor(mirrored, lab, cv::COLOR_BGR2Lab);
  // Bands wide enough to outlive JPEG's halved colour resolution at the smaller scales.
  for (int y = face.y; y + 24 <= face.br().y; y += 24) {
    // Each turn paints 24 rows, 12 redder and 12 greener. From y = 70, rows 70 to 81 go up and 82
    // to 93 go down; the 120-row face holds exactly five such pairs.
    const cv::Rect band(face.x, y, face.width, 12);
    // lab(band) is a view into `lab` with the size and type of the result, so the sum is written
    // straight into the picture. Only a* moves: lightness stays, and face detection, which works
    // on grey, still finds the face.
    cv::add(lab(band), cv::Scalar(0, 35, 0), lab(band));
    const cv::Rect other(face.x, y + 12, face.width, 12);
    cv::subtract(lab(other), cv::Scalar(0, 35, 0), lab(other));
  }
  cv::cvtColor(lab, mirrored, cv::COLOR_Lab2BGR);
  return encode(mirrored, ".png");
}

// The spread of Lab a* (red against green) in a region.
double redness_spread(const cv::Mat& bgr, const cv::Rect& r) {
  // Bands of +35 and -35 on an even colour would give a deviation of 35, whatever that colour is.
  // An overall tint mostly shifts the mean and so hardly counts.
  cv::Mat lab, a;
  cv::cvtColor(bgr(r), lab, cv::COLOR_BGR2Lab);
  cv::extractChannel(lab, a, 1);
  cv::Scalar mean, stddev;
  cv::meanStdDev(a, mean, stddev);
  return stddev[0];
}

TEST(EnginePrompts, EachEffectHasItsPromptAndOthersAreRefused) {
  const std::pair<const char*, Effect> cases[] = {
      {"视频中角色替换成参考图中角色", Effect::faceSwap},
      {"视频风格变为参考图指定的风格", Effect::restyle},
      {"视频中人物衣服替换成参考图中衣服", Effect::tryOn},
  };
  for (const auto& [prompt, effect] : cases) {
    auto found = effect_from_prompt(prompt);
    ASSERT_TRUE(found) << prompt;
    EXPECT_EQ(*found, effect);
    EXPECT_EQ(prompt_of(effect), prompt);
  }
  for (const char* bad : {"", "faceSwap", "视频中角色替换成参考图中角色 ", "Swap faces"}) {
    // Matching is exact: an effect's own name is no prompt, and a valid prompt with a space after
    // it is refused as well.
    auto found = effect_from_prompt(bad);
    ASSERT_FALSE(found) << bad;
    EXPECT_EQ(found.error().code, ErrorCode::unknown_prompt);
  }
}

TEST(EngineModels, MissingOrBrokenModelIsAnError) {
  // The two halves take different ways through load: here the file does not open, while below it
  // opens and dlib throws while reading it.
  auto missing = Models::load("/nonexistent/landmarks.dat");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::model_unavailable);

  const auto broken = std::filesystem::temp_directory_path() / "mirelvanta-engine-broken-model.dat";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before load opens it.
  std::ofstream(broken) << "not a model";
  auto garbage = Models::load(broken);
  // Removed before the assertions, so that a failing one does not leave the file behind.
  std::filesystem::remove(broken);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().code, ErrorCode::model_unavailable);
}

TEST_F(EngineTest, UnknownPromptIsRefusedAndKeepsTheContext) {
  Engine engine(models());
  const Bytes reference = encode(sample("starry_night.jpg"));
  ASSERT_TRUE(engine.set_context(prompt_of(Effect::restyle), reference));
  // The reference is the one just accepted, so the prompt alone can be the reason for the refusal.
  auto refused = engine.set_context("make it pretty", reference);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::unknown_prompt);
  EXPECT_TRUE(engine.has_context());
  EXPECT_EQ(engine.effect(), Effect::restyle);
}

TEST_F(EngineTest, FaceSwapPutsTheReferenceFaceOnTheCameraFace) {
  Engine engine(models());
  ASSERT_TRUE(engine.set_context(prompt_of(Effect::faceSwap), painted_reference(portrait)));

  const Placement placements[] = {
      {1.0, {64, -40}, {1.0, 1.0, 1.0}},
      {0.8, {200, 10}, {0.9, 1.0, 1.15}},   // smaller, moved, warmer
      {1.2, {-20, -90}, {1.1, 1.05, 0.9}},  // larger, cooler
  };
  for (const auto& p : placements) {
    SCOPED_TRACE(testing::Message() << "scale " << p.scale << " offset " << p.offset);
    // The placements are separate scenes, not steps of one movement, so the context is set anew
    // before each one's single frame.
    engine.clear_context();
    ASSERT_TRUE(engine.set_context(Effect::faceSwap, painted_reference(portrait)));
    const cv::Mat input = camera_frame(portrait, p);
    const Frame frame = run(engine, input);
    ASSERT_TRUE(frame.applied);
    ASSERT_EQ(frame.width, 640);
    ASSERT_EQ(frame.height, 360);
    const cv::Mat output = decode(frame.jpeg);
    ASSERT_EQ(output.size(), input.size());
    keep("faceswap-" + std::to_string(p.offset.x), input, output);

    // Inside the face: the reference's painted bands, red against green.
    const cv::Rect face = place(kAstronautFace, p) & cv::Rect(0, 0, 640, 360);
    // The middle half of the face, away from its outline. In the first placement the face is (234,
    // 30, 110, 120) and this is (261, 60, 55, 60). The third sticks out at the top, from y = -6,
    // which is why `face` is clipped first.
    const cv::Rect inner(face.x + face.width / 4, face.y + face.height / 4, face.width / 2, face.height / 2);
    const double before = redness_spread(input, inner), after = redness_spread(output, inner);
    // Relative to the input's own spread, since skin, lips and the tint already give some.
    EXPECT_GT(after, 1.6 * before) << "a* spread before " << before << " after " << after;
    EXPECT_GT(mean_abs_diff(input(inner), output(inner)), 5.0);

    // Outside a margin around the face nothing but JPEG noise.
    cv::Mat outside(input.size(), CV_8UC1, cv::Scalar(255));
    // The swapped area need not end at the hand-measured rectangle, so half a face width is left
    // out on each side. Where the widened rectangle leaves the frame, cv::rectangle clips it.
    const int margin = face.width / 2;
    cv::rectangle(outside, cv::Rect(face.x - margin, face.y - margin, face.width + 2 * margin, face.height + 2 * margin),
                  cv::Scalar(0), cv::FILLED);
    EXPECT_LT(mean_abs_diff(input, output, outside), 2.5);
  }
}

// Another person's portrait (Grace Hopper) on the astronaut's face: after aligning the faces on
// their landmarks, the output's inner face has the reference's features rather than the camera's,
// and outside the face the frame stays the camera's. The same measure on frames that were not
// swapped (the frame as it came, the astronaut swapped onto herself) finds no swap.
TEST_F(EngineTest, FaceSwapWithAnotherPersonShowsTheirFaceAndKeepsTheRest) {
  const cv::Mat other = sample("grace_hopper.jpg");
  ASSERT_FALSE(other.empty());
  const Placement placements[] = {
      {1.0, {64, -40}, {1.0, 1.0, 1.0}},
      {0.8, {200, 10}, {0.9, 1.0, 1.15}},
      {1.2, {-20, -90}, {1.1, 1.05, 0.9}},
  };
  cv::Mat mirrored;
  cv::flip(portrait, mirrored, 1);
  for (const auto& p : placements) {
    SCOPED_TRACE(testing::Message() << "scale " << p.scale << " offset " << p.offset);
    const cv::Mat input = camera_frame(portrait, p);
    const Bytes sent = encode(input);
    const cv::Mat received = decode(sent);  // the camera frame as the engine sees it

    Engine engine(models());
    ASSERT_TRUE(engine.set_context(Effect::faceSwap, encode(other)));
    const Frame frame = run(engine, input);
    ASSERT_TRUE(frame.applied);
    const cv::Mat output = decode(frame.jpeg);
    keep("faceswap-other-" + std::to_string(p.offset.x), input, output);
    auto swapped = swap_check::measure_swap(models(), received, output, other);
    ASSERT_TRUE(swapped) << swapped.error();
    std::printf("swapped: to the reference %.3f, to the camera %.3f, faces apart %.3f, outside %.2f\n",
                swapped->to_reference, swapped->to_camera, swapped->faces_apart, swapped->outside);
    EXPECT_TRUE(swap_check::swap_shown(*swapped))
        << "to the reference " << swapped->to_reference << ", to the camera " << swapped->to_camera;
    EXPECT_LT(swapped->outside, 2.5);

    // No swap: the frame as it came, measured against the same reference.
    auto unchanged = swap_check::measure_swap(models(), received, received, other);
    ASSERT_TRUE(unchanged) << unchanged.error();
    std::printf("unchanged: to the reference %.3f, to the camera %.3f\n", unchanged->to_reference, unchanged->to_camera);
    EXPECT_FALSE(swap_check::swap_shown(*unchanged));

    // The camera's own face swapped in (the old demo): nothing a viewer could tell apart.
    Engine same(models());
    ASSERT_TRUE(same.set_context(Effect::faceSwap, encode(mirrored)));
    const Frame self = run(same, input);
    ASSERT_TRUE(self.applied);
    auto onto_itself = swap_check::measure_swap(models(), received, decode(self.jpeg), other);
    ASSERT_TRUE(onto_itself) << onto_itself.error();
    std::printf("own face: to the other reference %.3f, to the camera %.3f\n", onto_itself->to_reference,
                onto_itself->to_camera);
    EXPECT_FALSE(swap_check::swap_shown(*onto_itself));
    // Measured against its own reference, as the demo's check would have: no face of another.
    auto as_demo = swap_check::measure_swap(models(), received, decode(self.jpeg), mirrored);
    ASSERT_TRUE(as_demo) << as_demo.error();
    std::printf("own face: to its reference %.3f, to the camera %.3f, faces apart %.3f\n", as_demo->to_reference,
                as_demo->to_camera, as_demo->faces_apart);
    EXPECT_FALSE(swap_check::swap_shown(*as_demo));
  }
}

// The studio's face camera (scripts/face-camera.sh): the portrait at 600 x 600 in a 1280 x 720
// frame, swaying over its one-second clip, so its face is about 130 pixels wide, an 18th of the
// frame's height less than a quarter. The first frame after a start is the first the user sees
// live: wherever the face is in the clip, that frame must already show the reference's face (a
// detection that misses passes frames through, showing the camera's own face).
TEST_F(EngineTest, FaceSwapShowsOnTheFirstFrameAfterTheStart) {
  const cv::Mat other = sample("grace_hopper.jpg");
  ASSERT_FALSE(other.empty());
  constexpr int kClipFrames = 15;
  for (int n = 0; n < kClipFrames; ++n) {
    const double phase = 2 * CV_PI * n / kClipFrames;
    const Placement p{600.0 / 512.0, {340 + cvRound(24 * std::sin(phase)), 60 + cvRound(8 * std::cos(phase))}, {1.0, 1.0, 1.0}};
    SCOPED_TRACE(testing::Message() << "clip frame " << n << " at " << p.offset);
    const Bytes sent = encode(camera_frame(portrait, p, {1280, 720}), ".jpg", 80);
    Engine engine(models());
    ASSERT_TRUE(engine.set_context(Effect::faceSwap, encode(other)));
    auto frame = engine.process(sent);
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(engine.stats().full_detections, 1u);
    EXPECT_TRUE(frame->applied);
    if (!frame->applied) continue;
    keep("faceswap-first-frame-" + std::to_string(n), decode(sent), decode(frame->jpeg));
    auto swapped = swap_check::measure_swap(models(), decode(sent), decode(frame->jpeg), other);
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_TRUE(swap_check::swap_shown(*swapped))
        << "to the reference " << swapped->to_reference << ", to the camera " << swapped->to_camera;
  }
}

TEST_F(EngineTest, FaceSwapCheckRefusesPicturesWithoutAFace) {
  const cv::Mat frame = camera_frame(portrait, {});
  const cv::Mat faceless = sample("fruits.jpg");
  const struct {
    const char* name;
    cv::Mat camera, output, reference;
  } cases[] = {
      {"faceless camera", cv::Mat(360, 640, CV_8UC3, cv::Scalar(90, 120, 30)), frame, portrait},
      {"faceless reference", frame, frame, faceless},
      {"sizes differ", frame, cv::Mat(frame, cv::Rect(0, 0, 320, 180)), portrait},
      {"empty output", frame, cv::Mat(), portrait},
  };
  for (const auto& c : cases) EXPECT_FALSE(swap_check::measure_swap(models(), c.camera, c.output, c.reference)) << c.name;
}

TEST_F(EngineTest, FaceSwapTracksAMovingFaceWithoutDetectingEveryFrame) {
  Options options;
  // Sets the counts expected below. Frame 0 is a full detection, 1 to 10 are tracked, 11 detects
  // around the face, 12 to 21 are tracked, 22 detects around the face again and 23 is tracked.
  options.redetect_interval = 10;
  Engine engine(models(), options);
  ASSERT_TRUE(engine.set_context(Effect::faceSwap, painted_reference(portrait)));
  constexpr int kFrames = 24;
  for (int i = 0; i < kFrames; ++i) {
    // 3 pixels right and 1 down per frame, 69 and 23 by the end: small steps that keep the face
    // patch similar, but far enough in total that a box left standing would lose the face.
    const Placement p{1.0, {40 + 3 * i, -40 + i}, {1.0, 1.0, 1.0}};
    const Frame frame = run(engine, camera_frame(portrait, p));
    EXPECT_TRUE(frame.applied) << "frame " << i;
  }
  const Stats stats = engine.stats();
  EXPECT_EQ(stats.frames, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(stats.applied, static_cast<std::uint64_t>(kFrames));
  // Looking for the reference's face goes through find_in_still, which does not count. A second
  // full detection would mean that the track was lost on the way.
  EXPECT_EQ(stats.full_detections, 1u);
  // 24 - 1 - 2 = 21, exactly the tracked frames of the sequence above, so a single lost track
  // fails the test.
  EXPECT_GE(stats.tracked, static_cast<std::uint64_t>(kFrames - 1 - kFrames / 10));
  EXPECT_LE(stats.region_detections, static_cast<std::uint64_t>(kFrames / 10 + 1));
}

// One engine per connection, each on its own thread, all sharing the loaded model: every engine
// gives the same frames as one engine alone.
TEST_F(EngineTest, EnginesOnSeveralThreadsShareTheModel) {
  const Bytes reference = painted_reference(portrait);
  std::vector<Bytes> inputs;
  for (int i = 0; i < 4; ++i) inputs.push_back(encode(camera_frame(portrait, {1.0, {40 + 4 * i, -40 + i}, {1.0, 1.0, 1.0}})));
  // Frames go in the same order in each run, because tracking makes a result depend on the frames
  // before it. If the context is refused, the outputs stay empty and the size or equality check
  // fails.
  const auto run_all = [&](std::vector<Bytes>& outputs) {
    Engine engine(models());
    if (!engine.set_context(Effect::faceSwap, reference)) return;
    for (const auto& input : inputs) {
      auto out = engine.process(input);
      outputs.push_back(out ? out->jpeg : Bytes{});
    }
  };
  std::vector<Bytes> alone;
  run_all(alone);
  ASSERT_EQ(alone.size(), inputs.size());
  // Sized before the threads start, so the references they hold stay valid, and each thread writes
  // to its own element without a lock.
  std::vector<std::vector<Bytes>> results(2);
  {
    // The jthreads join when this scope closes; `results` must not be read before that.
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&run_all, &r] { run_all(r); });
  }
  for (const auto& r : results) EXPECT_EQ(r, alone);
}

TEST_F(EngineTest, FacelessFramePassesThroughUnchanged) {
  const cv::Mat faceless[] = {sample("home.jpg"), sample("fruits.jpg"), cv::Mat(360, 640, CV_8UC3, cv::Scalar(90, 120, 30))};
  for (const Effect effect : {Effect::faceSwap, Effect::tryOn}) {
    Engine engine(models());
    // For tryOn the portrait serves as the garment picture: make_try_on takes its colours from the
    // middle of whatever picture it gets.
    ASSERT_TRUE(engine.set_context(effect, painted_reference(portrait)));
    // First a face, so that the engine is tracking when the face goes away.
    EXPECT_TRUE(run(engine, camera_frame(portrait, {})).applied);
    // The first picture meets a running track, which has to break when the patch no longer
    // matches. After a miss the tracker searches only every search_interval frames, so a later
    // picture may be answered without a search.
    for (const auto& picture : faceless) {
      ASSERT_FALSE(picture.empty());
      cv::Mat frame;
      cv::resize(picture, frame, cv::Size(640, 360));
      const Bytes input = encode(frame);
      auto out = engine.process(input);
      ASSERT_TRUE(out);
      EXPECT_FALSE(out->applied) << to_string(effect);
      // Equal bytes, not just similar pixels: a frame without a face must not be decoded and
      // encoded again.
      EXPECT_EQ(out->jpeg, input) << to_string(effect);
    }
  }
}

TEST_F(EngineTest, RestyleMovesColourStatisticsTowardTheReference) {
  const cv::Mat reference = sample("starry_night.jpg");
  ASSERT_FALSE(reference.empty());
  const detail::ColourStats target = detail::lab_stats(reference);
  for (const char* extension : {".jpg", ".png", ".webp"}) {
    SCOPED_TRACE(extension);
    // A new engine for each format, so that no frame statistics from the previous round are
    // blended into this one.
    Engine engine(models());
    ASSERT_TRUE(engine.set_context(prompt_of(Effect::restyle), encode(reference, extension)));
    const cv::Mat input = camera_frame(portrait, {});
    const Frame frame = run(engine, input);
    ASSERT_TRUE(frame.applied);
    const cv::Mat output = decode(frame.jpeg);
    keep(std::string("restyle") + extension, input, output);
    const auto before = detail::lab_stats(input), after = detail::lab_stats(output);
    // At least 60% of the distance between the mean colours has to be closed. The spread below
    // only has to come nearer, because its gain is limited to 0.25 to 4 and smoothing and inking
    // change it too.
    EXPECT_LT(cv::norm(after.mean - target.mean), 0.4 * cv::norm(before.mean - target.mean));
    EXPECT_LT(cv::norm(after.stddev - target.stddev), cv::norm(before.stddev - target.stddev));
  }
}

// An animated WebP of the given frames, 100 ms each.
Bytes animated_webp(const std::vector<cv::Mat>& frames) {
  WebPAnimEncoderOptions options;
  EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
  const cv::Size size = frames.front().size();
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(size.width, size.height, &options);
  EXPECT_NE(encoder, nullptr);
  WebPConfig config;
  EXPECT_TRUE(WebPConfigInit(&config));
  int timestamp = 0;
  for (const auto& frame : frames) {
    cv::Mat bgra;
    cv::cvtColor(frame, bgra, cv::COLOR_BGR2BGRA);
    WebPPicture picture;
    EXPECT_TRUE(WebPPictureInit(&picture));
    // Must be set before the import, which fills either the ARGB or the YUV planes depending on
    // it.
    picture.use_argb = 1;
    picture.width = size.width;
    picture.height = size.height;
    // The row length is passed in bytes because a Mat's rows may be padded.
    EXPECT_TRUE(WebPPictureImportBGRA(&picture, bgra.data, static_cast<int>(bgra.step)));
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config));
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // A null frame ends the animation. Its timestamp gives the last frame its length: with two
  // frames they start at 0 and 100, and this call at 200 closes the second.
  EXPECT_TRUE(WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr));
  WebPData data;
  WebPDataInit(&data);
  EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
  // Copied before WebPDataClear frees the assembled buffer.
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

TEST_F(EngineTest, AnimatedWebpReferenceUsesItsFirstFrame) {
  // An even colour has almost no spread, so the restyle gain falls to its lower limit of 0.25: the
  // frame keeps a quarter of its contrast around the reference's mean, which makes the reference's
  // colour easy to recognise.
  const cv::Mat first(200, 200, CV_8UC3, cv::Scalar(40, 60, 200));  // red
  const cv::Mat second(200, 200, CV_8UC3, cv::Scalar(200, 120, 30));  // blue
  Engine engine(models());
  ASSERT_TRUE(engine.set_context(Effect::restyle, animated_webp({first, second})));
  const cv::Mat input = camera_frame(portrait, {});
  const Frame frame = run(engine, input);
  ASSERT_TRUE(frame.applied);
  const cv::Vec3d red = detail::lab_stats(first).mean, out = detail::lab_stats(decode(frame.jpeg)).mean;
  EXPECT_LT(cv::norm(out - red), cv::norm(detail::lab_stats(second).mean - out));
  // Neutral is 128 on this scale, so the output must be clearly red in itself and not merely
  // nearer to red than to blue.
  EXPECT_GT(out[1], 150.0);  // a*: red
}

// A garment picture: a blue shirt with a pale stripe pattern on a white background.
cv::Mat garment() {
  cv::Mat picture(300, 240, CV_8UC3, cv::Scalar(250, 250, 250));
  // make_try_on samples the middle three fifths, here (48, 60, 144, 180), which lies wholly inside
  // the shirt, so the white border does not count.
  const cv::Rect shirt(30, 40, 180, 240);
  picture(shirt).setTo(cv::Scalar(170, 70, 20));
  for (int x = shirt.x; x < shirt.br().x; x += 12) cv::line(picture, {x, shirt.y}, {x, shirt.br().y - 1}, cv::Scalar(200, 120, 70), 2);
  return picture;
}

TEST_F(EngineTest, TryOnRecoloursTheClothesBelowTheFaceOnly) {
  Engine engine(models());
  const cv::Mat shirt = garment();
  ASSERT_TRUE(engine.set_context(prompt_of(Effect::tryOn), encode(shirt, ".png")));
  const Placement p{0.8, {150, 0}, {1.0, 1.0, 1.0}};
  const cv::Mat input = camera_frame(portrait, p);
  const Frame frame = run(engine, input);
  ASSERT_TRUE(frame.applied);
  const cv::Mat output = decode(frame.jpeg);
  keep("tryon", input, output);

  // The orange suit at the chest, below the collar ring: now blue like the garment.
  const cv::Rect chest = place(cv::Rect(60, 330, 90, 120), p);
  const cv::Vec3d garment_lab = lab_mean(shirt, cv::Rect(40, 60, 160, 200));
  // The chest lands at (198, 264, 72, 96) and ends exactly at row 360, the frame's lower edge. A
  // larger scale or offset would push it out, and lab_mean does not clip.
  const cv::Vec3d before = lab_mean(input, chest), after = lab_mean(output, chest);
  EXPECT_LT(cv::norm(after - garment_lab), 0.5 * cv::norm(before - garment_lab))
      << "before " << before << " after " << after << " garment " << garment_lab;

  // Above the face (hair and the wall): unchanged but for JPEG noise.
  const cv::Rect face = place(kAstronautFace, p);
  // The face starts at row 56 here, so this compares rows 0 to 50.
  const cv::Rect above(0, 0, 640, std::max(1, face.y - 5));
  EXPECT_LT(mean_abs_diff(input(above), output(above)), 2.5);
  // The face itself stays too (its upper part: the chin's shadow meets the collar).
  const cv::Rect upper(face.x, face.y, face.width, face.height * 4 / 5);
  // A looser limit than above the face: 76 of the face's 96 rows are compared, and the recoloured
  // area begins not far below the chin.
  EXPECT_LT(mean_abs_diff(input(upper), output(upper)), 3.5);
}

TEST_F(EngineTest, PassThroughAndNoContextSendTheFrameBackAsItCame) {
  Engine engine(models());
  const Bytes input = encode(camera_frame(portrait, {}));
  auto without = engine.process(input);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->applied);
  EXPECT_EQ(without->jpeg, input);

  ASSERT_TRUE(engine.set_context(Effect::faceSwap, painted_reference(portrait)));
  // Set while a context is active, to show that pass-through wins over the effect.
  engine.set_pass_through(true);
  auto passed = engine.process(input);
  ASSERT_TRUE(passed);
  EXPECT_FALSE(passed->applied);
  EXPECT_EQ(passed->jpeg, input);
  EXPECT_EQ(passed->width, 640);
  // Pass-through still checks the frame.
  const Bytes garbage{'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
  EXPECT_FALSE(engine.process(garbage));

  engine.set_pass_through(false);
  // No set_context in between: the context has to survive pass-through.
  auto applied = engine.process(input);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->applied);
}

TEST_F(EngineTest, OddSizesAndGreyFramesKeepTheirSize) {
  Engine engine(models());
  ASSERT_TRUE(engine.set_context(Effect::restyle, encode(sample("starry_night.jpg"))));
  cv::Mat odd, grey;
  // Odd on purpose: restyle works on a half-size copy rounded up, 321 x 181 here, and doubling
  // that would give 642 x 362, so it has to scale back to the frame's own size.
  cv::resize(camera_frame(portrait, {}), odd, cv::Size(641, 361));
  cv::cvtColor(odd, grey, cv::COLOR_BGR2GRAY);
  for (const cv::Mat& picture : {odd, grey, cv::Mat(odd(cv::Rect(0, 0, 17, 16)))}) {
    auto out = engine.process(encode(picture));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->applied);
    EXPECT_EQ(out->width, picture.cols);
    EXPECT_EQ(out->height, picture.rows);
    EXPECT_EQ(decode(out->jpeg).size(), picture.size());
  }
}

TEST_F(EngineTest, BadFramesAreErrors) {
  Options options;
  // Lowered so that the noise picture, which hardly compresses, is refused for its bytes.
  options.limits.max_frame_bytes = 200000;
  Engine engine(models(), options);
  ASSERT_TRUE(engine.set_context(Effect::restyle, encode(sample("starry_night.jpg"))));
  const Bytes good = encode(camera_frame(portrait, {}));
  // The first half keeps the JPEG header, so the size can still be read and the damage shows only
  // in decoding.
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes corrupt = good;
  // In JPEG's compressed data 0xFF introduces a marker, so these bytes break the stream
  // throughout. The last two bytes, the end marker, stay intact, so the file does not look cut
  // off.
  for (std::size_t i = 600; i < corrupt.size() - 2; i += 7) corrupt[i] = 0xFF;
  cv::Mat noise(1080, 1920, CV_8UC3);
  cv::randu(noise, 0, 255);

  const struct {
    const char* name;
    Bytes bytes;
    ErrorCode code;
  } cases[] = {
      {"empty", {}, ErrorCode::invalid_image},
      {"garbage", Bytes(1000, 0x42), ErrorCode::invalid_image},
      {"png", encode(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(9)), ".png"), ErrorCode::invalid_image},
      {"truncated", truncated, ErrorCode::invalid_image},
      {"corrupt", corrupt, ErrorCode::invalid_image},
      {"too wide", encode(cv::Mat(360, 1930, CV_8UC3, cv::Scalar::all(0))), ErrorCode::image_too_large},
      {"too many bytes", encode(noise), ErrorCode::image_too_large},
      {"too small", encode(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(0))), ErrorCode::image_too_small},
  };
  for (const auto& c : cases) {
    // One engine takes the bad frames in turn, so an error that left damage behind would also show
    // in the cases after it.
    auto out = engine.process(c.bytes);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().code, c.code) << c.name << ": " << out.error().message;
  }
  // The engine goes on after bad frames.
  auto after = engine.process(good);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->applied);
}

TEST_F(EngineTest, BadReferencesAreErrorsAndKeepTheContext) {
  Options options;
  // 1 MiB, while the noise below has 1200 * 1200 * 3 = 4,320,000 bytes and PNG cannot shrink
  // random data much.
  options.limits.max_reference_bytes = 1u << 20;
  Engine engine(models(), options);
  ASSERT_TRUE(engine.set_context(Effect::restyle, encode(sample("starry_night.jpg"))));
  cv::Mat noise(1200, 1200, CV_8UC3);
  cv::randu(noise, 0, 255);
  // 20 wide and 9000 high. Even grey compresses to a small file, so it passes the byte limit and
  // is refused for its dimensions.
  cv::Mat huge(9000, 20, CV_8UC3, cv::Scalar::all(128));

  const struct {
    const char* name;
    Effect effect;
    Bytes bytes;
    ErrorCode code;
  } cases[] = {
      {"empty", Effect::restyle, {}, ErrorCode::invalid_image},
      {"garbage", Effect::tryOn, Bytes(500, 0x17), ErrorCode::invalid_image},
      {"broken png", Effect::restyle, Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0}, ErrorCode::invalid_image},
      {"too many bytes", Effect::restyle, encode(noise, ".png"), ErrorCode::image_too_large},
      {"too many pixels", Effect::restyle, encode(huge, ".png"), ErrorCode::image_too_large},
      {"no face", Effect::faceSwap, encode(sample("fruits.jpg")), ErrorCode::reference_without_face},
  };
  for (const auto& c : cases) {
    auto set = engine.set_context(c.effect, c.bytes);
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error().code, c.code) << c.name << ": " << set.error().message;
    // Some cases ask for another effect than the current one; the effect may change only once the
    // new reference has been accepted.
    EXPECT_EQ(engine.effect(), Effect::restyle) << c.name;
  }
  auto still = engine.process(encode(camera_frame(portrait, {})));
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->applied);
}

TEST(EngineDelaunay, TrianglesTileTheConvexHullWithValidIndices) {
  std::vector<cv::Point2f> points;
  // A fixed seed gives the same points in each run, so a failure can be repeated.
  cv::RNG rng(7);
  for (int i = 0; i < 68; ++i) points.emplace_back(rng.uniform(5.0f, 195.0f), rng.uniform(5.0f, 145.0f));
  // The copy has index 68. The check below allows 0 to 67, so triangles must name the first of two
  // equal points.
  points.push_back(points.front());  // a repeated point is harmless
  const auto triangles = detail::delaunay_triangles(points, cv::Size(200, 150));
  ASSERT_FALSE(triangles.empty());
  double area = 0;
  for (const auto& t : triangles) {
    for (int i : t) {
      ASSERT_GE(i, 0);
      ASSERT_LT(i, 68);
    }
    const std::vector<cv::Point2f> corners{points[static_cast<std::size_t>(t[0])], points[static_cast<std::size_t>(t[1])],
                                           points[static_cast<std::size_t>(t[2])]};
    // contourArea ignores the direction of the corners, so the triangles' winding does not matter.
    // A gap makes the sum smaller than the hull and an overlap makes it larger.
    area += cv::contourArea(corners);
  }
  std::vector<cv::Point2f> hull;
  cv::convexHull(points, hull);
  // Within 0.1% of the hull's area, to allow for rounding in float coordinates.
  EXPECT_NEAR(area, cv::contourArea(hull), 1e-3 * cv::contourArea(hull));
}

}  // namespace
}  // namespace mirelvanta::engine
