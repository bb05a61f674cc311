// SPDX-License-Identifier: Apache-2.0
// mkcorpus: writes a corpus of object files for the librarian's benchmarks,
// and the same corpus as assembly for the host assembler, so that the
// general-purpose librarians can be measured on objects of the same number,
// size and symbols.
//
//   mkcorpus [--count N] [--size BYTES] [--globals S] [--worst] [--elf] DIRECTORY
//
// Object i (counting from 0) is DIRECTORY/NAME.o, and with --elf also
// DIRECTORY/NAME.s; the names are printed on standard output in order, one a
// line, without the ".o". Each object holds a code section and a data
// section with contents, a file symbol, the two section symbols, S global
// definitions, S/4 static symbols, four references to globals of the next
// objects and a few relocations; the code section is sized so that the whole
// object is about BYTES long (defaults: 256 objects, 4096 bytes, 20 globals).
//
// Names have the varied shapes of a real code base (module and function
// names in snake case, camel case, with leading underscores, and short names
// that fit the 8-byte name field). --worst gives every symbol and every
// member instead one long common prefix and one length, the shape that makes
// hashing on a few bytes of the name and comparing prefixes most expensive.
// The output is the same for the same arguments.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "kvobjbuilder.h"

namespace {

constexpr int REFERENCES = 4;

struct options {
  int count = 256;
  std::uint32_t size = 4096;
  int globals = 20;
  bool worst = false;
  bool elf = false;
  std::string directory;
};

// The largest values taken: --globals keeps the names of --worst unique
// (object i names its symbols from i * 1000 on), --count keeps those numbers
// within an int, --size keeps an object well within what a member may be.
constexpr long COUNT_MAX = 1000000;
constexpr long GLOBALS_MAX = 800;
constexpr long SIZE_MAX_BYTES = 16 << 20;

constexpr const char* usage_text =
    "usage: mkcorpus [--count N] [--size BYTES] [--globals S] [--worst] [--elf] DIRECTORY\n"
    "  --count N      objects to write, 1 to 1000000 (default 256)\n"
    "  --size BYTES   about how large each object is, 512 to 16777216 (default 4096)\n"
    "  --globals S    global definitions in each object, 1 to 800 (default 20)\n"
    "  --worst        names of one long common prefix and one length\n"
    "  --elf          also write each object as assembly for the host assembler\n";

// Refuses the command line: `why`, then the usage text, status 2.
[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "mkcorpus: %s\n%s", why.c_str(), usage_text);
  std::exit(2);
}

// The value of `option`, a whole number from `least` to `most`.
long number(const std::string& option, const char* text, long least, long most) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < least || value > most) {
    refuse(option + " takes a whole number from " + std::to_string(least) + " to " + std::to_string(most) +
           ", not \"" + text + "\"");
  }
  return value;
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](long least, long most) {
      if (i + 1 >= argc) refuse(arg + " needs a value");
      return number(arg, argv[++i], least, most);
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text, stdout);
      std::exit(0);
    } else if (arg == "--count") {
      o.count = static_cast<int>(value(1, COUNT_MAX));
    } else if (arg == "--size") {
      o.size = static_cast<std::uint32_t>(value(512, SIZE_MAX_BYTES));
    } else if (arg == "--globals") {
      o.globals = static_cast<int>(value(1, GLOBALS_MAX));
    } else if (arg == "--worst") {
      o.worst = true;
    } else if (arg == "--elf") {
      o.elf = true;
    } else if (arg.starts_with("-")) {
      refuse("unknown option \"" + arg + "\"");
    } else if (!o.directory.empty()) {
      refuse("one DIRECTORY only, not \"" + o.directory + "\" and \"" + arg + "\"");
    } else {
      o.directory = arg;
    }
  }
  if (o.directory.empty()) refuse("no DIRECTORY given");
  return o;
}

// A small deterministic generator (xorshift), so that corpora are reproducible.
struct random_bits {
  std::uint64_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 16);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

const std::vector<std::string> modules = {
    "uart",  "spi",   "iic",    "adc",   "timer", "pwm",   "usb",    "can",   "eth",    "flash", "eeprom",
    "rtc",   "dma",   "gpio",   "lcd",   "keypad", "crc",  "fifo",   "math",  "fixed",  "string", "format",
    "heap",  "sched", "task",   "queue", "sem",   "mutex", "event",  "log",   "sensor", "motor", "modbus",
    "boot",  "power", "clock",  "watchdog", "comparator", "capture", "display", "audio", "radio"};
const std::vector<std::string> verbs = {"init", "read",   "write",  "open",   "close", "reset", "start",
                                        "stop", "get",    "set",    "enable", "disable", "poll", "flush",
                                        "send", "receive", "configure", "update", "check", "clear", "handle"};
const std::vector<std::string> nouns = {"buffer",  "status", "flags",   "mode",  "rate",  "channel", "count",
                                        "state",   "config", "handler", "callback", "timeout", "level", "mask",
                                        "table",   "index",  "interrupt", "byte", "word",  "block", "sample"};

