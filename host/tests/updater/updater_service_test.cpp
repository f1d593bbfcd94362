// The updater against the real local service over TLS: releases are built and signed here, served
// from the service's /updates/, checked and installed into a per-user install in a temporary folder.
// Every refused update must leave that install exactly as it was, with no file left behind.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <fstream>
#include <mutex>
#include <random>

#include "testing/local_service_process.hpp"
#include "support/temp_dir.hpp"
#include "updater/manifest.hpp"
#include "updater/update_commands.hpp"
#include "updater/updater.hpp"

// The cases below name only the fields that differ; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mirelvanta::updater {
namespace {

namespace fs = std::filesystem;
using local_service::testing::LocalServiceProcess;
using Json = nlohmann::ordered_json;

// Drives the updater end to end against a running service. The fixture lays out an installed
// 0.1.0, records a snapshot of it and starts the service; a test then publishes a manifest signed
// with the fixture's key, builds an Updater from options() and looks at the result on disk.
// publish() writes into the folder the service was started with, so a test can replace the release
// while the service runs. Refusal tests compare a new snapshot with the recorded one, and success
// tests follow the current link to see which version starts.
struct Entry {
  std::string path;
  std::string content;
  // Applies to regular files alone; write_targz gives folders 0755 and links 0777 whatever is set
  // here.
  int mode = 0644;
  std::string link_target;  // a symbolic link when set
};

// Writes the entries in the order given, without sorting or adding parent folders, so a test can
// produce archives that an ordinary tar tool would not. It returns void because the ASSERT macros
// need that.
void write_targz(const fs::path& file, const std::vector<Entry>& entries) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // A trailing slash is what makes an entry a folder: "share/" becomes a directory, "share" a
    // regular file. A link target takes precedence over both.
    bool dir = e.path.ends_with("/");
    if (!e.link_target.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link_target.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, dir ? AE_IFDIR : AE_IFREG);
      archive_entry_set_perm(entry, dir ? 0755 : e.mode);
      // The size has to be known before the header is written, since tar stores it there and the
      // body that follows must match it.
      archive_entry_set_size(entry, dir ? 0 : static_cast<la_int64_t>(e.content.size()));
    }
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
    // Folders and links consist of a header alone, so a body is written for regular files only.
    if (!dir && e.link_target.empty()) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the end of the tar and gzip streams; release_archive reads the file back
  // straight after this function, so it must be complete by then.
  archive_write_close(writer);
  archive_write_free(writer);
}

// The program is a shell script that prints its own version, so running it through a path proves
// which version that path leads to.
std::string program_script(const std::string& version) {
  return "#!/bin/sh\necho 'Mirelvanta " + version + "'\n";
}

// Everything sits under one top folder that carries the version, and each folder comes before its
// contents. The program needs 0755 because the install test executes it after unpacking; the
// desktop file keeps the default 0644.
std::vector<Entry> release_entries(const std::string& version) {
  std::string top = "mirelvanta-" + version + "-linux-x86_64/";
  return {{top, ""},
          {top + "bin/", ""},
          {top + "bin/mirelvanta-app", program_script(version), 0755},
          {top + "share/", ""},
          {top + "share/applications/", ""},
          {top + "share/applications/com.mirelvanta.desktop.desktop", "[Desktop Entry]\nName=Mirelvanta\n"},
          {top + "install.sh", "#!/bin/sh\n", 0755}};
}

std::string read(const fs::path& file) { return test::read_file(file); }

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the bytes can be read or served as soon as this returns.
void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Returns all of the program's standard output, or an empty string when the pipe cannot be opened.
// Lines longer than the buffer arrive in pieces of up to 255 characters and are joined again.
std::string run(const fs::path& program) {
  std::string output;
  if (FILE* pipe = ::popen(program.c_str(), "r")) {
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) output += buffer.data();
    ::pclose(pipe);
  }
  return output;
}

