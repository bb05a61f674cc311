// SPDX-License-Identifier: Apache-2.0
// What writing a library or an extracted member may do, through the real
// binary: the path is opened as writing it would open it (as the user who
// runs dover, with the kernel's checks on links), and the file written keeps
// what the old one carried. Cases that need another user run dover through
// setpriv and are skipped where the tests cannot change users.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <random>
#include <thread>

#include "archive_builder.h"
#include "dover_run.h"
#include "test_objects.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t other_user = 65534;  // the user and group "nobody" of most systems
constexpr gid_t other_group = 65534;

const std::vector<std::string> as_other_user{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

struct stat status_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Everything under `root`: each entry's kind and mode, owner, inode, and its
// bytes or link target. Equal snapshots mean nothing was written, replaced,
// made or left behind. Links are never followed.
void add_snapshot(const fs::path& root, const fs::path& folder, std::map<std::string, std::string>& entries) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const struct stat info = status_of(entry.path());
    std::string description = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                              std::to_string(info.st_gid) + " " + std::to_string(info.st_ino);
    if (S_ISLNK(info.st_mode)) description += " -> " + fs::read_symlink(entry.path()).string();
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      description += " " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (S_ISDIR(info.st_mode)) add_snapshot(root, entry.path(), entries);
    entries[entry.path().lexically_relative(root).string()] = description;
  }
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  add_snapshot(root, root, entries);
  return entries;
}

