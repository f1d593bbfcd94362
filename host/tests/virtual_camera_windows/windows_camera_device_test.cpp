/*
 * Runs WindowsCameraDevice on the in-memory platform and judges it by the results it returns, the
 * status it reports and the journal of Windows calls. The order to expect is COM, Media
 * Foundation, create and start on install, remove and shutdown on uninstall, and the reverse of
 * start-up when the controller is destroyed. Failures are injected at single steps to see what is
 * undone, what stays held and whether a later install can recover. Table-driven cases build a
 * platform of their own, so no journal or camera carries over between rows.
 */
#include <gtest/gtest.h>

#include "fake_camera_platform.hpp"

namespace mirelvanta::windows_camera::testing {
namespace {

const std::wstring kDll = L"C:\\Program Files\\Mirelvanta Camera\\mirelvanta_vcam.dll";
const VirtualCameraStatus kInstalled{VirtualCameraState::Installed, std::nullopt};
const VirtualCameraStatus kNotInstalled{VirtualCameraState::NotInstalled, std::nullopt};
// Same state as kNotInstalled; the added message says that the registration is valid but no camera
// runs.
const VirtualCameraStatus kRegisteredIdle{VirtualCameraState::NotInstalled, std::string{kRegisteredButNotRunning}};
// Has to equal the text that the fake's create_virtual_camera journals: the friendly name, a
// space, then the source id.
const std::string kCreate = "create Mirelvanta Camera {8C5A4E2B-1F3D-4B7A-9E6C-2D1A0F3B5C7E}";

class WindowsCameraDeviceTest : public ::testing::Test {
 protected:
  // Shared with the device so the journal and logs can still be read after a test destroys the
  // device.
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::unique_ptr<WindowsCameraDevice> device = std::make_unique<WindowsCameraDevice>(platform);
};

TEST_F(WindowsCameraDeviceTest, StatusOfAFreshControllerStartsNoThread) {
  EXPECT_EQ(device->status(), kRegisteredIdle);
  // The same controller must see this change, so status() may not rely on an earlier answer.
  platform->registry[RegistryRoot::LocalMachine] = {};
  EXPECT_EQ(device->status(), kNotInstalled);
  EXPECT_FALSE(device->worker_running());
  // Environment, file and registry reads are not journaled; an empty journal means no COM, Media
  // Foundation, camera or deletion call.
  EXPECT_TRUE(platform->journal().empty());
}

TEST_F(WindowsCameraDeviceTest, InstallCreatesAndStartsOneCameraOnTheNamedWorker) {
  ASSERT_EQ(device->install(), kInstalled);
  EXPECT_TRUE(device->worker_running());
  EXPECT_EQ(platform->worker_thread_name(), platform_thread_name(kWorkerThreadName));
  EXPECT_EQ(platform->journal(),
            (std::vector<std::string>{"initialize_com", "start_media_foundation", kCreate, "start"}));
  // The second install asks nothing of Windows again.
  platform->files.clear();
  // A new check would now fail with the missing-DLL error, so success has to come from the camera
  // already held.
  ASSERT_EQ(device->install(), kInstalled);
  EXPECT_EQ(platform->creations(), 1);
  EXPECT_EQ(device->status(), kInstalled);
}

struct RegistrationCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange;
  std::optional<std::string> install_error;  // nothing: install succeeds
  bool registered;                           // what status() reports before any install
};

class Registrations : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(Registrations, DecideWhetherACameraIsCreated) {
  auto platform = std::make_shared<FakePlatform>();
  GetParam().arrange(*platform);
  WindowsCameraDevice device{platform};
  EXPECT_EQ(device.status(), GetParam().registered ? kRegisteredIdle : kNotInstalled);
  auto result = device.install();
  if (GetParam().install_error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), VirtualCameraError::backend(*GetParam().install_error));
    // The registration is refused before a creation is tried, not by a failed creation, which the
    // fake would count.
    EXPECT_EQ(platform->creations(), 0);
  } else {
    EXPECT_EQ(result, kInstalled);
  }
}

const std::string kReinstall =
    "machine-wide camera registration is missing or points elsewhere; reinstall the MSI";