// Keeps every event in the order it arrives and lets a test react while an install is still under
// way. The mutex guards the list, so events may be emitted and read on different threads.
class RecordingEvents : public EventEmitter {
 public:
  std::expected<void, std::string> emit_to_all(std::string_view event, const Json& payload) override {
    std::function<void(const Json&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
      // The hook is copied here and called after the lock is released, so it may take its time or
      // call events() without deadlocking on this mutex.
      hook = on_event;
    }
    if (hook) hook(payload);
    return {};
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::function<void(const Json&)> on_event;  // set before the install starts

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// What a published release may get wrong on purpose.
struct Publication {
  std::string served;                          // the bytes the service serves
  std::optional<std::string> signed_bytes;     // the bytes the manifest describes (default: served)
  std::optional<std::uint64_t> signed_size;    // the size it claims
  std::string platform = archive_platform();
};

class UpdaterServiceTest : public ::testing::Test {
 protected:
  // The service comes last, once its updates folder exists. A failed ASSERT here makes GoogleTest
  // skip the test body, so tests may use key_ and service_ without checking them.
  void SetUp() override {
    auto made = Ed25519PrivateKey::generate();
    ASSERT_TRUE(made);
    key_ = *made;
    fs::create_directories(updates_);
    // The installed version 0.1.0, as install.sh leaves it.
    write(base_ / "0.1.0" / "bin" / "mirelvanta-app", program_script("0.1.0"));
    // The script was written without execute permission; owner_all adds it, as for a program that
    // can be started.
    fs::permissions(base_ / "0.1.0" / "bin" / "mirelvanta-app", fs::perms::owner_all);
    // The link target is relative, so it resolves inside base_ and a snapshot shows it as "0.1.0"
    // rather than as a temporary path.
    fs::create_directory_symlink("0.1.0", base_ / "current");
    // The reference for expect_unchanged(), taken before any test has touched the folder.
    installed_ = snapshot();
    auto service = LocalServiceProcess::start({"--updates-dir", updates_.string()});
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
  }

  // Signs and serves a release: latest.json names <version>/<file> relative to itself.
  void publish(const std::string& version, const std::vector<Publication>& artifacts,
               const std::optional<Ed25519PrivateKey>& key = std::nullopt) {
    std::vector<ArtifactInput> inputs;
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
      const auto& a = artifacts[i];
      // The index keeps artifacts of one release apart: the first of 1.2.0 is "1.2.0/artifact-0",
      // the second "1.2.0/artifact-1". The same relative name goes into the manifest.
      std::string name = version + "/artifact-" + std::to_string(i);
      write(updates_ / name, a.served);
      // Size and hash both come from the described bytes, so giving signed_bytes makes the
      // manifest disagree with what is downloaded while its signature stays valid.
      const std::string& described = a.signed_bytes ? *a.signed_bytes : a.served;
      inputs.push_back({a.platform, name, a.signed_size.value_or(described.size()), sha256(described)});
    }
    auto document = make_signed_manifest(key ? *key : *key_, *Version::parse(version), "Notes of " + version,
                                         "2026-12-15T10:00:00Z", inputs);
    ASSERT_TRUE(document) << document.error();
    // There is a single latest.json, so each publish replaces the release offered before it, even
    // when the new version is lower.
    write(updates_ / "latest.json", *document);
  }

  // Returns the archive as bytes, ready for Publication::served. An empty entry list means the
  // complete, well-formed release.
  std::string release_archive(const std::string& version, std::vector<Entry> entries = {}) {
    if (entries.empty()) entries = release_entries(version);
    // The counter gives each archive its own file. They lie beside the install folder, not in it,
    // so they never show up in a snapshot.
    fs::path file = dir_ / ("archive-" + std::to_string(++archives_) + ".tar.gz");
    write_targz(file, entries);
    return read(file);
  }

  // Builds a fresh, working set of options on each call, so a test can spoil one field without
  // affecting the next updater. It needs the running service for the endpoint, and the events
  // pointer stays valid as long as the fixture does.
  UpdaterOptions options() {
    UpdaterOptions o;
    o.endpoint = service_->origin() + "/updates/latest.json";
    o.public_key_base64 = base64_encode(key_->public_key());
    o.ca_file = local_service::testing::ca_file().string();
    o.current_version = "0.1.0";
    o.installation = detect_installation(base_ / "0.1.0" / "bin" / "mirelvanta-app");
    o.package_dir = dir_ / "cache";
    o.events = &events_;
    return o;
  }

  // Every path under the install folder, with link targets and file contents.
  std::vector<std::string> snapshot() const {
    std::vector<std::string> entries;
    // The iterator does not follow folder links by default, so current appears as one link line
    // instead of repeating the whole version folder.
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "install")) {
      std::string line = entry.path().lexically_relative(dir_.path()).string();
      // Links are tested first because is_regular_file() looks at the target, and a link to a file
      // would otherwise be recorded as its contents. For current the line is
      // "install/lib/mirelvanta/current -> 0.1.0".
      if (entry.is_symlink()) {
        line += " -> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        line += " = " + read(entry.path());
      }
      entries.push_back(line);
    }
    // Directory order is unspecified, so two snapshots can be compared only once sorted.
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  void expect_unchanged() { EXPECT_EQ(snapshot(), installed_); }

