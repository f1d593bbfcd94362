/*
 * Starts, awaits and kills child processes, with one implementation for Windows and one for POSIX
 * behind the same class. spawn stores the process handle or pid in native_; wait_for or kill later
 * fills exit_code_, which marks the child as finished and keeps later calls from asking the system
 * about it again. run_program chains these steps: it spawns with both outputs sent to files in a
 * temporary directory, waits, and reads the files back before that directory is removed.
 */
#include "child_process.hpp"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ring_files.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace mirelvanta::ring_testing {

// Leaves `other` with native_ at -1, so its destructor neither kills nor closes the process that
// now belongs to this object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : native_(std::exchange(other.native_, -1)), exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Assigning over a child that has not been waited for ends it first, since its handle or pid
    // is overwritten next. The self-assignment check above keeps `c = std::move(c)` from killing
    // its own child.
    if (native_ != -1 && !exit_code_) kill();
    native_ = std::exchange(other.native_, -1);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // On POSIX this also reaps a child that has ended but was never waited for, so no zombie is left
  // behind.
  if (native_ != -1 && !exit_code_) kill();
#ifdef _WIN32
  if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
#endif
}

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  // The first call only measures. Because the length is passed explicitly, the result counts no
  // terminating null; empty text returns earlier because the API rejects a zero length.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// Quoted so that the child's CommandLineToArgvW / CRT parsing gives back exactly `argument`.
void append_quoted(std::wstring& command_line, const std::wstring& argument) {
  if (!command_line.empty()) command_line += L' ';
  // An empty argument must still be written as "" or the child would not see it at all. Text
  // without blanks or quotes goes in unchanged, backslashes included.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    command_line += argument;
    return;
  }
  command_line += L'"';
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      // Backslashes are special only in front of a quote. A run at the end meets the closing quote
      // added below, so it is doubled: `a b\` becomes `"a b\\"`.
      command_line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Doubles the run and adds one more backslash to escape the quote itself: `a"b` becomes
      // `"a\"b"`, and `a\"b` becomes `"a\\\"b"`.
      command_line.append(backslashes * 2 + 1, L'\\');
    } else {
      command_line.append(backslashes, L'\\');
    }
    command_line += *it;
  }
  command_line += L'"';
}

HANDLE inheritable_output(const std::filesystem::path& path) {
  // The TRUE makes the handle inheritable; without it the child could not write through it.
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path.string());
  return handle;
}

}  // namespace

ChildProcess ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 const SpawnOptions& options) {
  std::wstring command_line;
  append_quoted(command_line, program.wstring());
  for (const auto& argument : arguments) append_quoted(command_line, widen(argument));

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  HANDLE out = nullptr, err = nullptr;
  const bool redirect = options.stdout_file || options.stderr_file;
  if (redirect) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    // STARTF_USESTDHANDLES replaces all three standard handles at once, so those not redirected
    // are filled with the parent's own.
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    out = options.stdout_file ? inheritable_output(*options.stdout_file) : nullptr;
    err = options.stderr_file ? inheritable_output(*options.stderr_file) : nullptr;
    startup.hStdOutput = out ? out : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = err ? err : GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION info{};
  const BOOL created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, redirect ? TRUE : FALSE,
                                      0, nullptr, nullptr, &startup, &info);
  // Read before the CloseHandle calls, which could overwrite the error code.
  const DWORD error = GetLastError();
  if (out) CloseHandle(out);
  if (err) CloseHandle(err);
  if (!created) throw std::runtime_error("cannot start " + program.string() + ": error " + std::to_string(error));
  CloseHandle(info.hThread);
  ChildProcess child;
  child.native_ = reinterpret_cast<std::intptr_t>(info.hProcess);
  return child;
}

void ChildProcess::kill() {
  if (native_ == -1 || exit_code_) return;
  HANDLE process = reinterpret_cast<HANDLE>(native_);
  // 137 is 128 + 9, the same code that the POSIX branch reports for a child ended by SIGKILL.
  TerminateProcess(process, 137);
  // TerminateProcess only requests the end. Without this wait the exit code could still read as
  // STILL_ACTIVE.
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  exit_code_ = static_cast<int>(code);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  HANDLE process = reinterpret_cast<HANDLE>(native_);
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

#else

namespace {
// A normal exit keeps its code, so exit(3) gives 3; a death by signal gives 128 plus the signal
// number, so SIGSEGV (11) gives 139.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
}  // namespace

ChildProcess ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 const SpawnOptions& options) {
  // Owns the strings that argv points into, so it must not change once the pointers are taken. The
  // program path comes first as argv[0], and posix_spawn needs the closing null pointer.
  std::vector<std::string> storage{program.string()};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdout_file) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (options.stderr_file) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  // posix_spawn returns the error number itself. The path is used as given, with no search through
  // PATH.
  const int error = posix_spawn(&pid, storage[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + program.string() + ": error " + std::to_string(error));
  ChildProcess child;
  child.native_ = pid;
  return child;
}

void ChildProcess::kill() {
  if (native_ == -1 || exit_code_) return;
  ::kill(static_cast<pid_t>(native_), SIGKILL);
  int status = 0;
  // Retries when a signal interrupts the wait, so that the child is reaped and `status` is filled
  // in.
  while (::waitpid(static_cast<pid_t>(native_), &status, 0) < 0 && errno == EINTR) {
  }
  exit_code_ = exit_code_of(status);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  // Once reaped, the pid may be reused by the system, so the stored code is the only valid answer.
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(native_), &status, WNOHANG);
    if (done == static_cast<pid_t>(native_)) {
      exit_code_ = exit_code_of(status);
      return exit_code_;
    }
    // Checked after the poll, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling a child's end; no other signal here
  }
}

#endif

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // Files rather than pipes, so a child with much output cannot block on a full pipe while nobody
  // reads. Declared before `child`, the directory is destroyed after it.
  TempDir outputs;
  const auto out_file = outputs / "stdout.txt";
  const auto err_file = outputs / "stderr.txt";
  auto child = ChildProcess::spawn(program, arguments, SpawnOptions{out_file, err_file});
  const auto code = child.wait_for(std::chrono::minutes(1));
  if (!code) {
    child.kill();
    throw std::runtime_error(program.string() + " did not finish within a minute");
  }
  auto text = [](const std::filesystem::path& path) {
    const auto bytes = read_file(path);
    std::string result;
    for (auto byte : bytes) {
      // Drops each carriage return, not only those before a line feed: "a\r\nb" becomes "a\nb".
      if (byte != '\r') result += static_cast<char>(byte);
    }
    return result;
  };
  return RunResult{*code, text(out_file), text(err_file)};
}

}  // namespace mirelvanta::ring_testing
