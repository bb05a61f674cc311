// SPDX-License-Identifier: Apache-2.0
#include "dover_run.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>

const char* const dover_usage_text =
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
    "Report bugs to:\n"
    "A???\n";

namespace fs = std::filesystem;

// The path is made from a u8string, so the bytes are read as UTF-8 and not in the narrow encoding
// of the locale.
fs::path utf8_path(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

std::string utf8_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

temp_dir::temp_dir() {
  // A random name, taken only when no other directory has it.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const fs::path parent = fs::temp_directory_path();
  // create_directory returns false when the name already exists, so a name taken by another
  // directory leads to a new random name. After 100 such names the constructor throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "dover-test-%016llx", static_cast<unsigned long long>(random()));
    if (fs::create_directory(parent / name)) {
      path_ = parent / name;
      return;
    }
  }
  throw std::runtime_error("no fresh temporary directory under " + parent.string());
}

namespace {

// `path`, a full path, as the system's calls take it to name a file: on
// Windows in the long form, since the system takes a name such as aux.o for
// a device in the plain one.
fs::path file_path(const fs::path& path) {
#ifdef _WIN32
  return L"\\\\?\\" + fs::path(path).make_preferred().wstring();
#else
  return path;
#endif
}

}  // namespace

temp_dir::~temp_dir() {
  std::error_code ignored;
  // Owner permissions are added back first, so a test that took them away cannot stop remove_all.
  // Errors go into `ignored`, so the destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(file_path(path_), ignored);
}

void temp_dir::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  std::ofstream out(file_path(*this / name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void temp_dir::write(const std::string& name, const std::string& text) const {
  write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> temp_dir::read(const std::string& name) const {
  std::ifstream in(file_path(*this / name), std::ios::binary);
  // A missing file leaves the stream failed, so both iterators compare equal and the result is
  // empty.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool temp_dir::exists(const std::string& name) const { return fs::exists(file_path(*this / name)); }

// The path is made absolute because run_process starts the child in the temporary directory, where
// a relative program path would be resolved.
std::string dover_path() { return utf8_text(fs::absolute(DOVER_PATH)); }

namespace {

// The name is the text before the first '='. An entry with no '=' is all name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Windows compares the names of environment variables without regard to case.
bool same_name(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return std::ranges::equal(a, b, [](char x, char y) { return std::toupper(x) == std::toupper(y); });
#else
  return a == b;
#endif
}

// The command line of the `run_limited` helper that sets `limits` and then
// runs what follows.
std::vector<std::string> limits_prefix([[maybe_unused]] const child_limits& limits) {
#ifdef RUN_LIMITED_PATH
  std::vector<std::string> prefix = built_program(RUN_LIMITED_PATH);
  // The helper parses these values as decimal, and it parses the umask as octal: a umask of 022 is
  // printed as "--umask=22".
  if (limits.file_size) prefix.push_back("--file-size=" + std::to_string(*limits.file_size));
  if (limits.address_space) prefix.push_back("--address-space=" + std::to_string(*limits.address_space));
  if (limits.ignore_file_size_signal) prefix.emplace_back("--ignore-file-size-signal");
  if (limits.umask) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "--umask=%o", *limits.umask);
    prefix.emplace_back(mode);
  }
  if (limits.output) prefix.push_back("--output=" + *limits.output);
  if (limits.output_to_closed_pipe) prefix.emplace_back("--output-to-closed-pipe");
  // "--" ends the helper's options, so the arguments after it reach dover unchanged.
  prefix.emplace_back("--");
  return prefix;
#else
  throw std::logic_error("resource limits are not supported on this system");
#endif
}

}  // namespace

std::vector<std::string> built_program(const std::string& program) {
#ifdef DOVER_EMULATOR
  return {DOVER_EMULATOR, program};
#else
  return {program};
#endif
}

std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> entries;
  for (const std::string& entry : inherited_environment()) {
    const auto replaced = [&](const std::string& o) { return same_name(name_of(o), name_of(entry)); };
    // An inherited entry is dropped when it is POSIXLY_CORRECT or when an override has its name.
    // For example, the override "PATH=/x" drops the inherited PATH entry, and on Windows it also
    // drops "Path". The overrides are then appended once each, after the kept entries.
    if (!same_name(name_of(entry), "POSIXLY_CORRECT") && std::ranges::none_of(overrides, replaced)) {
      entries.push_back(entry);
    }
  }
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  return entries;
}

dover_result run_dover(const temp_dir& dir, const std::vector<std::string>& args, const dover_options& options) {
  // The command is built in this order: the caller's prefix, the limits helper, the dover command
  // (with its emulator), then `args`. For example, a file size of 100 with no prefix gives
  // run_limited --file-size=100 -- dover ARGS.
  std::vector<std::string> argv = options.prefix;
  if (options.limits) {
    const std::vector<std::string> limits = limits_prefix(*options.limits);
    argv.insert(argv.end(), limits.begin(), limits.end());
  }
  const std::vector<std::string> dover = built_program(dover_path());
  argv.insert(argv.end(), dover.begin(), dover.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, dir.path(), child_environment(options.env));
}
