// SPDX-License-Identifier: Apache-2.0
// dover: the object-library manager of the kvtools toolchain.
//
// One run: parse the switches, settle on one operation, read the archive
// (except for create), apply the operation to the names of the command line,
// then the closing phases that every run shares: drop the old symbol index
// (modifying runs), read every member as an object and collect its global
// symbols (every run), build the new index and write the archive back
// (modifying runs without errors). The exit status is 1 when any error was
// counted, else 0. A command line that cannot run gets the usage text and
// status 1; only -h and -v, asked for without an earlier error, end with 0.

#include <getopt.h>
#include <sys/stat.h>

#if defined(__GLIBC__) && !defined(KV_PORTABLE)
#include <malloc.h>
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#ifdef _WIN32
#include <regex>
#else
#include <unistd.h>
#endif

#include "kvarchive.h"
#include "kvcofflink.h"
#include "kvdiag.h"
#include "kvfile.h"
#include "kvsymbol.h"
#include "kvtasks.h"
#include "kvtext.h"
#include "response_files.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KV_SANITIZED 1
#endif
#endif

namespace {

enum operation_value : int {
  OP_CREATE = 0,
  OP_DELETE = 1,
  OP_EXTRACT = 2,
  OP_LIST = 3,
  OP_REPLACE = 4,
  OP_SYMBOLS = 5,
  OP_NONE = 6,
};

constexpr int MAX_OBJECT_NAMES = 256;

// Why the usage text is shown: asked for with -h, or as the answer to a
// command line that cannot run, which is a failure like any other.
enum class usage_request { none, asked, mistake };

// The state of the run. The name list refers to the argument texts.
struct run_state {
  kv_diag_context diag = [] {
    kv_diag_context context;
    context.program = "dover";
    return context;
  }();
  int operation = OP_NONE;
  const char* archive_path = nullptr;
  std::array<const char*, MAX_OBJECT_NAMES> names{};
  int name_count = 0;
  kv_member_list members;
  kv_definition_table definitions;
  std::unique_ptr<kv_symtab> index;
  bool no_index = false;
  usage_request usage = usage_request::none;
  bool modifying = false;
  kv_file_lock lock;  // held by modifying runs from before the read until exit
  std::chrono::milliseconds lock_wait = std::chrono::seconds(60);  // the longest wait for the lock
};

run_state run;

// The run says one thing when it ends on a fault, whichever of its threads
// meets one first (a failure caught, memory run out, a mapped file cut
// short), however many meet one at once: the first to claim the end reports
// its fault and ends the process; any other waits for that end without a
// word. Lock-free, so that a signal handler may claim it.
std::atomic<bool> end_claimed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

bool claim_end() { return !end_claimed.exchange(true); }

[[noreturn]] void wait_for_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Ends the run on a failure that the library threw: what was printed on
// standard output is kept, then the failure's text goes to standard error
// (a failed check framed as the toolchain frames it), and the process ends
// with the failure's status, followed by its note where it has one. Nothing
// that the run holds is released. Only the run's first fault is said, from
// whichever thread (claim_end).
[[noreturn]] void end_on_failure(const kv_error& failure) {
  if (!claim_end()) wait_for_end();
  std::fflush(stdout);
  if (dynamic_cast<const kv_check_failure*>(&failure) != nullptr) {
    std::fprintf(stderr, "\n%s\n", failure.what());
    std::fputs("\nAbnormal program termination\n", stderr);
  } else {
    kv_text_write(stderr, std::string(failure.what()) + "\n");
    const auto* file_failure = dynamic_cast<const kv_file_error*>(&failure);
    if (file_failure != nullptr && !file_failure->note().empty()) {
      kv_text_write(stderr, run.diag.program + ": " + file_failure->note() + "\n");
    }
  }
  std::fflush(stderr);
  std::_Exit(failure.status());
}

// An allocation failed, on any thread: said at once, and the process ends
// without exit handlers, so that other threads do not see the program's
// state torn down under them.
[[noreturn]] void out_of_memory() {
  if (!claim_end()) wait_for_end();
  std::fflush(stdout);
  std::fputs(" error allocating memory\n", stderr);
  std::_Exit(1);
}

// Ends the process without releasing what the run holds: everything lives
// until exit, and tearing down a large library only costs time. What could
// not be written to standard output (a listing on a full disk, into a pipe
// whose reader has gone) is a failure of the run: a listing that was lost
// must not end as if it had been delivered.
[[noreturn]] void finish(int status) {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    end_on_failure(kv_file_error("standard output", std::strerror(errno != 0 ? errno : EIO)));
  }
  std::fflush(stderr);
  std::_Exit(status);
}

