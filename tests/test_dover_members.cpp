// SPDX-License-Identifier: Apache-2.0
// Create, replace, delete and extract through the real binary, and the
// write-back: only without errors, and the old archive kept whole when the
// write fails.

#include <gtest/gtest.h>

#include <sys/stat.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "archive_builder.h"
#include "dover_run.h"
#include "test_objects.h"

namespace {

namespace fs = std::filesystem;

class Members : public testing::Test {
 protected:
  // Writes object files defining one global symbol each, named after them.
  void objects(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      fs::create_directories((dir / name).parent_path());
      std::string symbol = fs::path(name).stem().string();
      for (char& c : symbol) {
        if (c == '\\') c = '_';
      }
      dir.write(name, test_object({"sym_" + symbol}));
    }
  }

  // The names of the members that "dover -t" lists, in order.
  std::vector<std::string> listed(const std::string& archive = "lib.a") {
    const dover_result r = run_dover(dir, {"-t", archive});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < r.out.size()) {
      const std::size_t end = r.out.find('\n', start);
      const std::string line = r.out.substr(start, end - start);
      names.push_back(line.substr(0, line.find("  ")));
      start = end + 1;
    }
    return names;
  }

  dover_result ok(const std::vector<std::string>& args) {
    const dover_result r = run_dover(dir, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
    return r;
  }

  temp_dir dir;
};

TEST_F(Members, MemberNamesAreBaseNames) {
  objects({"dir/sub/x.o", "dir\\y.o", "d1/z.o", "my dir/w.o"});
  ok({"-c", "lib.a", "dir/sub/x.o", "dir\\y.o", "d1/z.o", "my dir/w.o"});
#ifdef _WIN32
  // A backslash separates folders too, so it is in no member name.
  EXPECT_EQ(listed(), (std::vector<std::string>{"x.o", "y.o", "z.o", "w.o"}));
  const dover_result r = run_dover(dir, {"-d", "lib.a", "dir\\y.o"});
  EXPECT_EQ(r.out, "error: invalid object name \"dir\\y.o\"\n");
  EXPECT_EQ(r.status, 1);
#else
  EXPECT_EQ(listed(), (std::vector<std::string>{"x.o", "dir\\y.o", "z.o", "w.o"}));
#endif
}

// One file named twice in a run, by one path or by two, is one member,
// stored once (two different files of one base name are refused: see
// ErrorsEndTheLoopAndKeepTheArchive). A file of the name of a member of an
// earlier run replaces it as always.
TEST_F(Members, OneFileByTwoPathsIsOneMember) {
  objects({"a.o", "b.o", "d1/z.o", "d2/z.o"});
  ok({"-c", "lib.a", "a.o"});
  ok({"-r", "lib.a", "d1/z.o", "b.o", "./d1/z.o", "d2/../d1/z.o", "d1/z.o"});
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.o", "b.o", "z.o"}));
  ok({"-r", "lib.a", "d2/z.o"});
  ok({"-x", "lib.a", "z.o"});
  EXPECT_EQ(dir.read("z.o"), dir.read("d2/z.o"));
#ifndef _WIN32
  fs::create_symlink("d2", dir / "link");
  ok({"-c", "lib.a", "d2/z.o", "link/z.o"});
  EXPECT_EQ(listed(), std::vector<std::string>{"z.o"});
#endif
}

TEST_F(Members, ReplaceMovesToTheEndAndAppendsNewNames) {
  objects({"a.o", "b.o", "c.o", "d.o"});
  ok({"-c", "lib.a", "a.o", "b.o", "c.o"});
  ok({"-r", "lib.a", "a.o"});
  EXPECT_EQ(listed(), (std::vector<std::string>{"b.o", "c.o", "a.o"}));
  ok({"-r", "lib.a", "d.o"});
  EXPECT_EQ(listed(), (std::vector<std::string>{"b.o", "c.o", "a.o", "d.o"}));
}

TEST_F(Members, CreateNeverExaminesTheOldFile) {
  objects({"a.o", "b.o"});
  dir.write("lib.a", "not an archive at all");
  ok({"-c", "lib.a", "a.o"});
  EXPECT_EQ(listed(), std::vector<std::string>{"a.o"});
  ok({"-c", "lib.a", "b.o"});
  EXPECT_EQ(listed(), std::vector<std::string>{"b.o"});
}

