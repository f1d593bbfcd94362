/*
 * Replaces and reads whole files through POSIX calls, turning errno into text where a call fails.
 * write_atomically gets the sibling's name from temp_path_for, has write_whole_file fill and flush
 * it, then renames it. The sibling's name is fixed, so writes to one target, or to targets that
 * differ only in extension, must not overlap.
 */
#include "storage/host_files.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirelvanta::storage {

namespace {

std::atomic<BeforeRenameHook> g_before_rename{nullptr};

std::string errno_text(int error) { return std::system_category().message(error); }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    // Bounds for the first continuation byte alone; later ones use 80 to BF. E0 80 80 is overlong
    // and fails because 80 is below A0; ED A0 80 is a surrogate and fails because A0 is above 9F.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end: a two-byte lead in last place has n - i = 1 and extra
    // = 1.
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from what was accepted.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close can overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // On the disk before the rename, so that a power cut cannot leave an empty file under the name.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(errno_text(error));
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

std::expected<void, WriteFailure> write_atomically(const std::filesystem::path& target, std::string_view text) {
  const auto temp = temp_path_for(target);
  if (auto written = write_whole_file(temp, text); !written) {
    return std::unexpected(WriteFailure{WriteFailure::Step::WriteTemp, std::move(written.error()), std::nullopt});
  }
  // Loaded once, so the null test and the call use the same pointer.
  if (const auto hook = g_before_rename.load()) hook(temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // The rename's error is turned into text before unlink can change errno.
    WriteFailure failure{WriteFailure::Step::Rename, errno_text(errno), std::nullopt};
    if (::unlink(temp.c_str()) != 0) failure.cleanup_error = errno_text(errno);
    return std::unexpected(std::move(failure));
  }
  return {};
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(errno_text(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, because a character may straddle two reads.
  if (!is_utf8(text)) return std::unexpected(std::string{"stream did not contain valid UTF-8"});
  return text;
}

// stat needs no read permission on the file itself, so true does not promise that read_text_file
// can open it.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

void set_before_rename_hook_for_testing(BeforeRenameHook hook) { g_before_rename.store(hook); }

}  // namespace mirelvanta::storage