// The status of a run that ends with the usage or the version text: 0 only
// when that text is what was asked for and nothing was reported before it.
int early_end_status(bool asked) { return asked && run.diag.errors == 0 ? 0 : 1; }

[[noreturn]] void show_usage(bool asked) {
  std::fputs(
      "Options: [defaults in brackets after descriptions]\n"
      "  -c, --create               Create a new library.\n"
      "  -d, --delete               Delete member from library.\n"
      "  -h, --help                 Show this usage message.\n"
      "  -n, --no-index             Don't add symbol index.\n"
      "  -q, --quiet                Quiet mode.\n"
      "  -r, --replace              Add or replace member from library.\n"
      "  -s, --symbols              List global symbols in library.\n"
      "  -t, --list                 List members in library.\n"
      "  -v, --version              Show version.\n"
      "  -x, --extract              Extract member from library.\n"
      "\n"
      "Report bugs to:\n",
      stdout);
  std::printf("%s\n", "A???");
  finish(early_end_status(asked));
}

// The command line with its response files expanded (response_files.h).
// The texts live until the process ends, as the run keeps pointers into
// them. A run whose response files cannot be expanded ends at once.
std::vector<std::string> command_line;
std::vector<char*> command_pointers;

void expand_command_line(int& argc, char**& argv) {
  const std::vector<std::string> given(argv + 1, argv + argc);
  kv_response_expansion expansion = kv_response_expand(given);
  switch (expansion.failure) {
    case kv_response_failure::none: break;
    case kv_response_failure::too_deep:
      kv_diag_error(run.diag, "response files nested more than %d deep at \"%s\"", KV_RESPONSE_DEPTH_MAX,
                    expansion.at.c_str());
      finish(1);
    case kv_response_failure::too_many:
      kv_diag_error(run.diag, "more than %d response files at \"%s\"", KV_RESPONSE_FILES_MAX, expansion.at.c_str());
      finish(1);
  }
  command_line.push_back(argv[0]);
  for (std::string& argument : expansion.arguments) command_line.push_back(std::move(argument));
  for (std::string& argument : command_line) command_pointers.push_back(argument.data());
  command_pointers.push_back(nullptr);
  argc = static_cast<int>(command_line.size());
  argv = command_pointers.data();
}

void select_operation(int value) {
  if (run.operation == OP_NONE) {
    run.operation = value;
  } else {
    kv_diag_error(run.diag, "multiple library operations selected");
  }
}

// What separates folders in a path: on Windows a backslash as well.
#ifdef _WIN32
constexpr const char* folder_separators = "/\\";
#else
constexpr const char* folder_separators = "/";
#endif

