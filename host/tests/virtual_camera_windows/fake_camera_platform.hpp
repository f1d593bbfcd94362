/*
 * Stands in for Windows behind WindowsCameraDevice: a test sets the public fields, runs the
 * controller, then reads back what its calls left. Lifecycle calls on COM, Media Foundation, the
 * camera and registry deletion enter the journal before they fail or succeed, so a failed call
 * still shows its place in the order. Cameras it hands out write to the same journal. One mutex
 * guards the journal, logs, creation count and thread name, because calls can come from the
 * controller's worker as well as the test's thread.
 */
#pragma once

// A CameraPlatform in memory: environment, files and registry values set by the test, a camera whose
// calls can be made to fail, and a journal of every Windows operation in the order it happened.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_name.hpp"
#include "virtual_camera/windows/windows_camera_device.hpp"

namespace mirelvanta::windows_camera::testing {

inline constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0x80070005);

struct FakeRegistry {
  std::optional<std::wstring> server_value;  // a usable REG_SZ default value of InprocServer32
  // Lets a test hold a class key that has no server path; lookups read server_value alone, and a
  // successful deletion clears both.
  bool class_key = false;
};

class FakePlatform final : public CameraPlatform {
 public:
  // --- what the test arranges ---
  std::map<std::wstring, std::wstring> env{{L"ProgramW6432", L"C:\\Program Files"}};
  // Matched by exact text, so letter case counts here although Windows file names ignore it.
  std::set<std::wstring> files{L"C:\\Program Files\\Mirelvanta Camera\\mirelvanta_vcam.dll"};
  // Agrees with env and files above, so install succeeds unless a test changes something.
  std::map<RegistryRoot, FakeRegistry> registry{
      {RegistryRoot::LocalMachine, {L"C:\\Program Files\\Mirelvanta Camera\\mirelvanta_vcam.dll", true}}};
  // Empty means success; a Failure is handed back unchanged at the next call, so a test can switch
  // results between calls.
  CallResult com_result, mf_result, create_result, start_result, remove_result, shutdown_result;
  bool create_without_camera = false;
  bool throw_in_create = false;
  bool throw_in_com = false;
  bool throw_in_mf = false;
  std::uint32_t delete_result = 0;

  // --- what the test observes ---
  std::vector<std::string> journal() {
    std::lock_guard lock{mutex_};
    return journal_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock{mutex_};
    return logs_;
  }
  int creations() {
    std::lock_guard lock{mutex_};
    return creations_;
  }
  std::string worker_thread_name() {
    std::lock_guard lock{mutex_};
    return worker_thread_name_;
  }
  bool ran_on_worker(const std::string& entry) { return count(entry) > 0; }
  int count(const std::string& entry) {
    std::lock_guard lock{mutex_};
    return static_cast<int>(std::count(journal_.begin(), journal_.end(), entry));
  }

  CallResult initialize_com() override {
    note("initialize_com");
    {
      // Locked after note() has returned: note() takes the same mutex, which is not recursive.
      std::lock_guard lock{mutex_};
      worker_thread_name_ = current_thread_name();
    }
    if (throw_in_com) throw std::runtime_error("worker died");
    return com_result;
  }
  void uninitialize_com() override { note("uninitialize_com"); }
  CallResult start_media_foundation() override {
    note("start_media_foundation");
    if (throw_in_mf) throw std::runtime_error("Media Foundation start-up threw");
    return mf_result;
  }
  void shutdown_media_foundation() override { note("shutdown_media_foundation"); }
  CallResult create_virtual_camera(const std::wstring& friendly_name, const std::wstring& source_id,
                                   std::unique_ptr<Camera>& camera) override {
    note("create " + narrow(friendly_name) + " " + narrow(source_id));
    if (throw_in_create) throw std::runtime_error("request failed");
    {
      // A throwing creation is journaled but not counted, while one that returns create_result as
      // a failure is counted.
      std::lock_guard lock{mutex_};
      ++creations_;
    }
    if (create_result) return create_result;
    if (!create_without_camera) camera = std::make_unique<FakeCamera>(*this);
    return std::nullopt;
  }
  std::optional<std::wstring> environment(const std::wstring& name) override {
    auto found = env.find(name);
    return found == env.end() ? std::nullopt : std::optional<std::wstring>{found->second};
  }
  bool file_exists(const std::wstring& path) override { return files.contains(path); }
  std::optional<std::wstring> read_server_registration(RegistryRoot root, const std::wstring& key) override {
    if (key != server_key()) return std::nullopt;
    std::lock_guard lock{mutex_};
    // operator[] adds an empty entry for a root the test left out, so even this read can change
    // the map.
    return registry[root].server_value;
  }
  std::uint32_t delete_key_tree(RegistryRoot root, const std::wstring& key) override {
    note(std::string{"delete_key_tree "} + (root == RegistryRoot::CurrentUser ? "HKCU " : "HKLM ") + narrow(key));
    std::lock_guard lock{mutex_};
    // Deleting another key, or a nonzero delete_result, leaves the registration as it was.
    if (delete_result == 0 && key == class_key()) registry[root] = {};
    return delete_result;
  }
  std::string win32_error_text(std::uint32_t code) override { return code == 5 ? "Access is denied" : ""; }
  void log(log::Level level, std::string_view message) override {
    std::lock_guard lock{mutex_};
    logs_.push_back(std::string{log::level_name(level)} + " " + std::string{message});
  }

 private:
  class FakeCamera final : public Camera {
   public:
    explicit FakeCamera(FakePlatform& platform) : platform_(platform) {}
    CallResult start() override {
      platform_.note("start");
      return platform_.start_result;
    }
    CallResult remove() override {
      platform_.note("remove");
      return platform_.remove_result;
    }
    CallResult shutdown() override {
      platform_.note("shutdown");
      return platform_.shutdown_result;
    }
    // Marks when the owner drops the camera, which lets tests check that shutdown came first.
    ~FakeCamera() override { platform_.note("release"); }

   private:
    FakePlatform& platform_;
  };

  // Must be called without mutex_ held.
  void note(std::string entry) {
    std::lock_guard lock{mutex_};
    journal_.push_back(std::move(entry));
  }

  std::mutex mutex_;
  std::vector<std::string> journal_;
  std::vector<std::string> logs_;
  int creations_ = 0;
  std::string worker_thread_name_;
};

}  // namespace mirelvanta::windows_camera::testing
