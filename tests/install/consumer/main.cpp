// SPDX-License-Identifier: Apache-2.0
// A program of another tool of the toolchain, built against the installed
// library: it meets each failure that a long-running host meets (a missing
// library, a file that is no library, a library cut short, a damaged
// member, an object that is not there, a folder that is not there), checks
// the library's answer to each, and goes on to the next in the same
// process; then it does the same on two threads at once, each with a run
// context of its own. It prints one line for each answer that holds, for
// the test that built it to compare, and ends with status 1 when one does
// not hold. The headers are included as the installed package lays them
// out.
//
// Usage: consumer FOLDER OBJECT, FOLDER an empty folder to work in and
// OBJECT a sound object file.
#include <kvtools/kvarchive.h>
#include <kvtools/kvcofflink.h>
#include <kvtools/kvdiag.h>
#include <kvtools/kvfile.h>
#include <kvtools/kvprocessor.h>
#include <kvtools/kvsymbol.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The answers of one pass over the table: a line for each row whose answer
// holds, and what went wrong in the others.
struct answers {
  std::vector<std::string> held;
  std::vector<std::string> failed;

  void check(bool holds, const std::string& what) {
    if (!holds) failed.push_back(what);
  }
};

// What a context printed on its `out` stream so far.
std::string printed(const kv_diag_context& diag) {
  std::fflush(diag.out);
  std::string text(static_cast<std::size_t>(std::ftell(diag.out)), '\0');
  std::rewind(diag.out);
  text.resize(std::fread(text.data(), 1, text.size(), diag.out));
  return text;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs `call`, which must throw the file error of `path`; true when it does.
bool throws_file_error(const std::function<void()>& call, const std::string& path) {
  try {
    call();
  } catch (const kv_file_error& failure) {
    return failure.path() == path && failure.status() == 1 && !failure.text().empty();
  }
  return false;
}

// A library at `path` of the members `objects` (file, member name), written
// through the library.
void make_library(kv_diag_context& diag, const fs::path& path,
                  const std::vector<std::pair<fs::path, std::string>>& objects) {
  kv_member_list list;
  for (const auto& [file, name] : objects) list = kv_archive_add_member(diag, std::move(list), file.string(), name).value;
  kv_archive_write(diag, list.get(), path.string());
}

// One pass over the table in `folder`, with a context of its own whose
// members carry `date`, into `a`.
void run_table(answers& a, const fs::path& folder, const fs::path& object, std::int64_t date) {
  kv_diag_context diag;
  diag.program = "consumer";
  diag.out = std::tmpfile();  // the reports of this pass, apart from any other
  if (diag.out == nullptr) {
    a.check(false, "no temporary file for the reports");
    return;
  }
  kv_archive_set_member_date(diag, date);
  const fs::path junk = folder / "junk.o";
  write_file(junk, "this is not an object file");

  // A missing library: the call throws, and the program goes on.
  const std::string missing = (folder / "missing.a").string();
  a.check(throws_file_error([&] { kv_archive_read(diag, missing); }, missing), "a missing library does not throw");
  a.held.push_back("missing library: kv_file_error");

  // A text file: no archive, which is not an empty one.
  write_file(folder / "text.a", "just some text\n");
  const kv_archive_contents text = kv_archive_read(diag, (folder / "text.a").string());
  a.check(text.status == KV_ARCHIVE_NOT_ARCHIVE && text.members == nullptr && text.errors == 0,
          "a text file is not told from an archive");
  make_library(diag, folder / "empty.a", {});
  const kv_archive_contents empty = kv_archive_read(diag, (folder / "empty.a").string());
  a.check(empty.status == KV_ARCHIVE_EMPTY && empty.members == nullptr && empty.errors == 0,
          "an empty library is not told from a text file");
  a.check(diag.errors == 0 && printed(diag).empty(), "reading a text file or an empty library reported something");
  a.held.push_back("text file as library: not an archive, told from an empty one");

  // A library cut short: the members before the cut, and the error counted
  // in what the call returns and printed on the context's stream.
  const fs::path cut = folder / "cut.a";
  make_library(diag, cut, {{object, "first.o"}, {object, "second.o"}});
  fs::resize_file(cut, fs::file_size(cut) - 10);
  const kv_archive_contents damaged = kv_archive_read(diag, cut.string());
  a.check(damaged.status == KV_ARCHIVE_DAMAGED && damaged.errors == 1 && diag.errors == 1,
          "a library cut short is not damaged with one error");
  a.check(damaged.members != nullptr && kv_member_name(*damaged.members) == "first.o" &&
              damaged.members->next == nullptr,
          "a library cut short does not keep the member before the cut");
  const std::string message = printed(diag);
  a.check(message.starts_with("error: data of member \"second.o\"") && message.ends_with(cut.string() + "\"\n"),
          "a library cut short printed [" + message + "]");
  a.held.push_back("archive cut short: damaged, one member kept, one error");

  // A damaged member: every call that finds it says so, and no count
  // carries over from one call to the next.
  const fs::path library = folder / "lib.a";
  make_library(diag, library, {{object, "good.o"}, {junk, "junk.o"}});
  kv_archive_contents read = kv_archive_read(diag, library.string());
  a.check(read.status == KV_ARCHIVE_SOUND && read.errors == 0, "a library with a damaged member does not read sound");
  std::int32_t per_call[2] = {0, 0};
  for (std::int32_t& errors : per_call) {
    kv_definition_table definitions;
    const std::int32_t before = diag.errors;
    errors = kv_archive_make_index(diag, read.members.get(), &definitions);
    a.check(errors == diag.errors - before, "make_index returned another count than it counted");
  }
  a.check(per_call[0] > 0 && per_call[1] == per_call[0], "make_index does not say that it found a damaged member");
  a.check(read.members != nullptr && kv_member_name(*read.members) == "good.o" &&
              std::string(read.members->header.date, 10) == std::to_string(date),
          "a member added does not carry the date of its run");
  a.held.push_back("damaged member: make_index returns its errors, the same on each call");

  // An object that is not there: the call throws and the list stays.
  kv_member_list list = std::move(read.members);
  const std::string absent = (folder / "absent.o").string();
  a.check(throws_file_error([&] { list = kv_archive_add_member(diag, std::move(list), absent, "absent.o").value; },
                            absent),
          "adding a missing object does not throw");
  a.check(list != nullptr && kv_member_name(*list) == "good.o" && list->next != nullptr,
          "adding a missing object lost the list");
  a.held.push_back("add_member with a missing path: kv_file_error, list kept");

  // A folder that is not there: the call throws and makes nothing.
  const fs::path nowhere = folder / "no folder" / "lib.a";
  a.check(throws_file_error([&] { kv_archive_write(diag, list.get(), nowhere.string()); }, nowhere.string()),
          "writing into a missing folder does not throw");
  a.check(!fs::exists(nowhere.parent_path()), "writing into a missing folder made something");
  a.held.push_back("write into a missing folder: kv_file_error");

  std::fclose(diag.out);
}

// The table's answers; a failure that none of its rows expects is one that
// does not hold.
answers answers_of(const fs::path& folder, const fs::path& object, std::int64_t date) {
  answers a;
  try {
    run_table(a, folder, object, date);
  } catch (const std::exception& failure) {
    a.check(false, std::string("unexpected failure: ") + failure.what());
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer FOLDER OBJECT\n");
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path object = argv[2];
  bool holds = true;
  const auto report = [&holds](const answers& a, const char* pass) {
    for (const std::string& what : a.failed) std::fprintf(stderr, "%s: %s\n", pass, what.c_str());
    holds = holds && a.failed.empty();
  };

  fs::create_directories(folder / "one");
  const answers one = answers_of(folder / "one", object, 1000000000);
  report(one, "one thread");
  for (const std::string& line : one.held) std::printf("%s\n", line.c_str());

  // The same table on two threads at once, each with a context of its own
  // and a date of its own for the members it adds.
  answers two[2];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      const fs::path own = folder / ("thread" + std::to_string(t));
      fs::create_directories(own);
      threads.emplace_back([&two, t, own, &object] { two[t] = answers_of(own, object, 1100000000 + t); });
    }
  }
  report(two[0], "first of two threads");
  report(two[1], "second of two threads");
  if (two[0].held == one.held && two[1].held == one.held) std::printf("two threads at once: the same answers\n");

  const auto table = kv_symtab_create(nullptr, false);
  kv_symtab_add(table.get(), "main");
  const bool found = kv_symtab_find(table.get(), "main") != nullptr;
  const std::int32_t processor = kv_processor_from_coff_type(0);
  std::printf("hash %d found %d processor %d class %d header %zu\n", kv_symtab_hash(table.get(), "main"),
              found ? 1 : 0, static_cast<int>(processor), static_cast<int>(kv_processor_class(processor)),
              KV_MEMBER_HEADER_SIZE);
  return holds ? 0 : 1;
}