std::string camel(const std::string& word) {
  std::string result = word;
  result[0] = static_cast<char>(result[0] - 'a' + 'A');
  return result;
}

// Makes symbol and member names, each used once in the whole corpus.
class namer {
 public:
  explicit namer(bool worst) : worst_(worst) {}

  std::string member(int i) {
    if (worst_) return padded("generated_module_of_the_board_support_package_", i, 6);
    return modules[static_cast<std::size_t>(i) % modules.size()] + std::to_string(i / static_cast<int>(modules.size()));
  }

  // Name j of the S + S/4 names of object i; `global` picks the shape of a
  // function or variable that other modules see.
  std::string symbol(int i, int j, bool global) {
    if (worst_) return padded("board_support_package_generated_symbol_number_", i * 1000 + j, 9);
    const std::string module = member(i);
    const std::string& verb = verbs[static_cast<std::size_t>(j) % verbs.size()];
    const std::string& noun = nouns[static_cast<std::size_t>(j * 7 + i) % nouns.size()];
    std::string name;
    switch ((i + j) % (global ? 4 : 2)) {
      case 0: name = module + "_" + verb + "_" + noun; break;
      case 1: name = camel(module) + camel(verb) + camel(noun); break;
      case 2: name = "_" + module + "_" + noun; break;
      default: name = module.substr(0, 3) + verb.substr(0, 2) + std::to_string(j); break;  // fits in place
    }
    return unique(name);
  }

 private:
  static std::string padded(const std::string& prefix, int number, int width) {
    std::string digits = std::to_string(number);
    return prefix + std::string(static_cast<std::size_t>(width) - std::min<std::size_t>(digits.size(), width), '0') +
           digits;
  }

  std::string unique(std::string name) {
    std::string candidate = name;
    for (int k = 2; !used_.insert(candidate).second; ++k) candidate = name + "_" + std::to_string(k);
    return candidate;
  }

  bool worst_;
  std::unordered_set<std::string> used_;
};

struct symbol_plan {
  std::string name;
  int section;  // 1 code, 2 data, 0 reference
  std::uint32_t value;
  bool global;
};

// One object of the corpus, described once and written in both forms.
struct object_plan {
  std::string name;
  std::vector<std::uint8_t> code;
  std::vector<std::uint8_t> data;
  std::vector<symbol_plan> symbols;  // definitions, statics, then references
  // Relocations: section (1 or 2), address, index into `symbols`.
  struct reloc {
    int section;
    std::uint32_t address;
    std::size_t symbol;
  };
  std::vector<reloc> relocs;
};

// The names of every object's symbols: S globals, then S/4 statics.
std::vector<std::vector<std::string>> plan_names(const options& o, namer& names) {
  std::vector<std::vector<std::string>> all(static_cast<std::size_t>(o.count));
  for (int i = 0; i < o.count; ++i) {
    for (int j = 0; j < o.globals + o.globals / 4; ++j) {
      all[static_cast<std::size_t>(i)].push_back(names.symbol(i, j, j < o.globals));
    }
  }
  return all;
}

object_plan plan_object(const options& o, const std::string& name, const std::vector<std::vector<std::string>>& symbols,
                        int i, random_bits& bits) {
  object_plan p;
  p.name = name;
  p.data.resize(256 + bits.below(256));
  for (auto& byte : p.data) byte = static_cast<std::uint8_t>(bits.next());
  p.code.resize(1024);  // sized below
  const std::vector<std::string>& own = symbols[static_cast<std::size_t>(i)];
  for (std::size_t j = 0; j < own.size(); ++j) {
    const int section = j % 4 == 3 ? 2 : 1;
    const auto limit = static_cast<std::uint32_t>(section == 1 ? p.code.size() / 2 : p.data.size());
    p.symbols.push_back({own[j], section, bits.below(limit), static_cast<int>(j) < o.globals});
  }
  // References to the first global of each of the next objects.
  for (int r = 1; r <= REFERENCES; ++r) {
    p.symbols.push_back({symbols[static_cast<std::size_t>((i + r) % o.count)][0], 0, 0, true});
  }
  for (int r = 0; r < 8; ++r) {
    const int section = r < 6 ? 1 : 2;
    // The first relocations refer to the references, the others to the
    // object's own symbols, of which there may be as few as one.
    const std::size_t symbol = r < REFERENCES ? p.symbols.size() - REFERENCES + r : static_cast<std::size_t>(r) % own.size();
    p.relocs.push_back({section, static_cast<std::uint32_t>(16 * r), symbol});
  }
  return p;
}

