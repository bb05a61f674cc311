// SPDX-License-Identifier: Apache-2.0
// The manual page lists every message that dover prints. Each format that
// the sources hand to the diagnostics printers must be an entry of the
// page's DIAGNOSTICS section, and each entry there must be printed by the
// sources: a message added, reworded or dropped on one side only fails here.
// Both sides are compared with every variable part (a conversion in a format,
// an italic word in the page) replaced by one marker.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string variable = "<*>";

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text of every C++ source of the library and the driver.
std::string sources() {
  std::string all;
  for (const char* directory : {"libkvtools", "kvtools"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(KV_SOURCE_DIR) / directory)) {
      const std::string extension = entry.path().extension().string();
      if (extension == ".cpp" || extension == ".h") all += file_text(entry.path());
    }
  }
  return all;
}

// The string literals that start at `position`, joined as the compiler joins
// adjacent literals, with their escapes undone.
std::string literals_at(const std::string& text, std::size_t position) {
  std::string joined;
  for (;;) {
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) ++position;
    if (position >= text.size() || text[position] != '"') return joined;
    for (++position; position < text.size() && text[position] != '"'; ++position) {
      if (text[position] != '\\') {
        joined += text[position];
        continue;
      }
      const char escaped = text[++position];
      joined += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
    }
    ++position;
  }
}

// Every format given as a literal to a printer, or to the object reader's
// defect(), which hands it on, with its conversions replaced.
std::set<std::string> source_messages(const std::string& text) {
  // A printer's first argument is the run context; defect() has none.
  static const std::regex call(R"((\bkv_diag_(error|warning|message)\(\s*[A-Za-z_][\w.]*,|\bdefect\())");
  static const std::regex conversion(R"(%[-+ #0]*(\*|[0-9]+)?(\.(\*|[0-9]+))?(hh|h|ll|l|z|j|t)?[diouxXcsp])");
  std::set<std::string> messages;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
    const std::string format = literals_at(text, static_cast<std::size_t>(it->position() + it->length()));
    // A declaration, not a call; or a text formatted already, handed on.
    if (format.empty() || format == "%s") continue;
    messages.insert(std::regex_replace(std::regex_replace(format, conversion, variable), std::regex("%%"), "%"));
  }
  return messages;
}

// The arguments of a font macro line: quoted texts or single words.
std::vector<std::string> macro_arguments(const std::string& line) {
  std::vector<std::string> arguments;
  std::size_t i = line.find(' ');
  while (i != std::string::npos && i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const bool quoted = line[i] == '"';
    const std::size_t start = quoted ? i + 1 : i;
    const std::size_t end = line.find(quoted ? '"' : ' ', start);
    arguments.push_back(line.substr(start, end - start));
    i = end == std::string::npos ? end : end + (quoted ? 1 : 0);
  }
  return arguments;
}

std::string unescape(std::string text) {
  const std::pair<std::string, std::string> escapes[] = {{"\\(dq", "\""}, {"\\(aq", "'"}, {"\\-", "-"},
                                                         {"\\&", ""},     {"\\e", "\\"},  {"\\ ", " "}};
  for (const auto& [from, to] : escapes) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// A message line of the page: italic parts are variables, the rest literal.
std::string page_message(const std::string& line) {
  if (!line.starts_with('.')) return unescape(line);
  const std::string macro = line.substr(1, line.find(' ') - 1);
  const std::vector<std::string> arguments = macro_arguments(line);
  std::string message;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // .B and .I set every argument in one font, separated by spaces; the
    // other macros alternate their two fonts without spaces.
    const bool single = macro.size() == 1;
    const char font = single ? macro[0] : macro[i % 2];
    if (single && i > 0) message += font == 'I' ? "" : " ";
    if (font == 'I') {
      if (!message.ends_with(variable)) message += variable;
    } else {
      message += unescape(arguments[i]);
    }
  }
  return message;
}

struct page_entries {
  std::set<std::string> printed;  // through the printers, on standard output
  std::set<std::string> by_hand;  // fatal messages, notices and refusals, on standard error
};

// The entry lines (those after .TP and .TQ) of the DIAGNOSTICS section.
page_entries page_messages(const std::string& page) {
  page_entries entries;
  std::istringstream lines(page);
  std::string line, subsection;
  bool in_diagnostics = false, entry_next = false;
  while (std::getline(lines, line)) {
    if (line.starts_with(".SH ")) in_diagnostics = line == ".SH DIAGNOSTICS";
    if (!in_diagnostics) continue;
    if (line.starts_with(".SS ")) subsection = line.substr(4);
    const bool by_hand =
        subsection == "\"Fatal messages\"" || subsection == "Notices" || subsection == "\"Refused command lines\"";
    if (entry_next) (by_hand ? entries.by_hand : entries.printed).insert(page_message(line));
    entry_next = line == ".TP" || line == ".TQ";
  }
  return entries;
}

TEST(ManualMessages, EveryPrintedMessageIsInTheManualAndNoOther) {
  const std::set<std::string> in_sources = source_messages(sources());
  const page_entries in_page = page_messages(file_text(fs::path(KV_SOURCE_DIR) / "docs/dover.1"));
  ASSERT_FALSE(in_sources.empty());
  for (const std::string& message : in_sources) {
    EXPECT_TRUE(in_page.printed.contains(message)) << "not in the manual: " << message;
  }
  for (const std::string& message : in_page.printed) {
    EXPECT_TRUE(in_sources.contains(message)) << "in the manual, never printed: " << message;
  }
}

// Fatal messages, notices and the reasons for refused command lines are
// written by hand, not through a printer's format: each literal part of an
// entry must be a text of the sources, whose quotes are read without their
// escapes. The library's notes, and the notes of its failures, follow the
// name that the driver gives it, "dover", and ": ".
TEST(ManualMessages, EveryFatalMessageAndNoticeOfTheManualIsWritten) {
  const std::string text = std::regex_replace(sources(), std::regex(R"(\\")"), "\"");
  const page_entries in_page = page_messages(file_text(fs::path(KV_SOURCE_DIR) / "docs/dover.1"));
  ASSERT_FALSE(in_page.by_hand.empty());
  for (const std::string& message : in_page.by_hand) {
    std::size_t start = 0;
    for (std::size_t end; start <= message.size(); start = end + variable.size()) {
      end = message.find(variable, start);
      if (end == std::string::npos) end = message.size();
      const std::string part = message.substr(start, end - start);
      const bool written = text.find(part) != std::string::npos ||
                           (part.starts_with("dover: ") && text.find(part.substr(7)) != std::string::npos &&
                            text.find("program = \"dover\"") != std::string::npos);
      EXPECT_TRUE(part.empty() || written) << part << " of " << message;
    }
  }
}

}  // namespace
