/*
 * Builds an atomic file replacement and a checked text read on top of the platform calls. A write
 * fills the sibling temporary file first and reaches the target only through the rename, and a
 * failure carries the step it happened in. A read hands out the bytes only after they pass the
 * UTF-8 check. The test hook is the only state shared between calls.
 */
#include "storage/host_files.hpp"

#include <atomic>

#include "storage/platform_files.hpp"

namespace mirelvanta::storage {

namespace {

std::atomic<BeforeRenameHook> g_before_rename{nullptr};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      // Narrowing the second byte is enough to refuse the bad forms: E0 80 80 would be an overlong
      // U+0000, and ED A0 80 the surrogate U+D800.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end before the loop below can read past it: with E2 82 as
    // the last bytes, n - i is 2 and extra is 2.
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

std::expected<void, WriteFailure> write_atomically(const std::filesystem::path& target, std::string_view text) {
  const auto temp = temp_path_for(target);
  if (auto written = platform::write_whole_file(temp, text); !written) {
    return std::unexpected(WriteFailure{WriteFailure::Step::WriteTemp, std::move(written.error()), std::nullopt});
  }
  if (const auto hook = g_before_rename.load()) hook(temp);
  if (auto replaced = platform::replace_file(temp, target); !replaced) {
    WriteFailure failure{WriteFailure::Step::Rename, std::move(replaced.error()), std::nullopt};
    // The rename's error stays the main one; a failed cleanup is only recorded beside it.
    if (auto removed = remove_file(temp); !removed) failure.cleanup_error = std::move(removed.error());
    return std::unexpected(std::move(failure));
  }
  return {};
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path);
  if (!text) return text;
  if (!is_utf8(*text)) return std::unexpected(std::string{"stream did not contain valid UTF-8"});
  return text;
}

void set_before_rename_hook_for_testing(BeforeRenameHook hook) { g_before_rename.store(hook); }

}  // namespace mirelvanta::storage