TEST_F(Members, ErrorsEndTheLoopAndKeepTheArchive) {
  objects({"a.o", "b.o", "c.o", "my timer.o", " a.o", "tab\t.o", "line\n.o", "cr\r.o", "ff\f.o", "d1/z.o", "d2/z.o"});
  dir.write("notobj.o", "hello");
  fs::create_directory(dir / "copy");
  fs::copy_file(dir / "d1/z.o", dir / "copy/z.o");
  const std::string two_files = "error: objects \"d1/z.o\" and \"d2/z.o\" would both be member \"z.o\"\n";
  ok({"-c", "lib.a", "a.o", "b.o"});
  const auto before = dir.read("lib.a");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-d", "lib.a", "a.o", "a.o"}, "error: object \"a.o\" not found\n"},
      {{"-d", "lib.a", "A.o"}, "error: object \"A.o\" not found\n"},
      {{"-d", "lib.a", "/"}, "error: invalid object name \"/\"\n"},
      {{"-d", "lib.a", "x/a.o", "b.o"}, "error: invalid object name \"x/a.o\"\n"},
      {{"-r", "lib.a", "c.o", "notobj.o", "missing.o"}, "error: \"notobj.o\" is not a valid object file\n"},
      {{"-r", "lib.a", "missing.o"}, "error: \"missing.o\" is not a valid object file\n"},
      {{"-r", "-q", "lib.a", "missing.o"}, ""},
      {{"-c", "lib.a", "a.o", "b.o", "notobj.o"}, "error: \"notobj.o\" is not a valid object file\n"},
      // A member name is read back up to its first white space.
      {{"-r", "lib.a", "c.o", "my timer.o", "missing.o"}, "error: invalid object name \"my timer.o\"\n"},
      {{"-r", "lib.a", " a.o"}, "error: invalid object name \" a.o\"\n"},
      {{"-c", "lib.a", "a.o", "tab\t.o"}, "error: invalid object name \"tab\t.o\"\n"},
      {{"-r", "lib.a", "line\n.o"}, "error: invalid object name \"line\n.o\"\n"},
      {{"-r", "lib.a", "cr\r.o"}, "error: invalid object name \"cr\r.o\"\n"},
      {{"-r", "lib.a", "ff\f.o"}, "error: invalid object name \"ff\f.o\"\n"},
      // Two different files would be one member: the earlier would be lost.
      {{"-c", "lib.a", "d1/z.o", "d2/z.o"}, two_files},
      {{"-r", "lib.a", "d1/z.o", "c.o", "d2/z.o", "missing.o"}, two_files},
      {{"-r", "lib.a", "d1/z.o", "./d1/z.o", "d2/z.o"}, two_files},
      {{"-r", "-q", "lib.a", "d1/z.o", "d2/z.o"}, ""},
      {{"-r", "lib.a", "copy/z.o", "d1/z.o"},  // equal bytes, two files
       "error: objects \"copy/z.o\" and \"d1/z.o\" would both be member \"z.o\"\n"},
  };
  for (const auto& c : cases) {
    const dover_result r = run_dover(dir, c.args);
    EXPECT_EQ(r.out, c.out) << c.args[2];
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_EQ(dir.read("lib.a"), before) << c.args[2];
  }
  // A failed create writes nothing at all.
  EXPECT_EQ(run_dover(dir, {"-c", "new.a", "a.o", "notobj.o"}).status, 1);
  EXPECT_EQ(run_dover(dir, {"-c", "new.a", "d1/z.o", "d2/z.o"}).status, 1);
  EXPECT_FALSE(dir.exists("new.a"));
}

TEST_F(Members, DeleteAndDeleteEverything) {
  objects({"a.o", "b.o", "c.o"});
  ok({"-c", "lib.a", "a.o", "b.o", "c.o"});
  ok({"-d", "lib.a", "b.o"});
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.o", "c.o"}));
  ok({"-d", "lib.a", "a.o", "c.o"});
  EXPECT_EQ(dir.read("lib.a"), bytes_of("!<arch>\n"));
  EXPECT_EQ(listed(), std::vector<std::string>{});
}