  // Must stay the first member: updates_ and base_ are initialised from it, and members are
  // destroyed in reverse order, so the service goes before the folder it serves.
  test::TempDir dir_;
  fs::path updates_ = dir_ / "updates";
  // Two levels below the snapshot root, so something left beside the mirelvanta folder is noticed
  // as well.
  fs::path base_ = dir_ / "install" / "lib" / "mirelvanta";
  std::optional<Ed25519PrivateKey> key_;
  std::unique_ptr<LocalServiceProcess> service_;
  RecordingEvents events_;
  std::vector<std::string> installed_;
  int archives_ = 0;
};

TEST_F(UpdaterServiceTest, CheckAnswersOnlyANewerRelease) {
  // One byte is enough as the artifact, since a check is expected to answer from the manifest
  // without unpacking anything.
  publish("1.2.0", {{.served = "x"}});
  Updater updater(options());
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->to_json(), (Json{{"version", "1.2.0"}, {"notes", "Notes of 1.2.0"}, {"date", "2026-12-15T10:00:00Z"}}));

  // The published version stays 1.2.0 and the running one varies. By semantic versioning a
  // pre-release sorts before its release, so 1.2.0-rc.1 is offered the update, while build
  // metadata does not count, so 1.2.0+other.build is not.
  struct Case {
    const char* running;
    bool newer;
  } cases[] = {{"1.1.9", true}, {"1.2.0-rc.1", true}, {"1.2.0", false}, {"1.2.0+other.build", false}, {"1.2.1", false},
               {"2.0.0", false}};
  for (const auto& c : cases) {
    auto o = options();
    o.current_version = c.running;
    auto answer = Updater(o).check();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->has_value(), c.newer) << c.running;
  }
}

TEST_F(UpdaterServiceTest, InstallSwitchesCurrentToTheVerifiedRelease) {
  auto archive = release_archive("1.2.0");
  publish("1.2.0", {{.served = archive}});
  // An older copy from an earlier update goes; a folder that is not a version stays.
  write(base_ / "0.0.5" / "bin" / "mirelvanta-app", program_script("0.0.5"));
  write(base_ / "notes" / "keep.txt", "mine");
  auto o = options();
  Updater updater(o);
  auto outcome = updater.install();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->installed);
  EXPECT_EQ(outcome->version, "1.2.0");
  EXPECT_EQ(outcome->location, base_ / "1.2.0");
  EXPECT_EQ(fs::read_symlink(base_ / "current"), "1.2.0");
  // The old version stays (it is the one running); nothing else is left beside them.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(base_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.1.0", "1.2.0", "current", "notes"}));
  EXPECT_EQ(read(base_ / "1.2.0" / "share" / "applications" / "com.mirelvanta.desktop.desktop"),
            "[Desktop Entry]\nName=Mirelvanta\n");
  EXPECT_EQ(read(base_ / "0.1.0" / "bin" / "mirelvanta-app"), program_script("0.1.0"));

  // The restart starts the new version, which reports itself.
  auto next = restart_executable(o.installation);
  EXPECT_EQ(next, base_ / "current" / "bin" / "mirelvanta-app");
  EXPECT_EQ(run(next), "Mirelvanta 1.2.0\n");

  // Progress: running totals from 0 to the signed size, never going back.
  auto events = events_.events();
  ASSERT_GE(events.size(), 2u);
  // Comparing each event with the one before allows equal values but no step back. The first must
  // be 0 and the last the full archive size, so the total is also reached.
  std::uint64_t last = 0;
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "shell://update-progress");
    EXPECT_EQ(payload["total"], archive.size());
    EXPECT_GE(payload["downloaded"].get<std::uint64_t>(), last);
    last = payload["downloaded"];
  }
  EXPECT_EQ(events.front().second["downloaded"], 0);
  EXPECT_EQ(last, archive.size());

  // Installing the same version again is refused now that it runs... from the new version's point of view.
  auto again = options();
  // Only the version string differs; the installation is still detected from the 0.1.0 folder,
  // which the update kept.
  again.current_version = "1.2.0";
  EXPECT_FALSE(Updater(again).install());
}