// Whether dover can be run as another user here: as root, with setpriv, and
// with the built binary reachable by that user.
bool can_run_as_other_user() {
  if (::geteuid() != 0) return false;
  temp_dir probe;
  fs::permissions(probe.path(), fs::perms(0755));
  try {
    return run_dover(probe, {"-v"}, {.prefix = as_other_user}).status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// A folder holding the objects a.o and b.o and the library lib.a made of
// both.
class Writes : public testing::Test {
 protected:
  void SetUp() override { fill(dir); }

  static void fill(const temp_dir& folder) {
    folder.write("a.o", test_object({"from_a"}));
    folder.write("b.o", test_object({"from_b"}));
    ok(folder, {"-c", "lib.a", "a.o", "b.o"});
  }

  static void ok(const temp_dir& folder, const std::vector<std::string>& args, const dover_options& options = {}) {
    const dover_result r = run_dover(folder, args, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
  void ok(const std::vector<std::string>& args, const dover_options& options = {}) { ok(dir, args, options); }

  std::string listing(const std::string& archive) { return run_dover(dir, {"-t", archive}).out; }

  temp_dir dir;
};

// A run that the system refuses to let write: the error, and nothing under
// the folder changed.
struct refused_case {
  std::string title;
  std::function<void(const temp_dir&)> arrange;
  std::vector<std::string> args;
  std::string err;
  std::string out = "";
};

class RefusedWrites : public Writes {
 protected:
  static inline int reader_ = -1;  // a planted FIFO's reader
  // Each row starts from a folder of its own.
  static void check(const refused_case& row, const dover_options& options = {}) {
    SCOPED_TRACE(row.title);
    temp_dir folder;
    fill(folder);
    row.arrange(folder);
    const auto before = snapshot(folder.path());
    const dover_result r = run_dover(folder, row.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(snapshot(folder.path()), before);
  }
};

void make_fifo(const temp_dir& dir, const std::string& name) {
  fs::remove(dir / name);
  ASSERT_EQ(::mkfifo((dir / name).c_str(), 0644), 0);
}

TEST_F(RefusedWrites, WhatOpeningThePathForWritingRefuses) {
  const refused_case rows[] = {
      {"a loop of links", [](const temp_dir& d) {
         fs::create_symlink("y.a", d / "x.a");
         fs::create_symlink("x.a", d / "y.a");
       },
       {"-c", "x.a", "a.o"}, "x.a: Too many levels of symbolic links\n"},
      {"a path that ends in a slash", [](const temp_dir&) {}, {"-c", "zz.a/", "a.o"}, "zz.a/: Is a directory\n"},
      // A FIFO never makes a run wait: a library to change is a regular
      // file, and an extracted member without a reader cannot be written.
      {"a FIFO as the library to read", [](const temp_dir& d) { make_fifo(d, "f.a"); }, {"-r", "f.a", "a.o"},
       "f.a: not a regular file, so it is not changed\n"},
      {"a FIFO as the library to create", [](const temp_dir& d) { make_fifo(d, "f.a"); }, {"-c", "f.a", "a.o"},
       "f.a: not a regular file, so it is not changed\n"},
      {"a FIFO as the extracted file", [](const temp_dir& d) { make_fifo(d, "a.o"); }, {"-x", "lib.a", "a.o"},
       "a.o: No such device or address\n"},
  };
  for (const refused_case& row : rows) check(row);
}

TEST_F(RefusedWrites, WhatTheUserMayNotWrite) {
  if (!can_run_as_other_user()) GTEST_SKIP() << "dover cannot be run as another user here";
  // The folder is open to everyone; the files are root's.
  const auto open_folder = [](const temp_dir& d) { fs::permissions(d.path(), fs::perms(0777)); };
  const refused_case rows[] = {
      {"a read-only library of another user", [&](const temp_dir& d) {
         open_folder(d);
         fs::permissions(d / "lib.a", fs::perms(0444));
       },
       {"-r", "lib.a", "a.o"}, "lib.a: Permission denied\n"},
      {"a read-only library to create anew", [&](const temp_dir& d) {
         open_folder(d);
         fs::permissions(d / "lib.a", fs::perms(0444));
       },
       {"-c", "lib.a", "a.o"}, "lib.a: Permission denied\n"},
      {"extraction over a read-only file of another user", [&](const temp_dir& d) {
         open_folder(d);
         fs::permissions(d / "a.o", fs::perms(0444));
       },
       {"-x", "lib.a", "a.o"}, "a.o: Permission denied\n"},
  };
  for (const refused_case& row : rows) check(row, {.prefix = as_other_user});
}

// The kernel's protections are settings of the whole system, and the tests
// that set them run at the same time as other test processes: each takes
// its turn through a lock on a file that they share.
class protections_turn {
 public:
  protections_turn() : fd_(::open((fs::temp_directory_path() / "dover-test-protections.lock").c_str(),
                                  O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~protections_turn() {
    if (fd_ >= 0) ::close(fd_);
  }
  protections_turn(const protections_turn&) = delete;
  protections_turn& operator=(const protections_turn&) = delete;

 private:
  int fd_;
};

// Sets one of the kernel's protections (fs.protected_symlinks and the
// like) to `value` for the scope, and restores it; the caller holds the
// protections' turn.
class kernel_protection {
 public:
  kernel_protection(const std::string& name, const std::string& value) : setting_("/proc/sys/fs/" + name) {
    std::ifstream in(setting_);
    in >> old_;
    set_ = in && write(value);
  }
  ~kernel_protection() {
    if (set_) write(old_);
  }
  kernel_protection(const kernel_protection&) = delete;
  kernel_protection& operator=(const kernel_protection&) = delete;
  bool set() const { return set_; }

 private:
  bool write(const std::string& value) const {
    std::ofstream out(setting_);
    out << value << '\n';
    out.close();
    return !out.fail();
  }
  std::string setting_;
  std::string old_;
  bool set_ = false;
};

TEST_F(RefusedWrites, LinksPlantedInAStickyFolderAreNotFollowed) {
  // Root writes in a sticky folder open to everyone, where another user
  // planted a link to a file of root's: the kernel refuses to follow it, and
  // so must dover.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  const protections_turn turn;
  const kernel_protection guard("protected_symlinks", "1");
  if (!guard.set()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  const auto plant = [](const std::string& name) {
    return [name](const temp_dir& d) {
      fs::create_directory(d / "safe");
      std::ofstream(d / "safe/victim") << "root's own file\n";
      fs::permissions(d.path(), fs::perms(01777));
      fs::remove(d / name);
      fs::create_symlink("safe/victim", d / name);
      ASSERT_EQ(::lchown((d / name).c_str(), other_user, other_group), 0);
    };
  };
  const refused_case rows[] = {
      {"a library created over a planted link", plant("out.a"), {"-c", "out.a", "a.o"}, "out.a: Permission denied\n"},
      {"a member extracted over a planted link", plant("b.o"), {"-x", "lib.a", "b.o"}, "b.o: Permission denied\n"},
  };
  for (const refused_case& row : rows) check(row);
}

// Files and FIFOs that another user planted in a sticky folder open to
// everyone: where the kernel protects them, root's dover refuses to write
// them, as the kernel's own open that may create the file refuses, and a
// reader of a planted FIFO gets nothing.
TEST_F(RefusedWrites, FilesAndFifosPlantedInAStickyFolderAreNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  const auto planted = [](const std::string& name, bool fifo) {
    return [name, fifo](const temp_dir& d) {
      fs::permissions(d.path(), fs::perms(01777));
      if (fifo) {
        make_fifo(d, name);
      } else if (!d.exists(name)) {
        d.write(name, std::string("the planter's file\n"));
      }
      ASSERT_EQ(::chown((d / name).c_str(), other_user, other_group), 0);
      ASSERT_EQ(::chmod((d / name).c_str(), 0666), 0);
    };
  };
  const protections_turn turn;
  for (const char* level : {"1", "2"}) {
    SCOPED_TRACE(std::string("level ") + level);
    const kernel_protection regular("protected_regular", level), fifos("protected_fifos", level);
    if (!regular.set() || !fifos.set()) GTEST_SKIP() << "fs.protected_regular and fs.protected_fifos cannot be set here";
    const refused_case files[] = {
        {"a library created over a planted file", planted("lib.a", false), {"-c", "lib.a", "a.o"},
         "lib.a: Permission denied\n"},
        {"a planted library replaced into", planted("lib.a", false), {"-r", "lib.a", "a.o"},
         "lib.a: Permission denied\n"},
        {"a member extracted over a planted file", planted("a.o", false), {"-x", "lib.a", "a.o"},
         "a.o: Permission denied\n"},
    };
    for (const refused_case& row : files) check(row);
    // The planter reads the FIFO: without the protection dover would write
    // to it.
    const refused_case fifo_rows[] = {
        {"a library created over a planted FIFO", planted("out.a", true), {"-c", "out.a", "a.o"},
         "out.a: not a regular file, so it is not changed\n"},
        {"a member extracted over a planted FIFO", planted("a.o", true), {"-x", "lib.a", "a.o"},
         "a.o: Permission denied\n"},
    };
    for (const refused_case& row : fifo_rows) {
      check({row.title, [&](const temp_dir& d) {
               row.arrange(d);
               reader_ = ::open((d / row.args[1 + (row.args[0] == "-x")]).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
               ASSERT_GE(reader_, 0);
             },
             row.args, row.err});
      char byte;
      EXPECT_LE(::read(reader_, &byte, 1), 0) << "the planter read dover's bytes";
      ::close(reader_);
    }
  }
}

// Another user's library that a third user may write, in a sticky folder
// open to everyone, where the kernel lets no one but its owner replace it:
// the third user's run rewrites it in place, and it stays the owner's.
TEST_F(Writes, AnotherUsersLibraryInAStickyFolderIsWrittenInPlace) {
  if (!can_run_as_other_user()) GTEST_SKIP() << "dover cannot be run as another user here";
  const protections_turn turn;
  const kernel_protection regular("protected_regular", "0");
  if (!regular.set()) GTEST_SKIP() << "fs.protected_regular cannot be set here";
  ok({"-c", "lib.a", "a.o"});
  fs::permissions(dir.path(), fs::perms(01777));
  ASSERT_EQ(::chown((dir / "lib.a").c_str(), other_user, other_group), 0);
  ASSERT_EQ(::chmod((dir / "lib.a").c_str(), 0666), 0);
  const ino_t inode = status_of(dir / "lib.a").st_ino;
  ok({"-r", "lib.a", "b.o"}, {.prefix = {"setpriv", "--reuid=12345", "--regid=12345", "--clear-groups"}});
  const struct stat after = status_of(dir / "lib.a");
  EXPECT_EQ(after.st_ino, inode);
  EXPECT_EQ(after.st_uid, other_user);
  EXPECT_NE(listing("lib.a").find("b.o"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// The access list of a library, in the kernel's form (little-endian on every
// processor): owner rw, user 2002 rw, owning group r, mask rw, others r.
std::vector<char> access_list() {
  std::vector<char> list(4 + 5 * 8);
  const auto put = [&](std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) list[at + i] = static_cast<char>(value >> 8 * i);
  };
  put(0, 2, 4);  // the version of the form
  const struct {
    std::uint16_t tag, bits;
    std::uint32_t id;
  } entries[] = {{0x01, 6, ~0u}, {0x02, 6, 2002}, {0x04, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 4, ~0u}};
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    put(4 + 8 * i, entries[i].tag, 2);
    put(6 + 8 * i, entries[i].bits, 2);
    put(8 + 8 * i, entries[i].id, 4);
  }
  return list;
}

std::map<std::string, std::string> attributes_of(const fs::path& path) {
  std::map<std::string, std::string> attributes;
  std::vector<char> names(4096);
  const ssize_t length = ::listxattr(path.c_str(), names.data(), names.size());
  for (const char* name = names.data(); length > 0 && name < names.data() + length; name += std::strlen(name) + 1) {
    std::vector<char> value(4096);
    const ssize_t size = ::getxattr(path.c_str(), name, value.data(), value.size());
    attributes[name] = std::string(value.data(), static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
  }
  return attributes;
}

TEST_F(Writes, TheAccessListAndExtendedAttributesOfTheOldLibraryAreKept) {
  const std::vector<char> list = access_list();
  if (::setxattr((dir / "lib.a").c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0 ||
      ::setxattr((dir / "lib.a").c_str(), "user.origin", "board 7", 7, 0) != 0) {
    GTEST_SKIP() << "the file system here takes no access lists or extended attributes";
  }
  const auto before = attributes_of(dir / "lib.a");
  const unsigned mode = status_of(dir / "lib.a").st_mode & 07777;
  ok({"-d", "lib.a", "a.o"});
  EXPECT_EQ(attributes_of(dir / "lib.a"), before);
  EXPECT_EQ(status_of(dir / "lib.a").st_mode & 07777, mode);
}

// Another program holds a shared lock on the library until dover says that
// it waits for it, then lets it go: dover then takes the lock and goes on.
// The note is followed as dover writes it (its standard error goes to a
// file), so that a dover that starts slowly (under an emulator, on a loaded
// machine) still finds the lock held.
TEST_F(Writes, ARunThatWaitsForTheLockSaysSoOnce) {
  const std::string note = "dover: waiting for lib.a, locked by another program\n";
  const int held = ::open((dir / "lib.a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  auto release = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::minutes(2)) {
      std::ifstream said(dir / "waiting.err");
      if (std::string(std::istreambuf_iterator<char>(said), {}) == note) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(held);
  });
  const dover_result r =
      run_dover(dir, {"-r", "lib.a", "a.o"}, {.prefix = {"sh", "-c", "exec \"$0\" \"$@\" 2>waiting.err"}});
  release.get();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  std::ifstream said(dir / "waiting.err");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(said), {}), note);
}

TEST_F(Writes, AWritableLibraryInAFolderThatTakesNoNewFileIsWrittenInPlace) {
  if (!can_run_as_other_user()) GTEST_SKIP() << "dover cannot be run as another user here";
  ok({"-c", "lib.a", "a.o"});
  fs::permissions(dir / "lib.a", fs::perms(0666));
  fs::permissions(dir.path(), fs::perms(0755));
  const ino_t inode = status_of(dir / "lib.a").st_ino;
  ok({"-r", "lib.a", "b.o"}, {.prefix = as_other_user});
  const struct stat after = status_of(dir / "lib.a");
  EXPECT_EQ(after.st_ino, inode);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  const std::string listed = listing("lib.a");
  EXPECT_NE(listed.find("a.o"), std::string::npos) << listed;
  EXPECT_NE(listed.find("b.o"), std::string::npos) << listed;
}

TEST_F(Writes, HardLinksKeepNamingOneFile) {
  // Replaced by a shorter library, then by a longer one.
  fs::create_hard_link(dir / "lib.a", dir / "other.a");
  for (const auto& args : {std::vector<std::string>{"-d", "lib.a", "a.o"}, std::vector<std::string>{"-r", "lib.a", "a.o"}}) {
    ok(args);
    EXPECT_TRUE(fs::equivalent(dir / "lib.a", dir / "other.a"));
    EXPECT_EQ(dir.read("lib.a"), dir.read("other.a"));
    EXPECT_EQ(run_dover(dir, {"-t", "other.a"}).status, 0);
  }
  EXPECT_EQ(listing("other.a").find("a.o"), listing("other.a").rfind("a.o"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

TEST_F(Writes, ALinkToAMissingLibraryMakesItThroughTheLink) {
  fs::create_directory(dir / "real");
  fs::create_symlink("real/new.a", dir / "link.a");
  ok({"-c", "link.a", "a.o"});
  EXPECT_TRUE(fs::is_symlink(dir / "link.a"));
  EXPECT_EQ(run_dover(dir, {"-t", "real/new.a"}).status, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);
}

TEST_F(Writes, TheOwnerAndGroupOfTheOldLibraryAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the library to another user";
  ASSERT_EQ(::chown((dir / "lib.a").c_str(), other_user, other_group), 0);
  fs::permissions(dir / "lib.a", fs::perms(0640));
  ok({"-d", "lib.a", "a.o"});
  const struct stat after = status_of(dir / "lib.a");
  EXPECT_EQ(after.st_uid, other_user);
  EXPECT_EQ(after.st_gid, other_group);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST_F(Writes, ExtractedFilesNeverKeepSetIdBits) {
  for (const unsigned mode : {04755u, 02755u, 06755u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod((dir / "a.o").c_str(), mode), 0);
    ok({"-x", "lib.a", "a.o"});
    EXPECT_EQ(status_of(dir / "a.o").st_mode & 07777, 0755u);
  }
}

TEST_F(Writes, ALibraryPathNearTheSystemsLimit) {
  // 4,088 bytes, in folders of 250 characters each: the temporary file is
  // made relative to the library's folder, so its longer name never has to
  // fit in a path.
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path;
  for (int i = 0; i < 16; ++i) {
    const std::string name(250, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
    const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = next;
    path += name + "/";
  }
  ::close(folder);
  path += std::string(4088 - path.size() - 2, 'x') + ".a";
  ASSERT_EQ(path.size(), 4088u);
  ok({"-c", path, "a.o"});
  ok({"-r", path, "b.o"});
  const dover_result r = run_dover(dir, {"-t", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("b.o"), std::string::npos);
}

TEST_F(Writes, ALibraryReplacedByAnotherProgramWhileLockedIsNotOverwritten) {
  // The run reads its object from a FIFO, so that it holds the library's
  // lock until this test has renamed another library over the path.
  ASSERT_EQ(::mkfifo((dir / "slow.o").c_str(), 0644), 0);
  // Not inherited by the run, which would then wait for its own writer.
  const int fifo = ::open((dir / "slow.o").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  auto run = std::async(std::launch::async, [&] { return run_dover(dir, {"-r", "lib.a", "slow.o"}); });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto locked_by_the_run = [&] {
    const int fd = ::open((dir / "lib.a").c_str(), O_RDONLY | O_CLOEXEC);
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
  };
  while (!locked_by_the_run() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  dir.write("other.a", test_archive({{.name = "x.o", .data = test_object({"other"})}}));
  const auto replacement = dir.read("other.a");
  fs::rename(dir / "other.a", dir / "lib.a");

  // The object, then the end of the FIFO once the run has read it all.
  const auto object = test_object({"slow"});
  ASSERT_EQ(::write(fifo, object.data(), object.size()), static_cast<ssize_t>(object.size()));
  for (int unread = 1; unread > 0 && std::chrono::steady_clock::now() < deadline;) {
    ::ioctl(fifo, FIONREAD, &unread);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fifo);

  const dover_result r = run.get();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lib.a: changed by another program during this run\n");
  EXPECT_EQ(dir.read("lib.a"), replacement);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".lib.a")) << entry.path();
  }
}


// --- Hostile neighbours and faulty disks -----------------------------------------

// Another program that holds a file open: a process that opens `path` with
// `flags`, as the user `user` (the tests' own user, or another one where
// they run as root), takes the flock `lock` on it (0: none), and keeps it
// until this is destroyed. Only calls that are safe after a fork run in it.
class holder {
 public:
  holder(const fs::path& path, int flags, int lock, uid_t user) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const bool other = user != ::geteuid();
      if (other && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(1);
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
      if (fd < 0 || (lock != 0 && ::flock(fd, lock) != 0)) ::_exit(1);
      const char held = 1;
      if (::write(ready[1], &held, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
  }
  ~holder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  holder(const holder&) = delete;
  holder& operator=(const holder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// The user who holds files in the cases below: another user where the
// tests run as root, else the tests' own.
uid_t neighbour() { return ::geteuid() == 0 ? other_user : ::geteuid(); }

// Runs that may hang if they wait for what another program holds end after
// this long instead, and fail the test.
const std::vector<std::string> no_hang{"timeout", "60"};

// Another user plants a library in a sticky folder open to everyone and
// locks it: where the kernel protects planted files, root's writing runs are
// refused at once; where it does not, they wait for the lock only as long
// as DOVER_LOCK_WAIT allows. Either way nothing changes.
TEST_F(RefusedWrites, APlantedLockedLibraryIsRefusedOrWaitedForABoundedTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant and lock a library as another user";
  const protections_turn turn;
  for (const char* level : {"2", "0"}) {
    SCOPED_TRACE(std::string("fs.protected_regular ") + level);
    const kernel_protection regular("protected_regular", level);
    if (!regular.set()) GTEST_SKIP() << "fs.protected_regular cannot be set here";
    const std::string err = std::string(level) == "0"
                                ? "dover: lib.a is still locked by another program; nothing was changed\n"
                                : "lib.a: Permission denied\n";
    for (const char* operation : {"-c", "-r", "-d"}) {
      SCOPED_TRACE(operation);
      std::unique_ptr<holder> planter;
      check({"a planted, locked library",
             [&](const temp_dir& d) {
               fs::permissions(d.path(), fs::perms(01777));
               ASSERT_EQ(::chown((d / "lib.a").c_str(), other_user, other_group), 0);
               ASSERT_EQ(::chmod((d / "lib.a").c_str(), 0666), 0);
               planter = std::make_unique<holder>(d / "lib.a", O_RDONLY, LOCK_EX, other_user);
               ASSERT_TRUE(planter->held());
             },
             {operation, "lib.a", "a.o"}, err},
            {.env = {"DOVER_LOCK_WAIT=1"}, .prefix = no_hang});
    }
  }
}

// Anyone who may read a library may lock it; a writing run then waits for
// the lock, says so after a second, and ends at the bound (some seconds
// later, so that a loaded machine still sees the note first).
TEST_F(RefusedWrites, AReadersSharedLockEndsTheWaitAtItsBound) {
  std::unique_ptr<holder> reader;
  check({"a library that a reader keeps locked",
         [&](const temp_dir& d) {
           fs::permissions(d.path(), fs::perms(0755));
           fs::permissions(d / "lib.a", fs::perms(0644));
           reader = std::make_unique<holder>(d / "lib.a", O_RDONLY, LOCK_SH, neighbour());
           ASSERT_TRUE(reader->held());
         },
         {"-r", "lib.a", "a.o"},
         "dover: waiting for lib.a, locked by another program\n"
         "dover: lib.a is still locked by another program; nothing was changed\n"},
        {.env = {"DOVER_LOCK_WAIT=5"}, .prefix = no_hang});
}

// A FIFO at the library's path, held open by its owner so that opening or
// reading it would wait: every writing run refuses it at once.
TEST_F(RefusedWrites, AFifoHeldOpenAtTheLibrarysPathIsRefusedAtOnce) {
  for (const char* operation : {"-c", "-r", "-d"}) {
    SCOPED_TRACE(operation);
    std::unique_ptr<holder> owner;
    check({"a FIFO held open",
           [&](const temp_dir& d) {
             fs::permissions(d.path(), fs::perms(01777));
             make_fifo(d, "lib.a");
             ASSERT_EQ(::chown((d / "lib.a").c_str(), neighbour(), neighbour()), 0);
             ASSERT_EQ(::chmod((d / "lib.a").c_str(), 0666), 0);
             owner = std::make_unique<holder>(d / "lib.a", O_RDWR, 0, neighbour());
             ASSERT_TRUE(owner->held());
           },
           {operation, "lib.a", "a.o"}, "lib.a: not a regular file, so it is not changed\n"},
          {.prefix = no_hang});
  }
}

TEST_F(RefusedWrites, AnInvalidLockWaitIsRefusedBeforeAnythingIsWritten) {
  check({"a lock wait that is not a count of seconds", [](const temp_dir&) {}, {"-r", "lib.a", "a.o"},
         "", "error: invalid DOVER_LOCK_WAIT \"1.5\": not a decimal number of seconds of at most six digits\n"},
        {.env = {"DOVER_LOCK_WAIT=1.5"}});
}

// A library read from a stream that never ends stops at the largest
// library that the symbol index can address. It holds that much memory
// first, so the test runs only where memory is plenty, and not where a
// sanitizer or an emulator would make it take minutes (the library's own
// tests show the same stop at a small bound).
TEST_F(RefusedWrites, ALibraryFromAStreamIsReadOnlyUpToTheLargestLibrary) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "holding 6 GiB under the sanitizer takes too long";
#endif
  SKIP_UNDER_EMULATOR("holding 6 GiB under the emulator takes too long");
  long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0 || static_cast<double>(pages) * static_cast<double>(page) < 16e9) {
    GTEST_SKIP() << "needs 16 GB of free memory to hold a stream of 6 GiB";
  }
  make_fifo(dir, "f.a");
  // Held open to read until the reader under test is done, so that the
  // writer's open never waits and that reader never finds the stream ended
  // before it began; once it is closed, the writer's next write fails.
  const int until_written = ::open((dir / "f.a").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(until_written, 0);
  auto feed = std::async(std::launch::async, [&] {
    block_broken_pipe_signal();
    const int fifo = ::open((dir / "f.a").c_str(), O_WRONLY | O_CLOEXEC);
    std::vector<char> block(1 << 20, 0);
    std::memcpy(block.data(), "!<arch>\n", 8);
    std::uint64_t fed = 0;
    while (::write(fifo, block.data(), block.size()) > 0) {
      fed += block.size();
      block.assign(block.size(), 0);
    }
    ::close(fifo);
    return fed;
  });
  const dover_result r = run_dover(dir, {"-t", "f.a"}, {.prefix = no_hang});
  ::close(until_written);
  const std::uint64_t fed = feed.get();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: \"f.a\" holds more than the largest library that the symbol index can address\n");
  EXPECT_EQ(r.err, "");
  EXPECT_LT(fed, (std::uint64_t{6} << 30) + (std::uint64_t{64} << 20));
}

// A folder whose default access list lets another user read and write new
// files, and a library of mode 0640 with no list of its own: the library
// written anew takes no entry from the folder.
TEST_F(Writes, AFoldersDefaultAccessListDoesNotWidenTheNewLibrary) {
  fs::permissions(dir / "lib.a", fs::perms(0640));
  if (run_process({"setfacl", "-d", "-m", "u:65534:rw", "."}, dir.path(), child_environment({})).status != 0) {
    GTEST_SKIP() << "no setfacl, or the file system here takes no access lists";
  }
  ok({"-r", "lib.a", "a.o"});
  EXPECT_FALSE(attributes_of(dir / "lib.a").contains("system.posix_acl_access"));
  EXPECT_EQ(status_of(dir / "lib.a").st_mode & 07777, 0640u);
}

// A user who is neither the owner nor in the group of a library that others
// may write replaces it: the new file is the user's, of the user's group,
// and neither that group nor the old one may do more than before.
TEST_F(Writes, ANewLibraryOfAnotherGroupGivesNoGroupMoreAccess) {
  if (!can_run_as_other_user()) GTEST_SKIP() << "dover cannot be run as another user here";
  constexpr gid_t old_group = 4242;
  fs::permissions(dir.path(), fs::perms(0777));
  ASSERT_EQ(::chown((dir / "lib.a").c_str(), 0, old_group), 0);
  ASSERT_EQ(::chmod((dir / "lib.a").c_str(), 0646), 0);  // the group reads; others read and write
  ok({"-r", "lib.a", "b.o"}, {.prefix = as_other_user});
  const struct stat after = status_of(dir / "lib.a");
  EXPECT_EQ(after.st_gid, other_group);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
}

// A command line with an error writes no file, whatever the operation.
TEST_F(RefusedWrites, ACommandLineWithAnErrorExtractsNothing) {
  std::vector<std::string> too_many{"-x", "lib.a"};
  for (int i = 0; i < 257; ++i) too_many.push_back("a.o");
  const auto own_newer_file = [](const temp_dir& d) { d.write("a.o", std::string("the user's own, newer a.o\n")); };
  const refused_case rows[] = {
      {"a second operation", own_newer_file, {"-x", "-d", "lib.a", "a.o"}, "",
       "error: multiple library operations selected\n"},
      {"too many names", own_newer_file, too_many, "", "error: exceeded maximum number of object files\n"},
  };
  for (const refused_case& row : rows) check(row);
}

// A file system of its own, of `size` bytes, mounted at `at` for the scope.
class small_file_system {
 public:
  small_file_system(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directory(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~small_file_system() {
    if (mounted_) ::umount(at_.c_str());
  }
  small_file_system(const small_file_system&) = delete;
  small_file_system& operator=(const small_file_system&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The disk fills while a library with another hard link is rewritten in
// place: the library may be damaged, but the whole new one is kept in the
// temporary file, which the run names by a path that leads to it, also
// when the library was reached through a symbolic link.
TEST_F(Writes, AFullDiskDuringARewriteInPlaceKeepsTheNewLibrary) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  // The new library fits once beside the old one, not twice.
  dir.write("big.o", test_object(test_object_spec{.globals = {"big"}, .data_bytes = 1 << 20}));
  fs::create_directory(dir / "links");
  fs::create_symlink("../disk/lib.a", dir / "links/lib.a");
  for (const std::string& library : {utf8_text(dir / "disk/lib.a"), std::string("links/lib.a")}) {
    SCOPED_TRACE(library);
    const small_file_system disk(dir / "disk", "1536k");
    if (!disk.mounted()) GTEST_SKIP() << "a small file system cannot be mounted here";
    fs::copy_file(dir / "lib.a", dir / "disk/lib.a");
    fs::create_hard_link(dir / "disk/lib.a", dir / "disk/other.a");
    const dover_result r = run_dover(dir, {"-r", library, "big.o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::smatch kept;
    ASSERT_TRUE(std::regex_match(r.err, kept,
                                 std::regex(std::regex_replace(library, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                            ": No space left on device\ndover: the new library is kept in (.*)\n")))
        << r.err;
    EXPECT_TRUE(fs::equivalent((dir / kept[1].str()).parent_path(), dir / "disk")) << kept[1].str();
    const dover_result listed = run_dover(dir, {"-t", kept[1].str()});
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("big.o"), std::string::npos);
    EXPECT_NE(listed.out.find("a.o"), std::string::npos);
  }
}

// Another program cuts the library short while runs map it: each says so
// once, with the documented message, whichever of its threads meets the
// lost part, and the library is left as that program left it.
TEST_F(Writes, ALibraryCutShortWhileMappedIsReportedOnce) {
#ifdef KV_PORTABLE
  GTEST_SKIP() << "this build reads files and never maps them";
#endif
  std::vector<test_member> members;
  for (int i = 0; i < 64; ++i) {
    members.push_back({.name = "m" + std::to_string(i) + ".o",
                       .data = test_object(test_object_spec{.globals = {"s" + std::to_string(i)}, .data_bytes = 4096})});
  }
  const std::vector<std::uint8_t> whole = test_archive(members);
  ASSERT_GT(whole.size(), std::size_t{64} << 10);  // mapped, not read
  ASSERT_EQ(::mkfifo((dir / "slow.o").c_str(), 0644), 0);
  const std::vector<std::uint8_t> object = test_object({"slow"});
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    dir.write("lib.a", whole);
    auto started = std::async(std::launch::async, [&] { return run_dover(dir, {"-r", "lib.a", "slow.o"}, {.prefix = no_hang}); });
    // Opening the FIFO for writing waits until the run opens it to read its
    // object, after it has mapped the library.
    const int fifo = ::open((dir / "slow.o").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    fs::resize_file(dir / "lib.a", whole.size() / 2);
    ASSERT_EQ(::write(fifo, object.data(), object.size()), static_cast<ssize_t>(object.size()));
    ::close(fifo);
    const dover_result r = started.get();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lib.a: the file was cut short while it was being read\n");
    EXPECT_EQ(dir.read("lib.a"), std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));
  }
}

// The version and the usage text asked for, on a stream that cannot take
// them: the run fails.
TEST_F(Writes, AVersionOrUsageTextThatIsLostEndsWithStatusOne) {
  const dover_result version = run_dover(dir, {"-v"}, {.prefix = {"sh", "-c", "exec \"$0\" \"$@\" 2>/dev/full"}});
  EXPECT_EQ(version.status, 1);
  const dover_result usage = run_dover(dir, {"-h"}, {.limits = child_limits{.output = "/dev/full"}});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "standard output: No space left on device\n");
}

}  // namespace

// Runs of -r on a library of a few thousand members, ended by a signal at
// random moments (through `timeout`): the library is always the old one or
// the whole new one, and a signal that a process can catch leaves no
// temporary file behind. SIGKILL may leave one: nothing can remove it.
TEST(KilledRuns, LeaveTheOldOrTheNewLibrary) {
  temp_dir dir;
  constexpr int member_count = 2000;
  std::vector<test_member> members;
  for (int i = 0; i < member_count; ++i) {
    members.push_back({.name = "m" + std::to_string(i) + ".o", .data = test_object({"s" + std::to_string(i)})});
  }
  dir.write("lib.a", test_archive(members));
  dir.write("new.o", test_object({"fresh"}));
  const std::vector<std::uint8_t> old = dir.read("lib.a");
  const std::vector<std::string> args{"-r", "lib.a", "new.o"};

  // How long an undisturbed run takes; the signals come within that time.
  const auto start = std::chrono::steady_clock::now();
  const dover_result undisturbed = run_dover(dir, args, {.prefix = {"timeout", "60"}});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (undisturbed.status == 127) GTEST_SKIP() << "no timeout command here";
  ASSERT_EQ(undisturbed.status, 0) << undisturbed.out << undisturbed.err;

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0.0, took.count());
  const struct {
    const char* name;
    int number;
    int runs;
  } signals[] = {{"TERM", SIGTERM, 24}, {"INT", SIGINT, 4}, {"HUP", SIGHUP, 4}, {"KILL", SIGKILL, 24}};
  for (const auto& signal : signals) {
    for (int run = 0; run < signal.runs; ++run) {
      dir.write("lib.a", old);
      const std::string delay = std::to_string(moment(random));
      SCOPED_TRACE(std::string("SIG") + signal.name + " after " + delay + " s");
      const dover_result r =
          run_dover(dir, args, {.prefix = {"timeout", "--preserve-status", "-s", signal.name, delay}});
      EXPECT_TRUE(r.status == 0 || r.status == 128 + signal.number) << r.status << r.out << r.err;
      if (dir.read("lib.a") != old) {
        const dover_result list = run_dover(dir, {"-t", "lib.a"});
        EXPECT_EQ(list.status, 0) << list.out;
        EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), member_count + 1);
        EXPECT_NE(list.out.find("\nnew.o "), std::string::npos);
      }
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (!entry.path().filename().string().starts_with(".lib.a.")) continue;
        EXPECT_EQ(signal.number, SIGKILL) << "left behind: " << entry.path();
        fs::remove(entry.path());
      }
    }
  }
}
