#include "dover_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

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

temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dover-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void temp_dir::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void temp_dir::write(const std::string& name, const std::string& text) const {
  write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> temp_dir::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool temp_dir::exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

namespace {

std::string slurp(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

}  // namespace

dover_result run_dover(const temp_dir& dir, const std::vector<std::string>& args, const dover_options& options) {
  // Everything the child needs is made before the fork: the tests fork from
  // several threads, and a child may only make system calls until it execs.
  std::vector<char*> argv{const_cast<char*>(DOVER_PATH)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("POSIXLY_CORRECT=")) env_entries.emplace_back(*entry);
  }
  env_entries.insert(env_entries.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string directory = dir.path().string();

  // Output goes to files, so a large listing cannot fill a pipe and stall.
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  const int out_fd = ::fileno(out), err_fd = ::fileno(err);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    if (options.in_child) options.in_child();
    ::execve(DOVER_PATH, argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  dover_result result;
  std::rewind(out);
  std::rewind(err);
  result.out = slurp(::fileno(out));
  result.err = slurp(::fileno(err));
  std::fclose(out);
  std::fclose(err);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}
