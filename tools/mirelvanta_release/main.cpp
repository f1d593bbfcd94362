// mirelvanta-release: makes the signing key of releases and signs a release's manifest.
//
//   mirelvanta-release keygen [--if-missing] KEY.pem
//       a new Ed25519 private key (PEM, mode 0600; an existing file is kept with --if-missing, else
//       refused); prints the public key as the build setting MIRELVANTA_UPDATE_PUBLIC_KEY takes it
//   mirelvanta-release public-key KEY.pem
//   mirelvanta-release sign --key KEY.pem --version 1.2.0 [--notes TEXT] [--date RFC3339]
//       --artifact PLATFORM=FILE=URL [--artifact ...] --out latest.json
//       hashes and signs each artifact, writes the signed manifest (URLs may be relative to it)
//
// Private keys never go into the repository; builds against the local service make a development key
// in the build folder (<build>/update-signing/dev.key).

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "updater/manifest.hpp"
#include "updater/release_crypto.hpp"
#include "updater/version.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirelvanta::updater;

// Returns 2 for a malformed command line, where fail() returns 1 for work that could not be done,
// so a calling script can tell the two apart.
int usage() {
  std::fputs(
      "usage: mirelvanta-release keygen [--if-missing] KEY.pem\n"
      "       mirelvanta-release public-key KEY.pem\n"
      "       mirelvanta-release sign --key KEY.pem --version VERSION [--notes TEXT] [--date RFC3339]\n"
      "                               --artifact PLATFORM=FILE=URL [...] --out MANIFEST\n",
      stderr);
  return 2;
}

// Returns the exit status so that callers can write `return fail(...)`. Messages go to stderr
// because stdout carries the public key, which a build may capture.
int fail(const std::string& message) {
  std::fprintf(stderr, "mirelvanta-release: %s\n", message.c_str());
  return 1;
}

// The format ends in a literal Z, so the time has to be broken down with gmtime_r, not as local
// time. A four-digit year gives 20 characters, which fit the buffer with their terminator.
std::string now_rfc3339() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Size and SHA-256 of a file, read in pieces.
std::optional<std::pair<std::uint64_t, Sha256Digest>> hash_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  std::uint64_t size = 0;
  while (in) {
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count, so they are hashed before the loop tests the stream again. A file of 1.5 MiB is read
    // as 1048576 bytes, then 524288.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    hash.update(std::string_view(buffer.data(), got));
    size += got;
  }
  // The loop ends at end of file and on a read error alike; only bad() tells them apart, and
  // without it a partial file would get a digest.
  if (in.bad()) return std::nullopt;
  return std::pair{size, hash.finish()};
}

// Takes its arguments by value because the optional flag is erased, leaving the key path as the
// only one.
int keygen(std::vector<std::string> args) {
  bool if_missing = !args.empty() && args[0] == "--if-missing";
  if (if_missing) args.erase(args.begin());
  if (args.size() != 1) return usage();
  fs::path file = args[0];
  // Prints the existing key's public half, so repeated runs give the same output. A file that does
  // not load is an error and is not replaced.
  if (if_missing && fs::exists(file)) {
    auto key = Ed25519PrivateKey::load_pem(file);
    if (!key) return fail(key.error());
    std::printf("%s\n", base64_encode(key->public_key()).c_str());
    return 0;
  }
  auto key = Ed25519PrivateKey::generate();
  if (!key) return fail(key.error());
  // A bare file name has an empty parent path, which leaves no folder to create.
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  if (auto saved = key->save_pem(file); !saved) return fail(saved.error());
  std::printf("%s\n", base64_encode(key->public_key()).c_str());
  return 0;
}

int public_key(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  auto key = Ed25519PrivateKey::load_pem(args[0]);
  if (!key) return fail(key.error());
  std::printf("%s\n", base64_encode(key->public_key()).c_str());
  return 0;
}

// Checks the arguments, loads the key and hashes every artifact before touching the output, so a
// failure up to there leaves an earlier manifest in place.
int sign(const std::vector<std::string>& args) {
  std::optional<std::string> key_file, version_text, notes, date, out;
  std::vector<std::string> artifact_args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& flag = args[i];
    // Each flag needs a value, so a trailing flag is a usage error. When a flag is repeated the
    // last value wins, except for --artifact, which accumulates.
    if (i + 1 >= args.size()) return usage();
    const auto& value = args[++i];
    if (flag == "--key") {
      key_file = value;
    } else if (flag == "--version") {
      version_text = value;
    } else if (flag == "--notes") {
      notes = value;
    } else if (flag == "--date") {
      date = value;
    } else if (flag == "--artifact") {
      artifact_args.push_back(value);
    } else if (flag == "--out") {
      out = value;
    } else {
      return usage();
    }
  }
  if (!key_file || !version_text || !out || artifact_args.empty()) return usage();
  auto key = Ed25519PrivateKey::load_pem(*key_file);
  if (!key) return fail(key.error());
  auto version = Version::parse(*version_text);
  if (!version) return fail(version.error());
  std::vector<ArtifactInput> artifacts;
  for (const auto& spec : artifact_args) {
    auto first = spec.find('=');
    // Splits at the first two equals signs only: "p=a.tgz=u?x=1" gives platform "p", file "a.tgz"
    // and URL "u?x=1". The file path therefore cannot contain one. The npos test matters because
    // npos + 1 wraps to 0 and would search from the start.
    auto second = first == std::string::npos ? std::string::npos : spec.find('=', first + 1);
    if (second == std::string::npos) return fail("--artifact takes PLATFORM=FILE=URL: " + spec);
    ArtifactInput artifact;
    artifact.platform = spec.substr(0, first);
    fs::path file = spec.substr(first + 1, second - first - 1);
    artifact.url = spec.substr(second + 1);
    auto hashed = hash_file(file);
    if (!hashed) return fail("cannot read " + file.string());
    artifact.size = hashed->first;
    artifact.sha256 = hashed->second;
    artifacts.push_back(std::move(artifact));
  }
  auto document = make_signed_manifest(*key, *version, notes, date ? *date : now_rfc3339(), artifacts);
  if (!document) return fail(document.error());
  fs::path target = *out;
  // The temporary file sits beside the target so that the rename stays on one file system and
  // replaces the old manifest in a single step; a reader never finds it half written.
  fs::path temporary = target;
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << *document;
    // Flushing brings out buffered write errors before the rename, and also fails if the file
    // never opened. The enclosing block closes the file first.
    if (!file.flush()) {
      fs::remove(temporary);
      return fail("cannot write " + temporary.string());
    }
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) {
    fs::remove(temporary);
    return fail("cannot write " + target.string() + ": " + error.message());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  // The check above ensures argv + 2 is at most argv + argc; a command alone gives an empty list.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "keygen") return keygen(std::move(args));
  if (command == "public-key") return public_key(args);
  if (command == "sign") return sign(args);
  return usage();
}
