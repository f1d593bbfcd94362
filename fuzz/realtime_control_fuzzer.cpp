// The realtime endpoint's control messages and reference URLs: whatever a client sends as a text
// message, parsing answers a message or a refusal with one of the protocol's close codes and a code,
// never crashes; a start's reference URL resolves only to a file directly inside the demos or the
// uploads folder, with the file names that the protocol allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "realtime/control.hpp"

namespace {

namespace rt = mirelvanta::local_service::realtime;

void check(bool condition) {
  if (!condition) std::abort();
}

const std::filesystem::path kDemos = "/srv/demos";
const std::filesystem::path kUploads = "/srv/uploads";
constexpr std::string_view kOrigin = "https://127.0.0.1:8787";

void check_reference(std::string_view url) {
  auto file = rt::reference_file(url, kOrigin, kDemos, kUploads);
  if (!file) {
    check(!file.error().empty());
    return;
  }
  check(url.starts_with(kOrigin));
  const auto parent = file->parent_path();
  check(parent == kDemos || parent == kUploads);
  const std::string name = file->filename().string();
  check(!name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos);
  check(name.front() != '.');
  const std::string ext = file->extension().string();
  check(ext == ".webp" || (parent == kUploads && (ext == ".jpg" || ext == ".png")));
}

void check_parse(std::string_view text, bool authenticated) {
  auto parsed = rt::parse_control(text, authenticated);
  if (!parsed) {
    const auto& refusal = parsed.error();
    check(refusal.close_code == rt::kCloseMalformed || (!authenticated && refusal.close_code == rt::kCloseBadKey));
    check(!refusal.code.empty() && !refusal.message.empty());
    return;
  }
  // Before the key only `auth`; after it only `start`.
  check(std::holds_alternative<rt::AuthMessage>(*parsed) == !authenticated);
  if (auto* start = std::get_if<rt::StartMessage>(&*parsed)) check_reference(start->reference_url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_parse(text, false);
  check_parse(text, true);
  // The bytes as a URL on the service's origin, and as they are.
  check_reference(std::string(kOrigin) + std::string(text));
  check_reference(text);
  return 0;
}
