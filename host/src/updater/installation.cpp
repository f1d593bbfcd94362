/*
 * Works out how the running program is installed and puts a new release beside the versions
 * already there. Detection goes by the executable's path and by a `current` link two folders above
 * its `bin`. An install passes through a staging folder inside the base folder: unpack, check the
 * layout, run the optional hook, rename the release to its version name, then rename a new link
 * over `current`. Staging sits in the base folder because rename works only within one filesystem.
 * Install failures come back as text, while removing old versions ignores its errors.
 */
#include "updater/installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "updater/version.hpp"

namespace mirelvanta::updater {

namespace fs = std::filesystem;

namespace {

// Both calls follow symbolic links, so a link to an executable file passes too; release_root tests
// for a link separately. A missing file answers false without throwing.
bool is_executable_file(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

// A rename changes the directory's own data, so the directory is what needs the fsync for the
// switch to survive a power loss. Best effort: a failure here does not fail the install.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A fresh, private folder in `parent` named `<prefix>XXXXXX`.
std::expected<fs::path, std::string> make_temp_dir(const fs::path& parent, const std::string& prefix) {
  // mkdtemp replaces the six X's in this buffer with the name it chose, so the string must be
  // writable and end in them.
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("create a folder in " + parent.string() + ": " + std::generic_category().message(errno));
  }
  return fs::path(pattern);
}

std::string archive_message(archive* handle, const std::string& label) {
  // The handle may have no message set, and a string cannot be built from null.
  const char* text = archive_error_string(handle);
  return label + ": " + (text != nullptr ? text : "unknown archive error");
}

// Unpacks `file` into `into` with libarchive's safeguards: no absolute paths, no "..", nothing
// written through a symbolic link, no device files, no owners or set-id bits from the archive.
std::expected<void, std::string> unpack(const fs::path& file, const fs::path& target) {
  // Entries are written by full path; the path must hold no link for the symlink guard to pass.
  std::error_code canonical_error;
  fs::path into = fs::canonical(target, canonical_error);
  if (canonical_error) return std::unexpected("unpack the release: " + canonical_error.message());
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  archive* writer = archive_write_disk_new();
  // EXTRACT_PERM applies the entry's mode without the umask, which is why the mode is masked
  // further down.
  archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                             ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  // Starts as success and doubles as the loop condition, so every failure ends at the shared frees
  // below.
  std::expected<void, std::string> result;
  if (archive_read_open_filename(reader, file.c_str(), 1 << 16) != ARCHIVE_OK) {
    result = std::unexpected(archive_message(reader, "open the release archive"));
  }
  while (result) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader, &entry);
    // An archive without entries also ends here as a success; release_root then refuses it for
    // having no top folder.
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) {
      result = std::unexpected(archive_message(reader, "read the release archive"));
      break;
    }
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      result = std::unexpected(std::string("the release archive holds a special file"));
      break;
    }
    // A hard link can pass the type test above. Only the entry's own name is moved under `into`
    // below, not a link's target.
    if (archive_entry_hardlink(entry) != nullptr) {
      result = std::unexpected(std::string("the release archive holds a hard link"));
      break;
    }
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || *name == '\0' || *name == '/') {
      result = std::unexpected(std::string("the release archive holds an unnamed or absolute entry"));
      break;
    }
    // Whole path parts are compared: "a/../b" is refused, while "a..b" is an ordinary name.
    bool dot_dot = false;
    for (const auto& part : fs::path(name)) dot_dot = dot_dot || part == "..";
    if (dot_dot) {
      result = std::unexpected(std::string("the release archive holds a path with \"..\""));
      break;
    }
    // Without the prefix the entry would land relative to the working directory. Joining an
    // absolute name would discard `into`, so those had to be refused first.
    archive_entry_set_pathname(entry, (into / name).c_str());
    // Drops set-id and sticky bits and the write bits of group and others: 04777 becomes 0755 and
    // 0664 becomes 0644.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(writer, entry) != ARCHIVE_OK) {
      result = std::unexpected(archive_message(writer, "unpack the release"));
      break;
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    // A break in this loop leaves only the inner loop; the outer one then stops because `result`
    // holds an error. Folders and links carry no data and reach the end at once.
    while (true) {
      int read = archive_read_data_block(reader, &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK) {
        result = std::unexpected(archive_message(reader, "read the release archive"));
        break;
      }
      if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
        result = std::unexpected(archive_message(writer, "unpack the release"));
        break;
      }
    }
    // Skipped after an error, so that the first message is the one reported.
    if (result && archive_write_finish_entry(writer) != ARCHIVE_OK) {
      result = std::unexpected(archive_message(writer, "unpack the release"));
    }
  }
  // Closing applies work libarchive put off, such as folder times and modes, so it can still fail
  // and must be checked.
  if (result && archive_write_close(writer) != ARCHIVE_OK) {
    result = std::unexpected(archive_message(writer, "unpack the release"));
  }
  archive_read_free(reader);
  archive_write_free(writer);
  return result;
}

// The one top folder of an unpacked release, checked to hold the program.
std::expected<fs::path, std::string> release_root(const fs::path& unpacked) {
  std::error_code error;
  fs::path root;
  int entries = 0;
  // `root` keeps the last entry seen, which is the right one only because the count must be 1.
  for (const auto& entry : fs::directory_iterator(unpacked, error)) {
    ++entries;
    root = entry.path();
  }
  if (error) return std::unexpected("read the unpacked release: " + error.message());
  // symlink_status does not follow links, so a link to a folder is refused as the top folder.
  if (entries != 1 || !fs::is_directory(fs::symlink_status(root))) {
    return std::unexpected(std::string("the release archive must hold exactly one top folder"));
  }
  if (!is_executable_file(root / "bin" / kExecutableName) || fs::is_symlink(root / "bin" / kExecutableName)) {
    return std::unexpected("the release archive holds no bin/" + std::string(kExecutableName));
  }
  return root;
}

}  // namespace