// All cases share one installation, which works because each has to leave it untouched. Matching
// part of the message makes sure that an update was refused for the intended reason and not by an
// earlier check.
TEST_F(UpdaterServiceTest, RefusedUpdatesLeaveTheInstallationAsItWas) {
  auto archive = release_archive("1.2.0");
  auto other_key = *Ed25519PrivateKey::generate();
  std::string tampered = archive;
  // Flipping one bit keeps the length, so the size checks pass and the hash alone gives the change
  // away.
  tampered[tampered.size() / 2] ^= 0x20;
  // The first ".." cancels the release's top folder and the second leaves the folder being
  // unpacked into, so the file would land beside it.
  auto escaping = release_archive("1.2.0", {{"mirelvanta-1.2.0/", ""},
                                            {"mirelvanta-1.2.0/bin/mirelvanta-app", program_script("1.2.0"), 0755},
                                            {"mirelvanta-1.2.0/../../escaped", "outside"}});
  // The bin entry is a link to /tmp, so an extractor that follows it would write the program to
  // /tmp/mirelvanta-app. The mode of 0 has no effect on a link.
  auto linked = release_archive("1.2.0", {{"mirelvanta-1.2.0/", ""},
                                          {"mirelvanta-1.2.0/bin", "", 0, "/tmp"},
                                          {"mirelvanta-1.2.0/bin/mirelvanta-app", program_script("1.2.0"), 0755}});
  auto no_program = release_archive("1.2.0", {{"mirelvanta-1.2.0/", ""}, {"mirelvanta-1.2.0/README", "x"}});

  // publish is a function so that each release goes out just before its own install; run earlier,
  // the cases would overwrite each other's latest.json. An empty adjust keeps the options as they
  // are.
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::function<void(UpdaterOptions&)> adjust;
    std::string error;  // a part of the message
  } cases[] = {
      {"same version", [&] { publish("0.1.0", {{.served = archive}}); }, {}, "no newer version"},
      {"older version", [&] { publish("0.0.9", {{.served = archive}}); }, {}, "no newer version"},
      {"tampered manifest",
       [&] {
         // Publishes a valid release, then edits the manifest text, which is held as a string
         // inside the document. Both phrases are 8 characters long and the text stays valid JSON,
         // so what is left to object to is the signature that publish() made for the old text.
         publish("1.2.0", {{.served = archive}});
         auto document = nlohmann::json::parse(read(updates_ / "latest.json"));
         std::string text = document["manifest"];
         text.replace(text.find("Notes of"), 8, "Notes on");
         document["manifest"] = text;
         write(updates_ / "latest.json", document.dump());
       },
       {}, "signature verification failed"},
      {"manifest of another key", [&] { publish("1.2.0", {{.served = archive}}, other_key); }, {},
       "signature verification failed"},
      {"wrong public key", [&] { publish("1.2.0", {{.served = archive}}); },
       [&](UpdaterOptions& o) { o.public_key_base64 = base64_encode(other_key.public_key()); },
       "signature verification failed"},
      {"no public key", [&] { publish("1.2.0", {{.served = archive}}); },
       [](UpdaterOptions& o) { o.public_key_base64.clear(); }, "no update public key"},
      {"tampered artifact", [&] { publish("1.2.0", {{.served = tampered, .signed_bytes = archive}}); }, {},
       "SHA-256 does not match"},
      {"truncated download",
       [&] { publish("1.2.0", {{.served = archive.substr(0, archive.size() - 100), .signed_bytes = archive}}); }, {},
       "incomplete"},
      {"longer than signed", [&] { publish("1.2.0", {{.served = archive + "extra", .signed_bytes = archive}}); }, {},
       "larger than the manifest says"},
      {"no release for this platform", [&] { publish("1.2.0", {{.served = archive, .platform = "windows-x86_64"}}); },
       {}, "no release for"},
      {"path escaping the staging folder", [&] { publish("1.2.0", {{.served = escaping}}); }, {}, "install the update"},
      {"archive writing through a link", [&] { publish("1.2.0", {{.served = linked}}); }, {}, "install the update"},
      {"archive without the program", [&] { publish("1.2.0", {{.served = no_program}}); }, {}, "no bin/mirelvanta-app"},
      {"not an archive", [&] { publish("1.2.0", {{.served = std::string(5000, 'x')}}); }, {}, "install the update"},
      {"write failure (disk full)", [&] { publish("1.2.0", {{.served = archive}}); },
       [](UpdaterOptions& o) {
         // The counter is shared because std::function copies its lambda: every copy of the
         // options then counts towards the same limit.
         auto written = std::make_shared<std::size_t>(0);
         o.write = [written](int fd, const void* data, std::size_t size) -> ssize_t {
           // Accepts up to 100 bytes in total and then fails as write(2) does, with -1 and errno
           // set. After 40 bytes a further 70 would make 110, so that call writes nothing.
           if (*written + size > 100) {
             errno = ENOSPC;
             return -1;
           }
           *written += size;
           return ::write(fd, data, size);
         };
       },
       "No space left on device"},
      {"failure after unpacking", [&] { publish("1.2.0", {{.served = archive}}); },
       [](UpdaterOptions& o) {
         // The archive is valid here, so the install gets as far as this hook, and its error must
         // come back as the result with the unpacked files gone.
         o.before_switch = []() -> std::expected<void, std::string> { return std::unexpected("stopped by the test"); };
       },
       "stopped by the test"},
      {"plain http to another host", [&] { publish("1.2.0", {{.served = archive}}); },
       [](UpdaterOptions& o) { o.endpoint = "http://updates.example.org/latest.json"; }, "plain http is refused"},
      {"certificate not trusted", [&] { publish("1.2.0", {{.served = archive}}); },
       [](UpdaterOptions& o) { o.ca_file.clear(); }, "fetch the update manifest"},
      {"not an installed copy", [&] { publish("1.2.0", {{.served = archive}}); },
       [&](UpdaterOptions& o) { o.installation = detect_installation(dir_ / "build" / "mirelvanta-app"); },
       "not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    // Built anew for each case, so one case's adjustment cannot leak into the next.
    auto o = options();
    // Calling an empty std::function throws, hence the test for cases without an adjustment.
    if (c.adjust) c.adjust(o);
    auto outcome = Updater(o).install();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
    expect_unchanged();
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
    // The contents are compared as well, so an unrelated file of that name in /tmp does not fail
    // the test.
    EXPECT_FALSE(fs::exists("/tmp/mirelvanta-app") && read("/tmp/mirelvanta-app") == program_script("1.2.0"));
  }
}

