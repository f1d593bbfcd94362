/*
 * Checks the state machine of the camera service: which operation is allowed in which state, what
 * it answers and what status it leaves stored. The service gets a scripted device and a writer for
 * a ring file in a temporary directory. Tables pair an operation and the device's answer with the
 * expected result, and a loop runs them from several starting states. The remaining tests look at
 * the status query, at publishing frames and at starting the output, and read the ring file back
 * to see what was really written.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "virtual_camera/service.hpp"

namespace mirelvanta {
namespace {

using namespace testing_support;
using State = VirtualCameraState;

enum class Op { Install, Uninstall, StopOutput };

const char* op_name(Op op) {
  switch (op) {
    case Op::Install: return "install";
    case Op::Uninstall: return "uninstall";
    case Op::StopOutput: return "stop_output";
  }
  // Reached only by a value outside the enumeration. Without a default case, compilers can warn
  // when a new operation is not handled above.
  return "?";
}

// One row of a transition table: the operation, what goes in and what must come out. The starting
// state is not part of it, since the tests supply that themselves.
struct Transition {
  Op op;
  std::optional<StatusResult> device;  // the device's answer to install or uninstall
  std::optional<VirtualCameraError> error;  // what the operation answers, if it fails
  // The status stored afterwards, which is checked for failed operations as well.
  VirtualCameraStatus to;
};

const VirtualCameraError kBackend = VirtualCameraError::backend("camera worker stopped");
const VirtualCameraError kDenied = VirtualCameraError::permission_denied("create virtual camera: access denied");

class ServiceFixture : public ::testing::Test {
 protected:
  // A service whose stored state is `from`: taken from the device at creation, or reached by a start.
  VirtualCameraService make_service(VirtualCameraStatus from) {
    // The tests reach Streaming only by starting the output, so the device reports Installed for
    // that case and the start does the rest.
    const bool streaming = from.state == State::Streaming;
    // Has to come before the service is constructed, because the service takes its first stored
    // status from the device at that moment.
    script->set_status(streaming ? VirtualCameraStatus{State::Installed, std::nullopt} : from);
    VirtualCameraService service(std::make_unique<ScriptedDevice>(script), RingWriter(ring_file(dir)));
    if (streaming) {
      // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
      EXPECT_TRUE(service.start_output(kCameraFormat));
    }
    EXPECT_EQ(service.stored_status(), from);
    return service;
  }

  StatusResult run(VirtualCameraService& service, Op op) {
    switch (op) {
      case Op::Install: return service.install();
      case Op::Uninstall: return service.uninstall();
      // Stopping has no result of its own to compare, so the stored status is handed back in its
      // place.
      case Op::StopOutput: service.stop_output(); return service.stored_status();
    }
    return std::unexpected(VirtualCameraError::backend("unreachable"));
  }

  // All services of one test write to the same ring path. The loops that expect no ring file
  // therefore depend on none of their earlier rounds having created one.
  TempDir dir;
  // Shared with the device, which moves into the service. The test can still script answers and
  // read the call counts afterwards.
  std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
};

// Runs all 7 rows from each of 5 starting states, 35 cases in total. The expected outcome depends
// on the device's answer alone and never on where the service started, so an earlier error or a
// leftover detail must not survive.
TEST_F(ServiceFixture, TransitionsFromEveryStateButStreaming) {
  const VirtualCameraStatus installed{State::Installed, std::nullopt};
  const VirtualCameraStatus not_installed{State::NotInstalled, std::nullopt};
  const VirtualCameraStatus unsupported{State::Unsupported, std::nullopt};
  // An unsupported answer becomes the Unsupported state without a detail. Other failures become
  // the Error state, with the debug form of the error as detail.
  const Transition table[] = {
      {Op::Install, installed, std::nullopt, installed},
      {Op::Install, std::unexpected(VirtualCameraError::unsupported()), VirtualCameraError::unsupported(), unsupported},
      {Op::Install, std::unexpected(kBackend), kBackend, {State::Error, R"(Backend("camera worker stopped"))"}},
      {Op::Install, std::unexpected(kDenied), kDenied,
       {State::Error, R"(PermissionDenied("create virtual camera: access denied"))"}},
      {Op::Uninstall, not_installed, std::nullopt, not_installed},
      {Op::Uninstall, std::unexpected(VirtualCameraError::unsupported()), VirtualCameraError::unsupported(),
       unsupported},
      {Op::Uninstall, std::unexpected(kBackend), kBackend, {State::Error, R"(Backend("camera worker stopped"))"}},
  };
  const VirtualCameraStatus from_states[] = {
      {State::Unsupported, std::nullopt},
      {State::NotInstalled, "the media source is registered but no camera is running"},
      {State::AwaitingApproval, std::nullopt},
      {State::Installed, std::nullopt},
      {State::Error, R"(Backend("earlier failure"))"},
  };
  for (const auto& from : from_states) {
    for (const auto& row : table) {
      SCOPED_TRACE(std::string(debug_name(from.state)) + " " + op_name(row.op) + " -> " +
                   std::string(debug_name(row.to.state)));
      auto service = make_service(from);
      // Every row of this table has a device answer, so the dereference is valid. In the streaming
      // table further down the answers are empty.
      if (row.op == Op::Install) script->script_install(*row.device);
      if (row.op == Op::Uninstall) script->script_uninstall(*row.device);

      const StatusResult result = run(service, row.op);
      if (row.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *row.error);
      } else {
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, row.to);
      }
      // Checked after failures too, because a failed install or uninstall also replaces the stored
      // status.
      EXPECT_EQ(service.stored_status(), row.to);
      EXPECT_FALSE(service.format());
    }
  }
}

TEST_F(ServiceFixture, StopOutputOutsideStreamingChangesNothing) {
  const VirtualCameraStatus from_states[] = {
      {State::Unsupported, std::nullopt},
      {State::NotInstalled, std::nullopt},
      {State::AwaitingApproval, std::nullopt},
      {State::Installed, std::nullopt},
      {State::Error, R"(Backend("x"))"},
  };
  for (const auto& from : from_states) {
    SCOPED_TRACE(debug_name(from.state));
    auto service = make_service(from);
    service.stop_output();
    EXPECT_EQ(service.stored_status(), from);
    // Neither creating a service nor stopping an idle one may touch the ring file.
    EXPECT_FALSE(std::filesystem::exists(ring_file(dir)));
  }
}

TEST_F(ServiceFixture, TransitionsFromStreaming) {
  const VirtualCameraStatus streaming{State::Streaming, std::nullopt};
  // The device column is empty because none of these operations should ask the device. Install and
  // uninstall are refused and leave the stream running, while the stop goes back to Installed.
  const Transition table[] = {
      {Op::Install, std::nullopt, VirtualCameraError::invalid_state("cannot install while streaming"), streaming},
      {Op::Uninstall, std::nullopt, VirtualCameraError::invalid_state("cannot uninstall while streaming"), streaming},
      {Op::StopOutput, std::nullopt, std::nullopt, {State::Installed, std::nullopt}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(op_name(row.op));
    auto service = make_service(streaming);
    const StatusResult result = run(service, row.op);
    if (row.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *row.error);
    }
    EXPECT_EQ(service.stored_status(), row.to);
    // The format and the ring output exist exactly as long as the state is Streaming, so all three
    // have to change together.
    EXPECT_EQ(service.format().has_value(), row.to.state == State::Streaming);
    EXPECT_EQ(service.output().started(), row.to.state == State::Streaming);
    // A refused operation never reaches the device.
    EXPECT_EQ(script->install_calls + script->uninstall_calls, 0);
  }
}

// The device can leave AwaitingApproval without any call to the service, so the stored status may
// be out of date. The query passes on the device's current answer but does not store it.
TEST_F(ServiceFixture, StatusWhileAwaitingApprovalAsksTheDeviceAndKeepsTheStoredStatus) {
  auto service = make_service({State::AwaitingApproval, std::nullopt});
  script->set_status({State::Installed, std::nullopt});
  EXPECT_EQ(service.status(), (VirtualCameraStatus{State::Installed, std::nullopt}));
  EXPECT_EQ(service.stored_status(), (VirtualCameraStatus{State::AwaitingApproval, std::nullopt}));
}

// The device reports Installed here, but the query must still return the stored error. Otherwise
// the reason for a failure would vanish at the next query.
TEST_F(ServiceFixture, StatusInOtherStatesIsTheStoredOne) {
  auto service = make_service({State::Error, R"(Backend("x"))"});
  script->set_status({State::Installed, std::nullopt});
  EXPECT_EQ(service.status(), (VirtualCameraStatus{State::Error, R"(Backend("x"))"}));
}

// A refused uninstall must not tear down the output. A frame published afterwards has to arrive in
// the ring file with its bytes and its timestamp.
TEST_F(ServiceFixture, UninstallWhileStreamingKeepsPublishing) {
  auto service = make_service({State::Streaming, std::nullopt});
  ASSERT_FALSE(service.uninstall());
  // A filler other than zero, so that the comparison cannot succeed on a ring slot that was merely
  // zeroed.
  auto nv12 = std::make_shared<std::vector<std::uint8_t>>(kNv12Bytes, 0x33);
  ASSERT_TRUE(service.publish_frame(RingFrame{nv12, 7, kCameraFormat}));
  const auto frame = read_ring(ring_file(dir));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->info.timestamp_ns, 7u);
  EXPECT_EQ(frame->bytes, *nv12);
}

TEST_F(ServiceFixture, PublishChecksStateAndFormat) {
  auto nv12 = std::make_shared<std::vector<std::uint8_t>>(kNv12Bytes);
  {
    // The frame has the right format, so only the state can be the reason for the refusal. The
    // block ends this service before the next one uses the same ring path.
    auto installed = make_service({State::Installed, std::nullopt});
    EXPECT_EQ(installed.publish_frame(RingFrame{nv12, 0, kCameraFormat}).error(),
              VirtualCameraError::invalid_state("cannot push frame while Installed"));
  }
  auto streaming = make_service({State::Streaming, std::nullopt});
  // Differs from the running format in the frame rate alone, 25 instead of 30, which is enough to
  // be refused.
  const VideoFormat other{1280, 720, 25, PixelFormat::Nv12};
  EXPECT_EQ(streaming.publish_frame(RingFrame{nv12, 0, other}).error(),
            VirtualCameraError::invalid_frame(
                "expected Some(VideoFormat { width: 1280, height: 720, fps: 30, pixel_format: Nv12 }), "
                "got VideoFormat { width: 1280, height: 720, fps: 25, pixel_format: Nv12 }"));
  // The output was started, but the refused frame must not have become readable.
  EXPECT_FALSE(read_ring(ring_file(dir)));
}

// A refused start names the current state, leaves it as it was and fails before a ring file is
// created.
TEST_F(ServiceFixture, StartOutputOnlyFromInstalled) {
  for (State from : {State::Unsupported, State::NotInstalled, State::AwaitingApproval, State::Error}) {
    SCOPED_TRACE(debug_name(from));
    auto service = make_service({from, std::nullopt});
    EXPECT_EQ(service.start_output(kCameraFormat).error(),
              VirtualCameraError::invalid_state("cannot start from " + std::string(debug_name(from))));
    EXPECT_EQ(service.stored_status().state, from);
    EXPECT_FALSE(std::filesystem::exists(ring_file(dir)));
  }
}

}  // namespace
}  // namespace mirelvanta