// Walks up from the file: /home/u/app/1.2.0/bin/mirelvanta-app gives the base /home/u/app. Where
// `current` points is not checked, so an older version still running after a switch is recognised
// as well. When nothing matches, the kind stays NotInstalled and `base` stays empty.
Installation detect_installation(const fs::path& executable) {
  Installation installation;
  installation.executable = executable;
  if (executable.filename() != kExecutableName) return installation;
  fs::path bin = executable.parent_path();
  fs::path version_dir = bin.parent_path();
  fs::path base = version_dir.parent_path();
  std::error_code error;
  if (bin.filename() == "bin" && !base.empty() && fs::is_symlink(base / kCurrentLink, error)) {
    installation.kind = InstallKind::PerUser;
    installation.base = base;
    return installation;
  }
  if (executable == fs::path("/usr/bin") / kExecutableName) installation.kind = InstallKind::SystemPackage;
  return installation;
}

Installation current_installation() {
  std::error_code error;
  // The kernel's link names the real file, so a start through `current` still gives the version's
  // own folder.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return detect_installation(self);
}

// Folders are collected first and deleted afterwards, so the iteration does not run over a
// changing directory. `keep` is compared with the full folder name: keeping "1.2.0" does not keep
// "1.2.0~1".
void remove_other_versions(const fs::path& base, const std::vector<std::string>& keep) {
  std::error_code error;
  std::vector<fs::path> old;
  for (const auto& entry : fs::directory_iterator(base, error)) {
    std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    // is_directory follows links, so the second test is what leaves `current` alone.
    if (!entry.is_directory(error) || entry.is_symlink(error)) continue;
    // "1.2.0~1" is parsed as "1.2.0"; without a "~" the whole name is parsed.
    if (!Version::parse(name.substr(0, name.find('~')))) continue;
    old.push_back(entry.path());
  }
  for (const auto& folder : old) fs::remove_all(folder, error);
}

// The answer runs through `current` unresolved, so it starts whatever the link points to at that
// moment.
fs::path restart_executable(const Installation& installation) {
  if (installation.kind == InstallKind::PerUser) {
    fs::path next = installation.base / kCurrentLink / "bin" / kExecutableName;
    if (is_executable_file(next)) return next;
  }
  return installation.executable;
}

std::expected<fs::path, std::string> install_archive(const fs::path& base, const fs::path& archive,
                                                     std::string_view version,
                                                     const std::function<std::expected<void, std::string>()>& after_unpack) {
  auto staging = make_temp_dir(base, ".staging-");
  if (!staging) return std::unexpected(staging.error());
  // Every failure from here until the release has been moved must call this before returning. Its
  // own errors are dropped so that they cannot hide the real one.
  auto clean = [&] {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
  };
  if (auto unpacked = unpack(archive, *staging); !unpacked) {
    clean();
    return std::unexpected(unpacked.error());
  }
  auto root = release_root(*staging);
  if (!root) {
    clean();
    return std::unexpected(root.error());
  }
  if (after_unpack) {
    if (auto checked = after_unpack(); !checked) {
      clean();
      return std::unexpected(checked.error());
    }
  }
  // The version's own folder, or the next free "<version>~N" when an earlier copy is there: nothing
  // installed is ever overwritten, so the running version and `current` stay whole until the switch.
  std::string name(version);
  std::error_code error;
  // symlink_status also counts a dangling link as taken. With "1.2.0" and "1.2.0~1" present, the
  // loop tries both and stops at "1.2.0~2"; the last name tried is "~100".
  for (int n = 1; fs::exists(fs::symlink_status(base / name, error)); ++n) {
    if (n > 100) {
      clean();
      return std::unexpected("too many copies of version " + std::string(version) + " in " + base.string());
    }
    name = std::string(version) + "~" + std::to_string(n);
  }
  ::chmod(root->c_str(), 0755);
  if (::rename(root->c_str(), (base / name).c_str()) != 0) {
    // The message is built before clean(), whose system calls may change errno.
    auto message = "move the new version into place: " + std::generic_category().message(errno);
    clean();
    return std::unexpected(message);
  }
  clean();

  // The switch: a new link beside `current`, renamed over it.
  // Appended rather than "." + ...: g++ 12 at -O3 warns falsely about the latter (-Wrestrict).
  std::string link_name(".");
  // Gives for example ".current-4321-1.2.0~1"; the process id keeps two running installers apart.
  link_name.append(kCurrentLink).append("-").append(std::to_string(::getpid())).append("-").append(name);
  fs::path link = base / link_name;
  // symlink fails if the name exists, so a leftover link goes first.
  fs::remove(link, error);
  // The target is the bare folder name, relative to `base`, so the link still holds if the whole
  // base folder is moved.
  if (::symlink(name.c_str(), link.c_str()) != 0 || ::rename(link.c_str(), (base / kCurrentLink).c_str()) != 0) {
    auto message = "switch to the new version: " + std::generic_category().message(errno);
    fs::remove(link, error);
    // `current` still points to the earlier version here, so the new folder can go.
    fs::remove_all(base / name, error);
    return std::unexpected(message);
  }
  sync_directory(base);
  return base / name;
}

}  // namespace mirelvanta::updater
