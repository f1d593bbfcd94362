// How long verifying and installing a real release takes: the archive of this build's program
// (packed as the release archive is), served by the local service over TLS, installed with the
// updater into a per-user install. Anchors in the same run: the plain HTTPS download of the same file
// (libcurl, the test client) and its SHA-256.
//   updater_bench [RUNS] [program]   (default 5 runs; `program`: pack this build's unstripped program
//                                     instead of the packed release, for a larger archive)

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "support/temp_dir.hpp"
#include "testing/local_service_process.hpp"
#include "updater/manifest.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using namespace mirelvanta;
using namespace mirelvanta::updater;
using Clock = std::chrono::steady_clock;

namespace {

// Clock is steady, so a change of the system time during a run does not distort the result.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Writes a gzip tar with the folders top/ and top/bin/ and the program inside them. The program is
// held in memory whole, because its size has to be known before its data is written.
bool pack(const fs::path& program, const fs::path& out, const std::string& top) {
  std::ifstream in(program, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  archive* writer = archive_write_new();
  // Filter and format have to be chosen before the archive is opened.
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  if (archive_write_open_filename(writer, out.c_str()) != ARCHIVE_OK) return false;
  // Null data makes a directory entry of size 0. For a file the size goes into the header, which
  // must be written before the data.
  auto add = [&](const std::string& path, const std::string* data) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, data != nullptr ? AE_IFREG : AE_IFDIR);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, data != nullptr ? static_cast<la_int64_t>(data->size()) : 0);
    archive_write_header(writer, entry);
    if (data != nullptr) archive_write_data(writer, data->data(), data->size());
    archive_entry_free(entry);
  };
  add(top + "/", nullptr);
  add(top + "/bin/", nullptr);
  add(top + "/bin/mirelvanta-app", &content);
  // Closing writes the end of the archive; main reads the file back for its size and hash, so it
  // must be complete by then.
  archive_write_close(writer);
  archive_write_free(writer);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max raises that to one run, so the medians below
  // have at least one value.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  test::TempDir dir;
  fs::path updates = dir / "updates";
  fs::create_directories(updates / "2.0.0");
  fs::path archive = updates / "2.0.0" / "release.tar.gz";
  // The packed release when this build has one, else this build's program packed the same way.
  fs::path packed = fs::path(MIRELVANTA_BUILD_DIR) / "packages" / "mirelvanta-0.1.0-linux-x86_64.tar.gz";
  bool program = argc > 2 && std::string(argv[2]) == "program";
  // The packed release is offered as 2.0.0 whatever version its file name carries, so that it
  // counts as newer than the installed 1.0.0.
  if (fs::exists(packed) && !program) {
    fs::copy_file(packed, archive);
  } else if (!pack(MIRELVANTA_APP_BINARY, archive, "mirelvanta-2.0.0-linux-x86_64")) {
    std::fprintf(stderr, "cannot pack %s\n", MIRELVANTA_APP_BINARY);
    return 1;
  }
  // These bytes supply the size and hash for the manifest, and later the length that the plain
  // download must have.
  std::ifstream in(archive, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A key made for this run only; its public half goes into the updater's options, so the manifest
  // signed here is accepted.
  auto key = *Ed25519PrivateKey::generate();
  // The address is relative to latest.json, so it leads to /updates/2.0.0/release.tar.gz, the file
  // that the plain download fetches too.
  auto document = make_signed_manifest(key, *Version::parse("2.0.0"), std::nullopt, std::nullopt,
                                       {{archive_platform(), "2.0.0/release.tar.gz", bytes.size(), sha256(bytes)}});
  // The temporary stream closes at the end of the statement, so the manifest is on disk before the
  // service starts.
  std::ofstream(updates / "latest.json") << *document;
  auto service = local_service::testing::LocalServiceProcess::start({"--updates-dir", updates.string()});
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().c_str());
    return 1;
  }
  std::printf("release archive: %s, %.1f MB\n", archive.filename().c_str(), static_cast<double>(bytes.size()) / 1e6);
  std::vector<double> install_ms, download_ms, hash_ms;
  for (int run = 0; run < runs; ++run) {
    // Each run has an install folder of its own, so that it starts from 1.0.0 and does not find
    // the release installed by the run before.
    fs::path base = dir / ("install-" + std::to_string(run));
    fs::create_directories(base / "1.0.0" / "bin");
    std::ofstream(base / "1.0.0" / "bin" / "mirelvanta-app") << "old";
    fs::permissions(base / "1.0.0" / "bin" / "mirelvanta-app", fs::perms::owner_all);
    // The link's target is relative to the folder that holds it: current leads to 1.0.0 beside it.
    fs::create_directory_symlink("1.0.0", base / "current");
    UpdaterOptions options;
    options.endpoint = (*service)->origin() + "/updates/latest.json";
    options.public_key_base64 = base64_encode(key.public_key());
    options.ca_file = local_service::testing::ca_file().string();
    options.current_version = "1.0.0";
    options.installation = detect_installation(base / "1.0.0" / "bin" / "mirelvanta-app");
    Updater updater(options);
    // The clock starts after the options and the Updater are made, so only install() is timed.
    auto start = Clock::now();
    auto outcome = updater.install();
    install_ms.push_back(ms_since(start));
    if (!outcome) {
      std::fprintf(stderr, "install failed: %s\n", outcome.error().c_str());
      return 1;
    }
    start = Clock::now();
    auto reply = local_service::testing::https_request("GET", (*service)->origin() + "/updates/2.0.0/release.tar.gz");
    download_ms.push_back(ms_since(start));
    // A reply of another length ends the benchmark, so that a failed download does not enter the
    // medians.
    if (reply.body.size() != bytes.size()) return 1;
    start = Clock::now();
    // volatile keeps the compiler from dropping a hash whose result is not used.
    volatile auto digest = sha256(reply.body)[0];
    (void)digest;
    hash_ms.push_back(ms_since(start));
  }
  // Takes a copy, so sorting leaves the caller's order alone. Five runs give index 2, the middle;
  // an even count gives the upper of the two middle values, index 2 of four.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double install = median(install_ms);
  double download = median(download_ms);
  std::printf("median of %d runs: check + download + verify + unpack + switch %.1f ms; plain download %.1f ms "
              "(ratio %.2f); SHA-256 alone %.1f ms\n",
              runs, install, download, install / download, median(hash_ms));
  return 0;
}
