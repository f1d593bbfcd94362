/*
 * Lets one launch per user and session act as the primary and has later launches pass it their
 * arguments. claim_instance decides by whether a named mutex already exists: the launch that
 * creates it starts a thread in listen_loop, and one that finds it connects to the pipe through
 * hand_over. Each connection carries one message with the arguments and one "ok" back. The
 * hand-over callback runs on the listener thread, and destroying the PrimaryInstance ends that
 * thread.
 */
#include "shell/win32/win32_instance.hpp"

#include <sddl.h>

#include <chrono>
#include <optional>

#include "common/thread_name.hpp"
#include "common/windows_text.hpp"
#include "shell/links.hpp"

namespace mirelvanta::shell::win32 {

namespace {

// 1048576 bytes. read_message checks it after each chunk, so a message of exactly this size still
// passes.
constexpr DWORD kMaxMessageBytes = 1 << 20;
// How long a second launch keeps trying while the primary is still starting to serve its pipe.
constexpr auto kConnectPatience = std::chrono::seconds(10);
constexpr DWORD kPipeTimeoutMs = 5000;

std::string last_error(const char* what) { return std::string(what) + ": " + windows::system_message(GetLastError()); }

// The SID of a process's user as text ("S-1-5-21-..."); nullopt when it cannot be read.
std::optional<std::wstring> process_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  // This first call only asks for the size and is expected to fail; a size left at 0 means there
  // is nothing to read.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::optional<std::wstring> sid;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      sid = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return sid;
}

std::optional<std::wstring> process_user_sid(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  auto sid = process_user_sid(process);
  CloseHandle(process);
  return sid;
}

// On a message pipe one write is one message, so a partial write counts as failure.
bool write_message(HANDLE pipe, const std::string& text) {
  DWORD written = 0;
  return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

std::optional<std::string> read_message(HANDLE pipe) {
  std::string text;
  char chunk[4096];
  while (true) {
    DWORD n = 0;
    // In message mode a read fails with ERROR_MORE_DATA while part of the message remains: 10000
    // bytes arrive as 4096 and 4096 with that error, then 1808 with success.
    BOOL ok = ReadFile(pipe, chunk, sizeof chunk, &n, nullptr);
    if (n > 0) text.append(chunk, n);
    if (text.size() > kMaxMessageBytes) return std::nullopt;
    if (ok) return text;  // the whole message
    if (GetLastError() != ERROR_MORE_DATA) return std::nullopt;
  }
}

std::expected<HandedOver, std::string> hand_over(const std::wstring& pipe_name, const std::wstring& user,
                                                 const std::vector<std::string>& args) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  while (true) {
    // The identification level lets the server learn who the client is but not act in its name.
    HANDLE pipe = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      // The arguments may carry a sign-in link: they go only to a server of this same user.
      ULONG server = 0;
      // An unreadable SID is nullopt, which never equals `user`, so it counts as another user's.
      bool same_user = GetNamedPipeServerProcessId(pipe, &server) && process_user_sid(server) == user;
      // A client's end opens in byte mode; read_message depends on message mode to find the end of
      // the answer.
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
      bool sent = same_user && write_message(pipe, handover_text(args));
      auto answer = sent ? read_message(pipe) : std::nullopt;
      CloseHandle(pipe);
      if (!same_user) return std::unexpected("the instance pipe belongs to another user");
      if (answer == "ok") return HandedOver{};
      return std::unexpected("the running instance did not take the arguments");
    }
    DWORD error = GetLastError();
    // Checked after an attempt, so at least one is always made.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("connect to the running instance: " + windows::system_message(error));
    }
    // The primary owns the mutex but serves no pipe yet, or every instance of it is busy.
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(pipe_name.c_str(), 200);
    } else {
      // WaitNamedPipeW returns at once when no pipe exists, so a sleep is what keeps this loop
      // from spinning.
      Sleep(50);
    }
  }
}

}  // namespace

std::expected<InstanceClaim, std::string> claim_instance(std::string_view app_id, const std::vector<std::string>& args,
                                                         HandoverFn on_handover) {
  auto user = process_user_sid(GetCurrentProcess());
  if (!user) return std::unexpected(last_error("read this process's user"));
  const std::wstring base = windows::widen(app_id) + L"." + *user;
  auto primary = std::unique_ptr<PrimaryInstance>(new PrimaryInstance());
  primary->pipe_name_ = L"\\\\.\\pipe\\" + base;
  // Only this user (and the system) may open the pipe; nobody may create an instance of it beside ours.
  primary->security_descriptor_ = L"D:P(A;;GA;;;" + *user + L")(A;;GA;;;SY)";

  // Nobody takes ownership of the mutex; only its existence counts. Windows removes it with its
  // last handle, even after a crash.
  primary->mutex_ = CreateMutexW(nullptr, FALSE, (L"Local\\" + base).c_str());
  if (primary->mutex_ == nullptr) return std::unexpected(last_error("create the instance mutex"));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // Closed before handing over, so that this launch does not keep the name alive once the
    // primary exits.
    CloseHandle(primary->mutex_);
    primary->mutex_ = nullptr;
    auto handed = hand_over(primary->pipe_name_, *user, args);
    if (!handed) return std::unexpected(handed.error());
    return InstanceClaim{HandedOver{}};
  }
  primary->on_handover_ = std::move(on_handover);
  // The thread holds a plain pointer, which stays valid because the destructor joins it. The
  // callback is set first, as the loop reads it.
  primary->listener_ = std::thread([self = primary.get()] { self->listen_loop(); });
  return InstanceClaim{std::move(primary)};
}

PrimaryInstance::~PrimaryInstance() {
  // Must be set before the wake-up below, or the listener would go back to waiting and the join
  // would hang.
  stopping_ = true;
  if (listener_.joinable()) {
    // Wakes the listener's wait for a client with a client of its own.
    HANDLE wake = CreateFileW(pipe_name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
    listener_.join();
  }
  if (mutex_ != nullptr) CloseHandle(mutex_);
}

void PrimaryInstance::listen_loop() {
  set_current_thread_name("single-instance");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(security_descriptor_.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  bool first = true;
  while (!stopping_) {
    // The flag makes creation fail if the name is already in use. It applies only to the first
    // round.
    DWORD flags = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE pipe = CreateNamedPipeW(pipe_name_.c_str(), flags,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   4096, 4096, kPipeTimeoutMs, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) break;  // another owner took the name: no hand-over, but no harm
    first = false;
    // A client may connect between the creation of the pipe and this call; ERROR_PIPE_CONNECTED
    // reports that and counts as success.
    bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (connected && !stopping_) {
      auto text = read_message(pipe);
      auto args = text ? parse_handover(*text) : std::nullopt;
      if (args) write_message(pipe, "ok");
      // Waits until the client has read the answer, because disconnecting discards unread data.
      FlushFileBuffers(pipe);
      // Runs after the answer, so the other launch does not wait for it, but the next client is
      // served only once it returns.
      if (args && on_handover_) on_handover_(std::move(*args));
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }
  LocalFree(descriptor);
}

}  // namespace mirelvanta::shell::win32