// Fewer bytes than a member header after the last member (a line end or
// padding that another tool added, a header cut short) are ignored: every
// operation works as on the library without them, and a run that writes
// the library back leaves them out.
TEST_F(Members, BytesAfterTheLastMemberAreIgnoredAndDropped) {
  objects({"a.o", "b.o"});
  ok({"-c", "lib.a", "a.o", "b.o"});
  const auto clean = dir.read("lib.a");
  const auto written_by = [&](const std::vector<std::uint8_t>& library, const std::vector<std::string>& args) {
    dir.write("lib.a", library);
    ok(args);
    return dir.read("lib.a");
  };
  const auto listing = run_dover(dir, {"-t", "lib.a"}).out;
  const auto deleted = written_by(clean, {"-d", "lib.a", "a.o"});

  auto cut_header = test_member_header({.name = "z.o"});
  cut_header.resize(150);
  const struct {
    std::string what;
    std::vector<std::uint8_t> tail;
  } cases[] = {
      {"a line end", bytes_of("\n")},
      {"279 bytes of padding", std::vector<std::uint8_t>(279, 0)},
      {"a header cut short", cut_header},
  };
  for (const auto& c : cases) {
    auto library = clean;
    library.insert(library.end(), c.tail.begin(), c.tail.end());
    dir.write("lib.a", library);
    const dover_result list = run_dover(dir, {"-t", "lib.a"});
    EXPECT_EQ(list.out, listing) << c.what;
    EXPECT_EQ(list.status, 0) << c.what;
    EXPECT_EQ(run_dover(dir, {"-s", "lib.a"}).status, 0) << c.what;
    EXPECT_EQ(written_by(library, {"-d", "lib.a", "a.o"}), deleted) << c.what;
  }
  // A library that is the magic and a line end holds no member.
  dir.write("lib.a", "!<arch>\n\n");
  EXPECT_EQ(listed(), std::vector<std::string>{});
}

TEST_F(Members, ExtractNamesAndContents) {
  temp_dir src;
  for (const char* name : {"foo", "a.b.c", "plain.o"}) src.write(name, test_object({std::string("s_") + name[0]}));
  const std::string foo = (src / "foo").string(), abc = (src / "a.b.c").string(), plain = (src / "plain.o").string();
  ok({"-c", "lib.a", foo, abc, plain});
  ok({"-x", "lib.a", "foo", "a.b.c", "plain.o"});
  EXPECT_EQ(dir.read("foo.o"), src.read("foo"));
  EXPECT_EQ(dir.read("a.b.c"), src.read("a.b.c"));
  EXPECT_EQ(dir.read("plain.o"), src.read("plain.o"));
  EXPECT_FALSE(dir.exists("foo"));
}

TEST_F(Members, ExtractUnderTheArchivesOwnName) {
  // The member's bytes are a view of the archive that the output replaces.
  fs::create_directories(dir / "src");
  dir.write("src/a.o", test_object(test_object_spec{.globals = {"f"}, .data_bytes = 100000}));
  ok({"-c", "a.o", "src/a.o"});
  ok({"-x", "a.o", "a.o"});
  EXPECT_EQ(dir.read("a.o"), dir.read("src/a.o"));
}