INSTANTIATE_TEST_SUITE_P(
    Table, Registrations,
    ::testing::Values(
        RegistrationCase{"ExactPath", [](FakePlatform&) {}, std::nullopt, true},
        RegistrationCase{"OtherLetterCase",
                         [](FakePlatform& p) {
                           // Differs from the expected path in letter case alone, which the
                           // comparison ignores.
                           p.registry[RegistryRoot::LocalMachine].server_value =
                               L"c:\\PROGRAM FILES\\mirelvanta camera\\MIRELVANTA_VCAM.DLL";
                         },
                         std::nullopt, true},
        RegistrationCase{"OtherFolder",
                         [](FakePlatform& p) {
                           p.registry[RegistryRoot::LocalMachine].server_value =
                               L"C:\\Program Files\\Other\\mirelvanta_vcam.dll";
                         },
                         kReinstall, false},
        RegistrationCase{"NotNormalised",
                         [](FakePlatform& p) {
                           // Resolving the x\.. part would give the expected path, but the
                           // comparison works on the text as written.
                           p.registry[RegistryRoot::LocalMachine].server_value =
                               L"C:\\Program Files\\x\\..\\Mirelvanta Camera\\mirelvanta_vcam.dll";
                         },
                         kReinstall, false},
        RegistrationCase{"Missing", [](FakePlatform& p) { p.registry[RegistryRoot::LocalMachine] = {}; }, kReinstall,
                         false},
        RegistrationCase{"DllMissing", [](FakePlatform& p) { p.files.clear(); },
                         "camera DLL missing: C:\\Program Files\\Mirelvanta Camera\\mirelvanta_vcam.dll", false},
        RegistrationCase{"NoProgramFiles", [](FakePlatform& p) { p.env.clear(); }, "Program Files location unavailable",
                         false},
        RegistrationCase{"ProgramFilesFallback",
                         [](FakePlatform& p) {
                           p.env = {{L"ProgramFiles", L"D:\\Apps\\"}};
                           p.files = {L"D:\\Apps\\Mirelvanta Camera\\mirelvanta_vcam.dll"};
                           p.registry[RegistryRoot::LocalMachine].server_value =
                               L"D:\\Apps\\Mirelvanta Camera\\mirelvanta_vcam.dll";
                         },
                         std::nullopt, true},
        // Set but empty counts as unset (an empty base would make the DLL path relative).
        RegistrationCase{"EmptyProgramW6432FallsBack",
                         [](FakePlatform& p) {
                           p.env = {{L"ProgramW6432", L""}, {L"ProgramFiles", L"D:\\Apps"}};
                           p.files = {L"D:\\Apps\\Mirelvanta Camera\\mirelvanta_vcam.dll"};
                           p.registry[RegistryRoot::LocalMachine].server_value =
                               L"D:\\Apps\\Mirelvanta Camera\\mirelvanta_vcam.dll";
                         },
                         std::nullopt, true},
        RegistrationCase{"BothEmpty",
                         [](FakePlatform& p) {
                           // The file and registration below match the relative path an empty base
                           // would give, so only rejecting the empty variables leads to the
                           // expected error.
                           p.env = {{L"ProgramW6432", L""}, {L"ProgramFiles", L""}};
                           p.files = {L"Mirelvanta Camera\\mirelvanta_vcam.dll"};
                           p.registry[RegistryRoot::LocalMachine].server_value =
                               L"Mirelvanta Camera\\mirelvanta_vcam.dll";
                         },
                         "Program Files location unavailable", false}),
    [](const auto& param_info) { return std::string{param_info.param.name}; });

TEST_F(WindowsCameraDeviceTest, LegacyPerUserRegistrationIsDeletedBeforeTheCameraIsCreated) {
  platform->registry[RegistryRoot::CurrentUser] = {L"C:\\Users\\me\\old\\mirelvanta_vcam.dll", true};
  ASSERT_EQ(device->install(), kInstalled);
  // One copy serves both searches: journal() returns a new vector per call, and iterators of
  // different vectors cannot be compared.
  const auto journal = platform->journal();
  const auto deleted = std::find(journal.begin(), journal.end(), "delete_key_tree HKCU " + narrow(class_key()));
  const auto created = std::find(journal.begin(), journal.end(), kCreate);
  ASSERT_NE(deleted, journal.end());
  EXPECT_LT(deleted, created);
  EXPECT_EQ(platform->logs(), (std::vector<std::string>{
                                  "INFO Removing legacy per-user camera registration: C:\\Users\\me\\old\\mirelvanta_vcam.dll"}));
}

TEST_F(WindowsCameraDeviceTest, ClassKeyWithoutServerValueIsLeftAlone) {
  // The server value, not the bare class key, is what marks a legacy registration.
  platform->registry[RegistryRoot::CurrentUser] = {std::nullopt, true};
  ASSERT_EQ(device->install(), kInstalled);
  EXPECT_EQ(platform->count("delete_key_tree HKCU " + narrow(class_key())), 0);
}