TEST_F(UpdaterServiceTest, ServiceDyingMidDownloadLeavesTheInstallationAsItWas) {
  // Large enough that most of it is still unsent when the service dies.
  std::string big(48u << 20, '\0');
  // A fixed seed gives the same bytes on each run. The size is a multiple of 8, so the loop below
  // fills the string to its end.
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    auto value = random();
    std::memcpy(big.data() + i, &value, 8);
  }
  publish("1.2.0", {{.served = big}});
  std::atomic<bool> killed{false};
  events_.on_event = [&](const Json& payload) {
    // The first event reports 0 bytes, so waiting for more than 0 means the transfer has begun.
    // The exchange makes sure the service is killed once, however many events follow.
    if (payload["downloaded"].get<std::uint64_t>() > 0 && !killed.exchange(true)) service_->kill_hard();
  };
  auto outcome = Updater(options()).install();
  // Without this, an install that failed before downloading anything could pass for the case being
  // tested.
  ASSERT_TRUE(killed);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("download the update"), std::string::npos) << outcome.error();
  expect_unchanged();
}

TEST_F(UpdaterServiceTest, SystemPackageIsVerifiedAndHandedToTheSystemInstaller) {
  // Placeholder contents are enough, since open_package is replaced below and no system installer
  // reads the file.
  std::string package = "!<arch>\ndebian-binary   " + std::string(3000, 'p');
  // Both kinds of artifact are in one manifest, so the updater has to pick by platform: reading
  // back the package bytes later proves it did not take the archive.
  publish("1.2.0", {{.served = release_archive("1.2.0")}, {.served = package, .platform = package_platform()}});
  auto o = options();
  o.installation = detect_installation("/usr/bin/mirelvanta-app");
  ASSERT_EQ(o.installation.kind, InstallKind::SystemPackage);
  std::vector<fs::path> opened;
  // Records the file in place of opening it, so the test can see how often and with which path the
  // updater hands a package over.
  o.open_package = [&](const fs::path& file) -> std::expected<void, std::string> {
    opened.push_back(file);
    return {};
  };
  auto outcome = Updater(o).install();
  ASSERT_TRUE(outcome) << outcome.error();
  // Handing over is a success but not an installation: the location names the downloaded package,
  // and the per-user install must not change.
  EXPECT_FALSE(outcome->installed);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], outcome->location);
  EXPECT_EQ(opened[0].parent_path(), dir_ / "cache");
  EXPECT_EQ(read(opened[0]), package);
  expect_unchanged();

  // A tampered package is never handed over, nor kept.
  fs::remove(opened[0]);
  // Served and signed bytes differ in the last character but have equal length, so the refusal
  // rests on the hash and not on the size.
  publish("1.2.0", {{.served = package + "x", .signed_bytes = package + "y", .platform = package_platform()}});
  EXPECT_FALSE(Updater(o).install());
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_ / "cache"));
}