std::string object_base_name(const std::string& path) {
  const auto slash = path.find_last_of(folder_separators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder of `path`, as a path.
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of(folder_separators);
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

bool name_has_slash(const std::string& name) { return name.find_first_of(folder_separators) != std::string::npos; }

void parse_switches(int argc, char** argv) {
  static const option long_options[] = {
      {"create", no_argument, nullptr, 'c'},  {"delete", no_argument, nullptr, 'd'},
      {"extract", no_argument, nullptr, 'x'}, {"help", no_argument, nullptr, 'h'},
      {"no-index", no_argument, nullptr, 'n'}, {"quiet", no_argument, nullptr, 'q'},
      {"replace", no_argument, nullptr, 'r'}, {"symbols", no_argument, nullptr, 's'},
      {"list", no_argument, nullptr, 't'},    {"version", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "?cdhnqrstvx", long_options, nullptr)) != -1) {
    switch (c) {
      case 'c': select_operation(OP_CREATE); break;
      case 'd': select_operation(OP_DELETE); break;
      case 'x': select_operation(OP_EXTRACT); break;
      case 't': select_operation(OP_LIST); break;
      case 'r': select_operation(OP_REPLACE); break;
      case 's': select_operation(OP_SYMBOLS); break;
      case 'n': run.no_index = true; break;
      case 'q': run.diag.quiet = true; break;
      case 'v':
        // A version text that could not be written was not delivered.
        if (std::fprintf(stderr, "%s\n", " 2006.1.1 alpha") < 0 || std::fflush(stderr) != 0) finish(1);
        finish(early_end_status(true));
      case 'h': run.usage = usage_request::asked; return;
      default:  // '?' and every switch the parser does not know
        run.usage = usage_request::mistake;
        return;
    }
  }
}

void collect_arguments(int argc, char** argv) {
  if (optind >= argc) {
    if (run.usage == usage_request::none) run.usage = usage_request::mistake;
    return;
  }
  run.archive_path = argv[optind];
  for (int i = optind + 1; i < argc; ++i) {
    if (run.name_count == MAX_OBJECT_NAMES) {
      kv_diag_error(run.diag, "exceeded maximum number of object files");
      return;
    }
    run.names[static_cast<std::size_t>(run.name_count++)] = argv[i];
  }
}

// The switch of each operation, as the reasons below name it.
const char* operation_switch(int operation) {
  static constexpr const char* switches[] = {"-c", "-d", "-x", "-t", "-r", "-s"};
  return switches[operation];
}

// Whether `argument` looks like the key letters that other librarians take
// as their first argument (rcs, qc, rv, t, x): letters of their operations
// and modifiers alone, one of them an operation.
bool looks_like_key_letters(std::string_view argument) {
  constexpr std::string_view keys = "dmpqrstxabcfilouvDNPSTUV";
  constexpr std::string_view operations = "dmpqrstx";
  return !argument.empty() && argument.size() <= 8 &&
         argument.find_first_not_of(keys) == std::string_view::npos &&
         argument.find_first_of(operations) != std::string_view::npos;
}

// Says on standard error, in one line, why a command line that gave no help
// switch cannot run: the usage text that follows does not say it.
void explain_refusal() {
  const std::string operation = run.operation == OP_NONE ? "" : operation_switch(run.operation);
  std::string line;
  if (run.operation == OP_NONE && run.archive_path != nullptr && looks_like_key_letters(run.archive_path)) {
    line = std::string("dover: \"") + run.archive_path +
           "\" is taken as the library; dover's operations are switches, such as -c\n";
  } else if (run.operation == OP_NONE) {
    line = "dover: no operation: give one of -c, -d, -r, -s, -t, -x\n";
  } else if (run.archive_path == nullptr) {
    line = "dover: " + operation + " needs the path of the library\n";
  } else if (run.operation == OP_CREATE || run.operation == OP_REPLACE) {
    line = "dover: " + operation + " needs the paths of the object files\n";
  } else {
    line = "dover: " + operation + " needs the names of the members\n";
  }
  kv_text_write(stderr, line);
}

bool is_modifying(int operation) {
  return operation == OP_CREATE || operation == OP_REPLACE || operation == OP_DELETE;
}

#ifdef SIGBUS
// The archive of the run, which the library may map: should another program
// cut it short meanwhile, reading the lost part raises SIGBUS, and the run
// ends as on a file that cannot be read, with its path and
// KV_DIAG_CUT_SHORT on standard error, status 1.
std::string mapped_archive;

void on_bus_error(int) {
  // Threads that meet the lost part at once say it once.
  if (!claim_end()) {
    for (;;) ::pause();
  }
  ssize_t written = ::write(STDERR_FILENO, mapped_archive.data(), mapped_archive.size());
  written = ::write(STDERR_FILENO, KV_DIAG_CUT_SHORT, sizeof KV_DIAG_CUT_SHORT - 1);
  written = ::write(STDERR_FILENO, "\n", 1);
  static_cast<void>(written);  // nothing more can be done from here
  ::_exit(1);
}

void end_run_when_mapping_lost(const char* path) {
  mapped_archive = path;
  std::signal(SIGBUS, on_bus_error);
}
#else
// Nothing is mapped here, so nothing read can vanish.
void end_run_when_mapping_lost(const char*) {}
#endif

// A modifying run first opens the library's path as writing it will, so
// that what it may not write is refused before it waits for anything; then
// it locks an existing library, so that a concurrent update is not lost
// between this run's read and its write-back. A lock that another program
// holds past the bound ends the run, which has changed nothing.
void lock_archive() {
  kv_check_writable(run.archive_path);
  if (run.lock.acquire(run.diag, run.archive_path, run.lock_wait) == kv_file_lock::outcome::still_locked) {
    kv_text_write(stderr, std::string("dover: ") + run.archive_path +
                              " is still locked by another program; nothing was changed\n");
    finish(1);
  }
}

void read_archive() {
  if (is_modifying(run.operation)) lock_archive();
  if (run.operation == OP_CREATE) return;  // create never examines the old file

  // The archive is identified from the bytes read, so that it is opened
  // once. When it is mapped, its headers and the members read as objects
  // are copied out of the file piece by piece (kv_file_mapping::copy), and
  // a run that writes the archive back has the system copy the members kept
  // from the old file to the new one: only an extracted member is written
  // from the mapping's pages.
  kv_file_kind kind;
  end_run_when_mapping_lost(run.archive_path);
  std::shared_ptr<kv_file_image> image =
      kv_map_file_of_kind(run.archive_path, run.lock, KV_FILE_ARCHIVE, kind, true, KV_ARCHIVE_SIZE_MAX);
  if (kind != KV_FILE_ARCHIVE) {
    kv_diag_error(run.diag, "\"%s\" is not a valid archive file", run.archive_path);
    finish(1);
  }
  if (image->size > KV_ARCHIVE_SIZE_MAX) {
    // Only a stream can get here: a file that large is mapped.
    kv_diag_error(run.diag, "\"%s\" holds more than the largest library that the symbol index can address",
                  run.archive_path);
    finish(1);
  }
  run.members = kv_archive_read_image(run.diag, std::move(image), run.archive_path).members;
}

// The heap policy of a run: the one place where dover settles how the C
// library serves its memory, set at the start, before any thread runs. A run
// allocates many small blocks and frees almost nothing until it ends, so the
// first touch of each new page of its heap is a large part of its time, and
// large pages (2 MiB) cost far less per byte to bring in than small ones.
// So every block comes from a heap (never a mapping of its own), no heap is
// given back, each grows 32 MiB at once, and the room that the run will use
// at the top of each heap is marked for large pages: on the main thread, a
// quarter of the archive's size for the member records and the definition
// table made from them, half when the run writes the archive back and also
// sorts the definitions and makes the new index; on each thread that reads
// members, a quarter of its share of them, for the names that it copies.
// The policy was measured on x86-64, whose large page is always 2 MiB; other
// processors (64-bit Arm, whose large page follows the kernel's page size,
// IBM Z with 1 MiB) keep the C library's own policy.
#if defined(__GLIBC__) && defined(__x86_64__) && defined(MADV_HUGEPAGE) && !defined(KV_SANITIZED) && \
    !defined(KV_PORTABLE)
// The main thread's room. A large page that the run touches only in part
// still takes 2 MiB, so a small run asks for no more than a few MiB.
std::size_t main_room(std::int64_t archive_size, bool modifying) {
  constexpr std::int64_t least = 4 << 20;
  const std::int64_t share = modifying ? archive_size / 2 : archive_size / 4;
  const auto room = static_cast<std::size_t>(std::max(share, least));
  constexpr std::size_t large_run = 32 << 20;
  return room < large_run ? room : 2 * room;
}

constexpr std::uintptr_t large_page = 2 << 20;

// Marks the whole large pages between `from` and `to` for large pages.
void advise_large_pages(std::uintptr_t from, std::uintptr_t to) {
  const std::uintptr_t first = (from + large_page - 1) & ~(large_page - 1);
  const std::uintptr_t end = to & ~(large_page - 1);
  if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Marks the next `bytes` bytes that the heap gives the calling thread for
// large pages: they are taken from the top of the thread's heap, marked, and
// given back to the top, from which the next blocks are served. Only the
// part made of whole large pages is marked.
void mark_for_large_pages(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  advise_large_pages(start, start + bytes);
  std::free(block);
}

// The part of the main thread's heap before its first large-page boundary,
// held for the whole run and never touched.
void* before_large_pages = nullptr;

// As mark_for_large_pages, for the main thread, whose heap starts anywhere
// within a large page: what lies before its first boundary could only ever
// be served in small pages, whose first touch costs many times more per
// byte, and the first blocks of a run (all the objects of a small create,
// up to 2 MiB) would land there. So that part is kept out of use, and the
// marked bytes start at the boundary: a block that shrinks stays where it
// is and gives the rest back to the top. The block reaches a large page
// beyond the marked ones, so that the heap's note of its top, written at its
// end, touches none of them before they are marked.
void mark_main_heap_for_large_pages(std::size_t bytes) {
  void* block = std::malloc(bytes + large_page);
  if (block == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  constexpr std::uintptr_t headers = 64;  // at least the heap's own, before a block
  const std::uintptr_t first = (start + 2 * headers + large_page - 1) & ~(large_page - 1);
  advise_large_pages(first, first + bytes);
  before_large_pages = std::realloc(block, first - start - headers);
}

// The room of each thread that reads members, at most what a thread's heap
// holds before it grows.
std::size_t reader_room = 0;

void set_heap_policy(std::int64_t archive_size, bool modifying) {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_TOP_PAD, 32 << 20);
  mark_main_heap_for_large_pages(main_room(archive_size, modifying));
  reader_room = std::min<std::size_t>(static_cast<std::size_t>(archive_size) / kv_tasks::processors() / 4, 32 << 20);
  run.diag.thread_setup = [] { mark_for_large_pages(reader_room); };
}
#else
void set_heap_policy(std::int64_t, bool) {}
#endif

std::int64_t file_size(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : 0;
}

// Create and replace date the members they add SOURCE_DATE_EPOCH, when it
// is set, so that builds from the same inputs make the same library. A value
// that is not a plain count of seconds ends the run before anything is read
// or written: a build that asked for fixed dates must not get the clock's.
void settle_member_date() {
  if (run.operation != OP_CREATE && run.operation != OP_REPLACE) return;
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (value == nullptr) return;
  const std::string_view text = value;
  if (text.empty() || text.size() > 10 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    kv_diag_error(run.diag,
                  "invalid SOURCE_DATE_EPOCH \"%s\": not a decimal number of seconds of at most ten digits", value);
    finish(1);
  }
  kv_archive_set_member_date(run.diag, std::stoll(std::string(text)));
}

// A modifying run waits for the library's lock at most DOVER_LOCK_WAIT
// seconds when it is set (0: not at all), else a minute. A value that is not
// a plain count of seconds ends the run before anything is read or written.
void settle_lock_wait() {
  if (!is_modifying(run.operation)) return;
  const char* value = std::getenv("DOVER_LOCK_WAIT");
  if (value == nullptr) return;
  const std::string_view text = value;
  if (text.empty() || text.size() > 6 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    kv_diag_error(run.diag, "invalid DOVER_LOCK_WAIT \"%s\": not a decimal number of seconds of at most six digits", value);
    finish(1);
  }
  run.lock_wait = std::chrono::seconds(std::stoll(std::string(text)));
}

#ifdef _WIN32
// Whether the C runtime of Windows reads the TZ value `zone` as meant. It
// knows one form alone: a zone name of three letters, the time to add to
// local time to make UTC ([+|-]hh[:mm[:ss]]) and a daylight zone's name of
// three letters; it takes any other value (a name such as Asia/Tokyo, a
// rule with dates) for UTC, or a zone name alone for UTC, in silence.
bool runtime_reads_zone(const std::string& zone) {
  static const std::regex form("UTC|GMT|[A-Za-z]{3}[+-]?[0-9]{1,2}(:[0-9]{1,2}){0,2}([A-Za-z]{3})?");
  return std::regex_match(zone, form);
}

// A listing with a TZ that the runtime cannot read says so once, and shows
// its dates in the system's time zone, as if TZ were not set.
void settle_time_zone() {
  const wchar_t* value = ::_wgetenv(L"TZ");
  if (value == nullptr || *value == L'\0') return;
  const std::string zone = kv_text_utf8(value);
  if (runtime_reads_zone(zone)) return;
  kv_text_write(stderr, "dover: TZ \"" + zone + "\" is not understood here; dates are in the system's time zone\n");
  ::_putenv("TZ=");
  ::_tzset();
}
#else
// Every value of TZ is the C library's to read.
void settle_time_zone() {}
#endif

// Each loop ends at its first error. The loops find members through one
// lookup made for the loop, so that a run that names many members of a long
// list does not walk the list for each name.
//
// Two different files of one base name in a run cannot both be members: the
// later would replace the earlier, and every symbol of the earlier would be
// lost without a word. That is an error. One file named twice, by one path
// or by two (a.o and ./a.o, or through a link), stays one member, and so
// does one file named under two names that its folder takes for one (a.o
// and A.O on Windows, which folds case): the first name given is its name.
void add_loop() {
  kv_member_lookup lookup(run.members);
  std::unordered_map<std::string, std::string> added;  // member name -> the first path given for it
  std::unordered_map<std::string, std::string> keys;   // the name's key in its folder -> that path
  for (int i = 0; i < run.name_count; ++i) {
    const std::string path = run.names[static_cast<std::size_t>(i)];
    const std::string name = object_base_name(path);
    // A member name is read back up to its first white space: a name with
    // one could never be found again under itself.
    if (kv_member_name_has_space(name)) {
      kv_diag_error(run.diag, "invalid object name \"%s\"", name.c_str());
      return;
    }
    kv_file_kind kind;
    std::shared_ptr<const kv_file_image> image =
        kv_read_file_of_kind(path, KV_FILE_OBJECT, kind, SIZE_MAX, KV_MEMBER_SIZE_MAX);
    if (kind != KV_FILE_OBJECT) {
      kv_diag_error(run.diag, "\"%s\" is not a valid object file", path.c_str());
      return;
    }
    const auto [earlier, first] = added.try_emplace(name, path);
    if (!first && earlier->second != path && !kv_same_file(earlier->second, path)) {
      kv_diag_error(run.diag, "objects \"%s\" and \"%s\" would both be member \"%s\"", earlier->second.c_str(),
                    path.c_str(), name.c_str());
      return;
    }
    if (first) {
      const auto [alike, new_key] = keys.try_emplace(kv_file_name_key(folder_of(path), name), path);
      if (!new_key && kv_same_file(alike->second, path)) {
        added.erase(earlier);
        continue;
      }
    }
    if (kv_archive_add_member(run.diag, lookup, path, name, std::move(image)) != 0) return;
  }
}

// The checks that the delete and extract loops make of a member name.
bool member_name_usable(const kv_member_lookup& lookup, const std::string& name) {
  if (name_has_slash(name)) {
    kv_diag_error(run.diag, "invalid object name \"%s\"", name.c_str());
    return false;
  }
  if (lookup.find(name) == nullptr) {
    kv_diag_error(run.diag, "object \"%s\" not found", name.c_str());
    return false;
  }
  return true;
}

// The delete and extract loops: `apply(lookup, name)` for each name in turn.
template <typename Apply>
void member_loop(kv_member_lookup& lookup, Apply apply) {
  for (int i = 0; i < run.name_count; ++i) {
    const std::string name = run.names[static_cast<std::size_t>(i)];
    if (!member_name_usable(lookup, name)) return;
    apply(lookup, name);
  }
}

void delete_loop() {
  kv_member_lookup lookup(run.members);
  member_loop(lookup, [](kv_member_lookup& members, const std::string& name) { kv_archive_delete_member(members, name); });
}

// Whether two of the members to extract would be written to one file,
// where the current folder takes two names for one (uart.o and UART.O on
// Windows, which folds case): the second would overwrite the first. That
// is an error before anything is written. Names that the loop refuses are
// left to it.
bool extracted_files_collide(const kv_member_lookup& lookup) {
  std::unordered_map<std::string, std::string> files;  // the file's key -> the first member written to it
  for (int i = 0; i < run.name_count; ++i) {
    const std::string name = run.names[static_cast<std::size_t>(i)];
    if (name_has_slash(name) || lookup.find(name) == nullptr) continue;
    const auto [earlier, first] = files.try_emplace(kv_file_name_key(".", kv_archive_extracted_name(name)), name);
    if (!first && earlier->second != name) {
      kv_diag_error(run.diag, "members \"%s\" and \"%s\" would both be file \"%s\"", earlier->second.c_str(),
                    name.c_str(), kv_archive_extracted_name(earlier->second).c_str());
      return true;
    }
  }
  return false;
}

void extract_loop() {
  kv_member_lookup lookup(run.members);
  if (extracted_files_collide(lookup)) return;
  member_loop(lookup, [](kv_member_lookup& members, const std::string& name) { kv_archive_extract_member(run.diag, members, name); });
}

void list_symbols() {
  if (!kv_archive_have_index(run.members.get())) {
    kv_diag_error(run.diag, "this archive has no symbol index");
    return;
  }
  kv_archive_read_index(run.diag, run.index.get(), run.members.get(), run.archive_path);
  kv_archive_print_table(run.diag, run.index.get());
  // Nothing reads the loaded index once it is printed; its memory serves
  // the closing phases instead.
  run.index.reset();
}

void run_operation() {
  switch (run.operation) {
    case OP_CREATE:
      add_loop();
      run.modifying = true;
      break;
    case OP_REPLACE:
      add_loop();
      run.modifying = true;
      break;
    case OP_DELETE:
      delete_loop();
      run.modifying = true;
      break;
    case OP_EXTRACT:
      // After an error of the command line, no file is written.
      if (run.diag.errors == 0) extract_loop();
      break;
    case OP_LIST: kv_archive_list_members(run.diag, run.members.get()); break;
    case OP_SYMBOLS: list_symbols(); break;
  }
}

void closing_phases() {
  const bool indexed = run.modifying && !run.no_index;
  // The new index's size, foretold from the old index before it goes, lets
  // the members after it be written while their definitions are collected.
  const std::optional<std::uint64_t> foretold =
      indexed && run.diag.errors == 0 ? kv_archive_foretell_index_size(run.members.get()) : std::nullopt;
  if (run.modifying) run.members = kv_archive_remove_index(std::move(run.members));
  if (indexed) {
    kv_archive_collect_and_write(run.diag, &run.definitions, run.members, run.archive_path, &run.lock, foretold);
    return;
  }
  kv_archive_make_index(run.diag, run.members.get(), &run.definitions);
  if (run.modifying && run.diag.errors == 0) kv_archive_write(run.diag, run.members.get(), run.archive_path, &run.lock);
}

// The phases of a run, which ends in one of them.
[[noreturn]] void run_phases(int argc, char** argv) {
  run.index = kv_symtab_create(nullptr, false);

  expand_command_line(argc, argv);
  parse_switches(argc, argv);
  const bool parser_refused = run.usage == usage_request::mistake;
  collect_arguments(argc, argv);
  if (run.usage == usage_request::asked) show_usage(true);
  if (run.usage == usage_request::mistake || run.operation == OP_NONE ||
      (run.operation != OP_LIST && run.operation != OP_SYMBOLS && run.name_count == 0)) {
    // The switch parser has said why already.
    if (!parser_refused) explain_refusal();
    show_usage(false);
  }
  settle_member_date();
  settle_lock_wait();
  if (run.operation == OP_LIST) settle_time_zone();

  set_heap_policy(file_size(run.archive_path), is_modifying(run.operation));
  read_archive();
  run_operation();
  closing_phases();
  finish(run.diag.errors > 0 ? 1 : 0);
}

// One run of the program on the arguments `argv`, UTF-8 on every system.
[[noreturn]] void run_program(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  try {
    run_phases(argc, argv);
  } catch (const kv_error& failure) {
    end_on_failure(failure);
  }
}

}  // namespace

#ifdef _WIN32
// The command line as Windows holds it, UTF-16, made UTF-8 once: the switch
// parser and the rest of the run read bytes, as on other systems. The texts
// live until the process ends, as the run keeps pointers into them.
int wmain(int argc, wchar_t** wide_argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(kv_text_utf8(wide_argv[i]));
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  run_program(argc, argv.data());
}
#else
int main(int argc, char** argv) { run_program(argc, argv); }
#endif