TEST_F(WindowsCameraDeviceTest, LegacyDeletionResults) {
  // Codes 2 and 3 mean that the file or path was not found, so the key is already gone and
  // uninstall succeeds. The other codes are reported as 0x80070000 plus the code: 1018 is 0x3fa,
  // giving 0x800703fa, with no text because the fake describes code 5 alone.
  const std::pair<std::uint32_t, std::optional<std::string>> cases[] = {
      {2, std::nullopt},
      {3, std::nullopt},
      {5, "remove legacy camera registration: Access is denied (0x80070005)"},
      {1018, "remove legacy camera registration: 0x800703fa"}};
  for (const auto& [code, error] : cases) {
    auto fake = std::make_shared<FakePlatform>();
    fake->registry[RegistryRoot::CurrentUser] = {L"C:\\old.dll", true};
    fake->delete_result = code;
    WindowsCameraDevice controller{fake};
    auto result = controller.uninstall();  // before any install: on the caller's thread
    EXPECT_FALSE(controller.worker_running());
    if (error) {
      ASSERT_FALSE(result.has_value()) << code;
      // Even access denied is a backend error here, unlike the camera calls, where 0x80070005
      // becomes permission_denied.
      EXPECT_EQ(result.error(), VirtualCameraError::backend(*error));
    } else {
      EXPECT_EQ(result, kNotInstalled) << code;
    }
  }
}

TEST_F(WindowsCameraDeviceTest, UninstallBeforeInstallStartsNoThread) {
  platform->registry[RegistryRoot::CurrentUser] = {L"C:\\old.dll", true};
  EXPECT_EQ(device->uninstall(), kNotInstalled);
  EXPECT_FALSE(device->worker_running());
  EXPECT_EQ(platform->count("initialize_com"), 0);
  EXPECT_FALSE(platform->registry[RegistryRoot::CurrentUser].class_key);
}

TEST_F(WindowsCameraDeviceTest, UninstallAfterInstallRemovesThenShutsDown) {
  ASSERT_EQ(device->install(), kInstalled);
  EXPECT_EQ(device->uninstall(), kNotInstalled);
  const auto journal = platform->journal();
  // With release as the last entry, Media Foundation and COM stay up: the worker outlives the
  // camera.
  EXPECT_EQ(std::vector<std::string>(journal.end() - 3, journal.end()),
            (std::vector<std::string>{"remove", "shutdown", "release"}));
  EXPECT_EQ(device->status(), kRegisteredIdle);
}

TEST_F(WindowsCameraDeviceTest, FailedRemoveKeepsTheCamera) {
  ASSERT_EQ(device->install(), kInstalled);
  // The first attempt stops at remove. The second gets past it and stops at shutdown. Both leave
  // the camera held, so the third can finish the job.
  platform->remove_result = Failure{static_cast<std::int32_t>(0x80004005), "Unspecified error"};
  auto result = device->uninstall();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VirtualCameraError::backend("remove virtual camera: Unspecified error (0x80004005)"));
  EXPECT_EQ(device->status(), kInstalled);
  platform->remove_result.reset();
  platform->shutdown_result = Failure{kAccessDenied, "Access is denied"};
  result = device->uninstall();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            VirtualCameraError::permission_denied("shutdown virtual camera: Access is denied (0x80070005)"));
  EXPECT_EQ(device->status(), kInstalled);
  platform->shutdown_result.reset();
  EXPECT_EQ(device->uninstall(), kNotInstalled);
}

TEST_F(WindowsCameraDeviceTest, CameraFailures) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    VirtualCameraError error;
    std::vector<std::string> tail;  // the last journal entries
  };
  // A refused creation, or one that succeeds without a camera, leaves nothing to undo, so create
  // is the last entry. A failed start happens with a camera in hand, which is shut down and
  // released without remove.
  const Case cases[] = {
      {"create denied", [](FakePlatform& p) { p.create_result = Failure{kAccessDenied, "Access is denied"}; },
       VirtualCameraError::permission_denied("create virtual camera: Access is denied (0x80070005)"), {kCreate}},
      {"create without camera", [](FakePlatform& p) { p.create_without_camera = true; },
       VirtualCameraError::backend("create virtual camera: 0x80004003"), {kCreate}},
      {"start fails",
       [](FakePlatform& p) { p.start_result = Failure{static_cast<std::int32_t>(0x80070020), "In use"}; },
       VirtualCameraError::backend("start virtual camera: In use (0x80070020)"),
       {kCreate, "start", "shutdown", "release"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakePlatform>();
    c.arrange(*fake);
    WindowsCameraDevice controller{fake};
    auto result = controller.install();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    const auto journal = fake->journal();
    // The cast keeps the subtraction signed. For the failed start the journal has six entries and
    // the tail four, so the comparison begins at index 2, the create entry.
    EXPECT_EQ(std::vector<std::string>(journal.end() - static_cast<long>(c.tail.size()), journal.end()), c.tail);
    EXPECT_EQ(controller.status(), kRegisteredIdle);  // no camera held
  }
}

TEST_F(WindowsCameraDeviceTest, WorkerStartFailuresLeaveNoWorkerAndTheNextInstallTriesAgain) {
  platform->com_result = Failure{static_cast<std::int32_t>(0x80010106), "Cannot change thread mode"};
  auto result = device->install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VirtualCameraError::backend("initialize COM: Cannot change thread mode (0x80010106)"));
  // With the failed worker gone, the next install begins a new one and calls initialize_com again.
  EXPECT_FALSE(device->worker_running());

  platform->com_result.reset();
  platform->mf_result = Failure{kAccessDenied, ""};
  result = device->install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VirtualCameraError::permission_denied("initialize Media Foundation: 0x80070005"));
  // Two attempts, one call: the first did not get COM initialized and so owes no uninitialize, the
  // second did before Media Foundation failed.
  EXPECT_EQ(platform->count("uninitialize_com"), 1);

  platform->mf_result.reset();
  EXPECT_EQ(device->install(), kInstalled);
}

