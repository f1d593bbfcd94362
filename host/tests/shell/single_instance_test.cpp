/*
 * Exercises the claim that decides which launch of the app keeps running: the first claim on a
 * directory and id yields a PrimaryInstance, and later ones pass their arguments to it and yield
 * HandedOver. The tests claim twice in one process, from a forked child, and from six children at
 * once. Arguments arrive on a listener thread, so Received collects them under a mutex and the
 * tests wait on it before they look. The last test covers how the directory is chosen from the
 * environment.
 */
#include "shell/single_instance_fallback.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "common/thread_name.hpp"

namespace mirelvanta::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the primary received, waited for with a guard time-out.
class Received {
 public:
  // The returned function keeps a pointer to this object, so a Received has to outlive the primary
  // that calls it. The tests declare it before the claim, which makes it the later one to be
  // destroyed.
  HandoverFn handler() {
    return [this](std::vector<std::string> args) {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(args));
      thread_names_.push_back(current_thread_name());
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate also covers a batch that arrived before the wait began. A lost handover gives
    // false after ten seconds instead of a hanging test.
    return changed_.wait_for(lock, 10s, [&] { return batches_.size() >= count; });
  }
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<std::string> thread_names() {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::string> thread_names_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
    // holds the real path.
    char pattern[] = "/tmp/single-instance-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsToThePrimary) {
  Received received;
  auto first = claim_single_instance(dir_, "com.example.app", {"app"}, received.handler());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*first));

  std::vector<std::string> args{"app", "com.example.app://auth?code=1", "ünïcode \"quoted\""};
  auto second = claim_single_instance(dir_, "com.example.app", args, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.batches()[0], args);
  // The handler has to run on the listener thread, not on the thread that made the claim.
  EXPECT_EQ(received.thread_names()[0], platform_thread_name(kInstanceListenerThreadName));
  EXPECT_EQ(fs::status(dir_ / "com.example.app.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SingleInstanceTest, AnotherProcessHandsOverAndTheLockDiesWithThePrimary) {
  Received received;
  {
    auto first = claim_single_instance(dir_, "com.example.app", {"app"}, received.handler());
    ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*first));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto claim = claim_single_instance(dir_, "com.example.app", {"app", "from-child"}, {});
      // _Exit skips destructors and the test framework's own shutdown. The child holds copies of
      // the parent's objects, and unwinding normally would run their cleanup and TearDown on the
      // directory the parent still uses. Only the exit code reaches the parent.
      std::_Exit(claim && std::holds_alternative<HandedOver>(*claim) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.batches()[0].back(), "from-child");
  }
  // The primary is gone: the next launch becomes the primary, whatever its socket file left behind.
  std::ofstream(dir_ / "com.example.app.sock") << "stale";
  auto next = claim_single_instance(dir_, "com.example.app", {"app"}, {});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*next));
}

TEST_F(SingleInstanceTest, ManyLaunchesAtOnceLeaveOnePrimary) {
  Received received;
  constexpr int kLaunches = 6;
  std::vector<pid_t> children;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  for (int i = 0; i < kLaunches; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[1]);
      // No byte is ever written: read blocks until the last write end is closed and then reports
      // end of file. A child that kept its own copy of the write end open would hold up itself and
      // the others.
      char go;
      (void)::read(pipe_fds[0], &go, 1);  // all start together
      Received own;
      auto claim = claim_single_instance(dir_, "com.example.app", {"launch", std::to_string(i)}, own.handler());
      // The exit code tells the parent the outcome: 0 handed over, 2 primary that heard all the
      // others, 3 claim failed, 4 primary that timed out.
      if (!claim) std::_Exit(3);
      if (std::holds_alternative<HandedOver>(*claim)) std::_Exit(0);
      // The primary stays until it heard every other launch.
      std::_Exit(own.wait_for(kLaunches - 1) ? 2 : 4);
    }
    children.push_back(child);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  int primaries = 0;
  int handed = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) ++primaries;
    if (WEXITSTATUS(status) == 0) ++handed;
  }
  // Six launches must give one exit code 2 and five exit codes 0; a 3 or 4 leaves one of the two
  // counts short.
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(handed, kLaunches - 1);
}

TEST_F(SingleInstanceTest, PrivateDirectoryFallsBackToTemp) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because setenv may invalidate the text that getenv points to.
  std::string restore = saved != nullptr ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  auto runtime = fallback_instance_dir("com.example.app");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(*runtime, dir_);

  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  // A relative runtime directory is not taken, so a directory under the temporary path is made.
  // The process id keeps parallel runs apart.
  auto fallback = fallback_instance_dir("com.example.test-" + std::to_string(::getpid()));
  ASSERT_TRUE(fallback) << fallback.error();
  struct stat info{};
  ASSERT_EQ(::stat(fallback->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  fs::remove_all(*fallback);

  // A directory others may write is refused.
  auto shared = fs::temp_directory_path() / ("com.example.shared-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(::getuid()));
  ::unsetenv("XDG_RUNTIME_DIR");
  // Created before the call under the name the fallback arrives at, id plus user id. The chmod is
  // separate because the umask would strip bits from the mode at creation.
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  EXPECT_FALSE(fallback_instance_dir("com.example.shared-" + std::to_string(::getpid())));
  fs::remove_all(shared);
  // If the variable was not set at the start, the unsetenv above has already restored that.
  if (saved != nullptr) ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

}  // namespace
}  // namespace mirelvanta::shell