TEST_F(Members, ExtractOutputThatCannotBeWrittenIsFatal) {
  objects({"a.o"});
  ok({"-c", "lib.a", "a.o"});
  fs::remove(dir / "a.o");
  fs::create_directory(dir / "a.o");
  const dover_result r = run_dover(dir, {"-x", "-q", "lib.a", "a.o"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "a.o: " + system_error_text(EISDIR, 5 /* ERROR_ACCESS_DENIED */) + "\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Members, ReadingRunsNeverRewriteTheArchive) {
  objects({"a.o", "b.o"});
  ok({"-c", "lib.a", "a.o", "b.o"});
  const auto before = fs::last_write_time(dir / "lib.a");
  const auto inode = [&] {
    struct stat info {};
    ::stat((dir / "lib.a").string().c_str(), &info);
    return info.st_ino;
  };
  const auto ino = inode();
  for (const auto& args : {std::vector<std::string>{"-t", "lib.a"}, std::vector<std::string>{"-s", "lib.a"},
                           std::vector<std::string>{"-x", "lib.a", "a.o"}}) {
    EXPECT_EQ(run_dover(dir, args).status, 0) << args[0];
  }
  EXPECT_EQ(fs::last_write_time(dir / "lib.a"), before);
  EXPECT_EQ(inode(), ino);
}

TEST_F(Members, SymbolicLinkIsKeptAndPermissionsSurvive) {
  SKIP_ON_WINDOWS("symbolic links and permission bits");
  objects({"a.o", "b.o"});
  fs::create_directory(dir / "real");
  ok({"-c", "real/lib.a", "a.o"});
  fs::permissions(dir / "real/lib.a", fs::perms(0640));
  fs::create_symlink("real/lib.a", dir / "lib.a");
  ok({"-r", "lib.a", "b.o"});
  EXPECT_TRUE(fs::is_symlink(dir / "lib.a"));
  EXPECT_EQ(listed("real/lib.a"), (std::vector<std::string>{"a.o", "b.o"}));
  EXPECT_EQ(fs::status(dir / "real/lib.a").permissions(), fs::perms(0640));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);
}

TEST_F(Members, NewArchiveModeFollowsTheUmask) {
  SKIP_ON_WINDOWS("permission bits");
  objects({"a.o"});
  const dover_result r = run_dover(dir, {"-c", "lib.a", "a.o"}, {.limits = child_limits{.umask = 027}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fs::status(dir / "lib.a").permissions(), fs::perms(0640));
}

#if !defined(__SANITIZE_ADDRESS__)
// An allocation that fails ends the run with its own message. (The address
// sanitizer reserves more address space than the limit allows.)
TEST_F(Members, AllocationFailureIsFatal) {
  SKIP_ON_WINDOWS("resource limits");
  SKIP_UNDER_EMULATOR("the emulator does not apply the address-space limit that run_limited sets");
  dir.write("huge.a", "!<arch>\n");
  fs::resize_file(dir / "huge.a", std::uintmax_t{1} << 30);
  const dover_result r = run_dover(dir, {"-t", "huge.a"}, {.limits = child_limits{.address_space = 256 << 20}});
  EXPECT_EQ(r.err, " error allocating memory\n");
  EXPECT_EQ(r.status, 1);
}
#endif

// Object files of 2 GiB and more, made sparse. The size field of a member
// holds a signed 32-bit value: the largest such size is stored whole, a
// larger file is refused before it is read (under a limit of the address
// space far below its size, where the sanitizer allows one).
TEST_F(Members, ObjectsTooLargeForAMemberAreRefusedUnread) {
  objects({"a.o"});
  ok({"-c", "lib.a", "a.o"});
  const auto before = dir.read("lib.a");
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)  // the sanitizer's reserve; no limits on Windows
  const dover_options small_address_space;
#else
  const dover_options small_address_space{.limits = child_limits{.address_space = 512 << 20}};
#endif
  for (const std::uintmax_t size : {std::uintmax_t{2'147'483'648}, std::uintmax_t{2'200'000'000},
                                    std::uintmax_t{4'300'000'000}}) {
    dir.write("big.o", test_object({"big"}));
    fs::resize_file(dir / "big.o", size);
    for (const char* operation : {"-c", "-r"}) {
      const dover_result r = run_dover(dir, {operation, "lib.a", "a.o", "big.o"}, small_address_space);
      EXPECT_EQ(r.out, "error: object file \"big.o\" is too large for a library member\n") << size << operation;
      EXPECT_EQ(r.err, "") << size << operation;
      EXPECT_EQ(r.status, 1) << size << operation;
      EXPECT_EQ(dir.read("lib.a"), before) << size << operation;
    }
  }
}

// An object read from a FIFO tells no size: the run stops reading it as soon
// as it holds more bytes than a member can, and refuses it, within an
// address space that holds that much once and not twice.
TEST_F(Members, ObjectStreamsTooLargeForAMemberAreRefusedEarly) {
  SKIP_ON_WINDOWS("FIFOs and resource limits");
#ifndef _WIN32
  objects({"a.o"});
  ok({"-c", "lib.a", "a.o"});
  const auto before = dir.read("lib.a");
  const std::string fifo = (dir / "big.o").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Open for reading and writing until the run ends: the run never finds
  // the FIFO without a writer, nor the writer without a reader. Once the
  // writer has given all it has, it lets go too, so that a run that reads
  // on finds the end rather than waiting.
  std::atomic<int> hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold.load(), 0);
  const auto let_go = [&] {
    const int fd = hold.exchange(-1);
    if (fd >= 0) ::close(fd);
  };
  constexpr std::uint64_t stream_size = (std::uint64_t{1} << 31) + (64 << 20);
  std::uint64_t sent = 0;
  std::thread writer([&] {
    block_broken_pipe_signal();
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
#ifdef F_SETPIPE_SZ
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer, larger reads and writes
#endif
    std::vector<char> chunk(1 << 20);
    chunk[0] = 'J';
    chunk[1] = 'Q';
    for (ssize_t got; sent < stream_size && (got = ::write(fd, chunk.data(), chunk.size())) > 0;) {
      sent += static_cast<std::uint64_t>(got);
      chunk[0] = chunk[1] = 0;
    }
    let_go();
    ::close(fd);
  });
#ifdef __SANITIZE_ADDRESS__  // the sanitizer's reserve exceeds the limit
  const dover_options limited;
#else
  const dover_options limited{.limits = child_limits{.address_space = std::uint64_t{3} << 30}};
#endif
  const dover_result r = run_dover(dir, {"-r", "lib.a", "a.o", "big.o"}, limited);
  let_go();
  writer.join();
  EXPECT_EQ(r.out, "error: object file \"big.o\" is too large for a library member\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(sent, stream_size);
  EXPECT_EQ(dir.read("lib.a"), before);
#endif
}

std::uint64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") return kib << 10;
    meminfo.ignore(64, '\n');
  }
  return 0;
}

TEST_F(Members, ObjectOfTheLargestMemberSizeIsStoredWhole) {
  // The run holds the file and the new library's pieces; a sanitizer adds
  // its own share.
  if (available_memory() < (std::uint64_t{8} << 30)) GTEST_SKIP() << "needs 8 GiB of free memory";
  constexpr std::uintmax_t size = 2'147'483'647;
  dir.write("big.o", test_object({"big"}));
  fs::resize_file(dir / "big.o", size);
  ok({"-c", "lib.a", "big.o"});
  // The magic, the index of the one symbol "big" and the member, whole.
  constexpr std::uintmax_t index = 280 + 4 + 4 + 4;
  EXPECT_EQ(fs::file_size(dir / "lib.a"), 8 + index + 280 + size);
  // The member's size field: ten digits fill it.
  std::ifstream library(dir / "lib.a", std::ios::binary);
  library.seekg(static_cast<std::streamoff>(8 + index + 268));
  std::string field(10, '\0');
  library.read(field.data(), 10);
  EXPECT_EQ(field, "2147483647");
}

TEST_F(Members, ADeviceIsNeverALibraryToChange) {
  objects({"a.o"});
#ifdef _WIN32
  const std::string device = "NUL";
#else
  const std::string device = "/dev/null";
#endif
  for (const char* operation : {"-c", "-r"}) {
    const dover_result r = run_dover(dir, {operation, device, "a.o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, device + ": not a regular file, so it is not changed\n");
  }
}

// An archive of a few megabytes, replaced under a file-size limit that the
// new archive exceeds.
class CrashSafety : public Members {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      dir.write("big" + std::to_string(i) + ".o",
                test_object(test_object_spec{.globals = {"big" + std::to_string(i)}, .data_bytes = 1 << 20}));
    }
    dir.write("new.o", test_object({"fresh"}));
    ok({"-c", "lib.a", "big0.o", "big1.o", "big2.o", "big3.o"});
    before = dir.read("lib.a");
  }

  dover_result replace_with_limit(bool ignore_signal) {
    return run_dover(dir, {"-r", "lib.a", "big1.o", "new.o"},
                     {.limits = child_limits{.file_size = 2 << 20, .ignore_file_size_signal = ignore_signal}});
  }

  std::vector<std::uint8_t> before;
};

TEST_F(CrashSafety, FailedExtractIsFatal) {
  SKIP_ON_WINDOWS("resource limits");
  const dover_result r = run_dover(dir, {"-x", "lib.a", "big1.o"},
                                   {.limits = child_limits{.file_size = 1 << 20, .ignore_file_size_signal = true}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "big1.o: File too large\n");
  EXPECT_EQ(dir.read("lib.a"), before);
}

TEST_F(CrashSafety, FailedWriteIsFatalAndCleansUp) {
  SKIP_ON_WINDOWS("resource limits");
  // Whether the run was started with SIGXFSZ ignored or not, a write past
  // the limit is an error, not the end of the process.
  for (const bool ignored : {false, true}) {
    const dover_result r = replace_with_limit(ignored);
    EXPECT_EQ(r.status, 1) << ignored;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lib.a: File too large\n");
    EXPECT_EQ(dir.read("lib.a"), before);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".lib.a")) << entry.path();
    }
  }
}

}  // namespace