TEST_F(WindowsCameraDeviceTest, WorkerThatDiesBeforeItsHandshake) {
  // Thrown before the worker could report a result, so install has a general message to give and
  // the exception's text does not appear.
  platform->throw_in_com = true;
  auto result = device->install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VirtualCameraError::backend("camera worker initialization failed"));
  EXPECT_FALSE(device->worker_running());
}

TEST_F(WindowsCameraDeviceTest, WorkerWhoseMediaFoundationStartThrowsStillUninitializesCom) {
  platform->throw_in_mf = true;
  auto result = device->install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VirtualCameraError::backend("camera worker initialization failed"));
  // COM had started and has to be balanced; Media Foundation had not, so its shutdown must not
  // appear.
  EXPECT_EQ(platform->journal(),
            (std::vector<std::string>{"initialize_com", "start_media_foundation", "uninitialize_com"}));

  platform->throw_in_mf = false;
  EXPECT_EQ(device->install(), kInstalled);
}

TEST_F(WindowsCameraDeviceTest, WorkerThatEndsUnexpectedlyAnswersDisconnectedThenStopped) {
  // Start-up has already succeeded here, so the exception ends a worker with a request in
  // progress.
  platform->throw_in_create = true;
  auto result = device->install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VirtualCameraError::backend("camera worker disconnected"));
  // Unlike a failed start-up, this is not retried with a new worker: the ended one still answers
  // for this call, and status() turns into Error.
  result = device->install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VirtualCameraError::backend("camera worker stopped"));
  EXPECT_EQ(device->status(), (VirtualCameraStatus{VirtualCameraState::Error, "Backend(\"camera worker stopped\")"}));
}

TEST_F(WindowsCameraDeviceTest, DestroyingTheControllerShutsTheCameraDownFirst) {
  ASSERT_EQ(device->install(), kInstalled);
  // A destructor cannot return this failure, so it is logged as a warning and the teardown goes
  // on.
  platform->shutdown_result = Failure{static_cast<std::int32_t>(0x80004005), "Unspecified error"};
  device.reset();
  const auto journal = platform->journal();
  // Read right after reset(), so destruction has to wait until the worker has finished these
  // calls. The camera goes first because it depends on Media Foundation, which is shut down before
  // COM.
  EXPECT_EQ(std::vector<std::string>(journal.end() - 4, journal.end()),
            (std::vector<std::string>{"shutdown", "release", "shutdown_media_foundation", "uninitialize_com"}));
  EXPECT_EQ(platform->logs(), (std::vector<std::string>{"WARN Camera shutdown failed: Unspecified error (0x80004005)"}));
}

TEST(WindowsCameraErrors, TextsAndKinds) {
  EXPECT_EQ(system_error_text(Failure{kAccessDenied, "Access is denied"}), "Access is denied (0x80070005)");
  EXPECT_EQ(system_error_text(Failure{static_cast<std::int32_t>(0xC00D36B4), ""}), "0xc00d36b4");
  EXPECT_EQ(windows_error("x", Failure{kAccessDenied, ""}).kind, VirtualCameraError::Kind::PermissionDenied);
  // Shares 0x8007 with access denied, so the kind depends on the full code.
  EXPECT_EQ(windows_error("x", Failure{static_cast<std::int32_t>(0x80070004), ""}).kind,
            VirtualCameraError::Kind::Backend);
  EXPECT_TRUE(same_path_text(L"C:\\A\\b.DLL", L"c:\\a\\B.dll"));
  EXPECT_FALSE(same_path_text(L"C:\\A\\b.dll", L"C:\\A\\b.dll "));
  EXPECT_FALSE(same_path_text(L"C:\\Ä", L"C:\\ä"));  // only ASCII letters fold
  // The é, U+00E9, becomes the two UTF-8 bytes C3 A9.
  EXPECT_EQ(narrow(L"C:\\Café\\x"), "C:\\Caf\xC3\xA9\\x");
}

}  // namespace
}  // namespace mirelvanta::windows_camera::testing