TEST_F(UpdaterServiceTest, PageCommandsAnswerThroughTheDispatcher) {
  publish("1.2.0", {{.served = release_archive("1.2.0")}});
  // Declared before both dispatchers, which are given it, so it is destroyed after them.
  tasks::TaskRuntime runtime;
  // Turns the callback answer into a return value by blocking until it arrives. The callback
  // refers to the local promise, which the wait keeps alive until the answer is set.
  auto call = [&](const dispatch::Dispatcher& dispatcher, const std::string& name) {
    std::promise<CommandResult> answer;
    dispatcher.dispatch(name, "{}", [&](CommandResult result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
  };
  dispatch::Dispatcher dispatcher(update_command_table(std::make_shared<Updater>(options())), runtime);
  auto check = call(dispatcher, "shell:update_check");
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ((*check)["version"], "1.2.0");
  auto install = call(dispatcher, "shell:update_install");
  ASSERT_TRUE(install) << install.error();
  EXPECT_EQ((*install)["installed"], true);
  EXPECT_EQ((*install)["version"], "1.2.0");

  // Once 1.2.0 runs: no update, and an install is a text error.
  auto o = options();
  o.current_version = "1.2.0";
  dispatch::Dispatcher current(update_command_table(std::make_shared<Updater>(o)), runtime);
  auto none = call(current, "shell:update_check");
  ASSERT_TRUE(none);
  // Having no update is a successful answer of null, not an error; only the install below is
  // refused.
  EXPECT_TRUE(none->is_null());
  auto refused = call(current, "shell:update_install");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_string());
  runtime.shutdown();
}

}  // namespace
}  // namespace mirelvanta::updater