kv_objbuilder build_object(const object_plan& p) {
  kv_objbuilder b;
  b.file(p.name + ".c");
  b.section(".text", STYP_TEXT, 0, p.code);
  b.section(".data", STYP_DATA, 0, p.data);
  b.section_symbol(1);
  b.section_symbol(2);
  const std::size_t first = b.symbols.size();
  for (const symbol_plan& s : p.symbols) {
    if (s.global) {
      b.global(s.name, static_cast<std::int16_t>(s.section), s.value);
    } else {
      b.local(s.name, static_cast<std::int16_t>(s.section), s.value);
    }
  }
  for (const auto& r : p.relocs) {
    b.sections[static_cast<std::size_t>(r.section - 1)].relocs.push_back(
        {r.address, b.entry_index(first + r.symbol), 0, 1});
  }
  for (int n = 1; n <= 2; ++n) {
    const auto& s = b.sections[static_cast<std::size_t>(n - 1)];
    b.symbols[static_cast<std::size_t>(n)].aux[0] = kv_objbuilder::aux_scn(
        static_cast<std::uint32_t>(s.contents.size()), static_cast<std::uint16_t>(s.relocs.size()), 0);
  }
  return b;
}

// Sizes the code section so that the object is `size` bytes, within one byte.
void size_code(object_plan& p, std::uint32_t size, random_bits& bits) {
  const std::uint32_t other = build_object(p).layout().size - static_cast<std::uint32_t>(p.code.size());
  p.code.resize(size > other + 128 ? (size - other) / 2 * 2 : 128);
  for (auto& byte : p.code) byte = static_cast<std::uint8_t>(bits.next());
}

// The size of the host's relocatable object for `p`, less its code: the
// ELF header, nine section headers and their names, the symbol table (a null
// entry, the file symbol and every symbol of `p`), the string table, the
// relocations of 24 bytes and the padding to 8 bytes before each table.
std::uint32_t host_object_overhead(const object_plan& p) {
  std::uint32_t strings = 1 + static_cast<std::uint32_t>(p.name.size() + 3);
  for (const symbol_plan& sym : p.symbols) strings += static_cast<std::uint32_t>(sym.name.size() + 1);
  const auto symbols = static_cast<std::uint32_t>(24 * (2 + p.symbols.size()));
  const auto relocs = static_cast<std::uint32_t>(24 * p.relocs.size());
  return 64 + static_cast<std::uint32_t>(p.data.size()) + symbols + strings + relocs + 54 + 9 * 64 + 3 * 8;
}

// The same object as assembly for the host assembler: the same sections and
// contents, the same symbols at the same offsets, the relocations as 32-bit
// data words that refer to their symbols. The code is cut so that the host's
// object has about the size of the toolchain's.
std::string assembly(const object_plan& p, std::uint32_t size) {
  std::string s = "\t.file \"" + p.name + ".c\"\n";
  const auto section = [&](const char* directive, std::span<const std::uint8_t> bytes, int number, int scale) {
    s += directive;
    s += "\n";
    std::vector<std::string> labels(bytes.size() + 1);
    for (const symbol_plan& sym : p.symbols) {
      if (sym.section != number) continue;
      if (sym.global) s += "\t.globl " + sym.name + "\n";
      labels[std::min<std::size_t>(std::size_t{sym.value} * scale, bytes.size())] += sym.name + ":\n";
    }
    std::vector<const std::string*> relocated(bytes.size(), nullptr);
    for (const auto& r : p.relocs) {
      if (r.section == number && r.address + 4 <= bytes.size()) relocated[r.address] = &p.symbols[r.symbol].name;
    }
    for (std::size_t k = 0; k < bytes.size();) {
      s += labels[k];
      if (relocated[k] != nullptr) {
        s += "\t.long " + *relocated[k] + "\n";
        k += 4;
        continue;
      }
      // Up to 16 bytes a line, up to the next label or relocation.
      s += "\t.byte " + std::to_string(bytes[k]);
      for (std::size_t n = 1; n < 16 && k + n < bytes.size() && labels[k + n].empty() && !relocated[k + n]; ++n) {
        s += "," + std::to_string(bytes[k + n]);
        if (n == 15 || k + n + 1 == bytes.size() || !labels[k + n + 1].empty() || relocated[k + n + 1]) {
          k += n;
          break;
        }
      }
      s += "\n";
      ++k;
    }
    s += labels[bytes.size()];
  };
  const std::uint32_t overhead = host_object_overhead(p);
  const std::size_t code = std::min<std::size_t>(p.code.size(), size > overhead + 128 ? size - overhead : 128);
  section("\t.text", std::span(p.code).first(code), 1, 2);
  section("\t.data", p.data, 2, 1);
  return s;
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (!kv_objbuilder_write_file(path, bytes)) {
    std::fprintf(stderr, "mkcorpus: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  namer names(o.worst);
  const std::vector<std::vector<std::string>> symbols = plan_names(o, names);
  random_bits bits{0x9E3779B97F4A7C15u};
  for (int i = 0; i < o.count; ++i) {
    object_plan p = plan_object(o, names.member(i), symbols, i, bits);
    size_code(p, o.size, bits);
    const std::vector<std::uint8_t> image = build_object(p).build();
    const std::string base = o.directory + "/" + p.name;
    write_file(base + ".o", image);
    if (o.elf) {
      const std::string text = assembly(p, o.size);
      write_file(base + ".s", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    std::printf("%s\n", p.name.c_str());
  }
  return 0;
}
