// SPDX-License-Identifier: Apache-2.0
// mkexamples: writes the example object files (a small driver library for a
// board: serial port, timer, converter, start-up code and a main program)
// into the directory given as its argument.
//
//   mkexamples DIRECTORY
//
// The objects define disjoint sets of global symbols, refer to one another's
// globals, and carry file symbols, section symbols, static symbols, names
// long enough for the string table, relocations and line numbers.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kvobjbuilder.h"
#include "tool_arguments.h"

namespace {

// The file symbol, then the code section as section 1.
void start_module(kv_objbuilder& b, const char* source, std::uint32_t address,
                  std::initializer_list<std::uint16_t> code) {
  b.file(source);
  b.section(".text", STYP_TEXT, address, kv_objbuilder::words(code));
}

// The position of the symbol called `name` in the builder's list.
std::size_t position_of(const kv_objbuilder& b, const std::string& name) {
  for (std::size_t k = 0; k < b.symbols.size(); ++k) {
    if (b.symbols[k].name == name) return k;
  }
  std::fprintf(stderr, "mkexamples: no symbol %s\n", name.c_str());
  std::exit(1);
}

// Relocations of the code section against the named symbols, one every 4 bytes.
void relocate(kv_objbuilder& b, std::initializer_list<const char*> names) {
  std::uint32_t address = 0;
  for (const char* name : names) {
    b.sections[0].relocs.push_back({address, b.entry_index(position_of(b, name)), 0, 1});
    address += 4;
  }
}

// A line-number entry of the code section at the start of the function `name`.
void line(kv_objbuilder& b, const char* name, std::uint16_t line_number) {
  const std::size_t k = position_of(b, name);
  b.sections[0].linenums.push_back({b.entry_index(k), line_number, b.symbols[k].value});
}

// Brings the section entries of the section symbols up to date with their
// sections, after the relocations and line numbers are in place.
void finish(kv_objbuilder& b) {
  for (auto& symbol : b.symbols) {
    if (symbol.storage_class != C_SECTION) continue;
    const auto& section = b.sections[static_cast<std::size_t>(symbol.section_number - 1)];
    symbol.aux[0] = kv_objbuilder::aux_scn(section.size.value_or(static_cast<std::uint32_t>(section.contents.size())),
                                           static_cast<std::uint16_t>(section.relocs.size()),
                                           static_cast<std::uint16_t>(section.linenums.size()));
  }
}

kv_objbuilder uart() {
  kv_objbuilder b;
  start_module(b, "uart.asm", 0x0200,
               {0x0e19, 0x6e8b, 0x0e24, 0x6eac, 0x0e90, 0x6eab, 0x0012, 0xa89e, 0xd7fe, 0x6ead, 0x0012, 0xaa9e,
                0xd7fe, 0x50ae, 0x0012});
  b.section(".udata", STYP_BSS, 0x0060).size = 18;
  b.section_symbol(1);
  b.section_symbol(2);
  b.global("uart_init", 1, 0x0200);
  b.global("uart_putc", 1, 0x020c);
  b.global("uart_getc", 1, 0x0214);
  b.global("uart_receive_buffer", 2, 0x0060);
  b.local("rx_head", 2, 0x0070);
  b.global("timer_delay_ms", 0);
  relocate(b, {"uart_receive_buffer", "rx_head", "timer_delay_ms"});
  line(b, "uart_init", 12);
  line(b, "uart_putc", 18);
  line(b, "uart_getc", 25);
  return b;
}

kv_objbuilder timer() {
  kv_objbuilder b;
  start_module(b, "timer.asm", 0x0400,
               {0x0e07, 0x6ed5, 0x0e00, 0x6ed7, 0x6ed6, 0x8ef2, 0x0012, 0x2a73, 0xe1fe, 0x0612, 0xe1fb, 0x0012});
  b.section(".idata", STYP_DATA, 0x0080, {0x00, 0x00, 0x10, 0x27});
  b.section_symbol(1);
  b.section_symbol(2);
  b.global("timer_init", 1, 0x0400);
  b.global("timer_delay_ms", 1, 0x040e);
  b.global("timer_ticks", 2, 0x0080);
  b.local("tick_reload", 2, 0x0082);
  relocate(b, {"timer_ticks", "tick_reload"});
  line(b, "timer_init", 9);
  line(b, "timer_delay_ms", 21);
  return b;
}

kv_objbuilder adc() {
  kv_objbuilder b;
  start_module(b, "adc.asm", 0x0600, {0x0e01, 0x6ec2, 0x0e80, 0x6ec1, 0x0012, 0x0b07, 0x6ec2, 0x84c2, 0xb2c2,
                                      0xd7fe, 0x50c4, 0x6e5a, 0x0012});
  b.section(".udata", STYP_BSS, 0x0090).size = 2;
  b.section_symbol(1);
  b.section_symbol(2);
  b.global("adc_init", 1, 0x0600);
  b.global("adc_read_channel", 1, 0x060a);
  b.global("adc_last_sample", 2, 0x0090);
  b.symbol(".ident", -2, 0, 0).aux.push_back(kv_objbuilder::aux_ident("kvtools example converter driver"));
  relocate(b, {"adc_last_sample"});
  line(b, "adc_init", 7);
  line(b, "adc_read_channel", 30);
  return b;
}

kv_objbuilder startup() {
  kv_objbuilder b;
  start_module(b, "startup.asm", 0x0000, {0xef00, 0xf000, 0x0000, 0x0000});
  b.section(".cinit", STYP_DATA_ROM, 0x0008, kv_objbuilder::words({0x0000, 0x0000}));
  b.section_symbol(1);
  b.section_symbol(2);
  b.global("reset_vector", 1, 0x0000);
  b.global("initialisation_table", 2, 0x0008);
  b.global("main", 0);
  relocate(b, {"main"});
  return b;
}

kv_objbuilder main_program() {
  kv_objbuilder b;
  start_module(b, "main.asm", 0x0800, {0xec00, 0xf000, 0xec00, 0xf000, 0x0e03, 0xec00, 0xf000, 0x6e5b, 0xd7f9});
  b.section_symbol(1);
  b.global("main", 1, 0x0800);
  b.local("main_loop", 1, 0x0808);
  b.global("uart_init", 0);
  b.global("timer_init", 0);
  b.global("adc_read_channel", 0);
  b.symbol(".direct", -2, 0, 0).aux.push_back(kv_objbuilder::aux_direct('a', "assert adc_last_sample != 0"));
  relocate(b, {"uart_init", "timer_init", "adc_read_channel"});
  line(b, "main", 3);
  line(b, "main_loop", 5);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* usage =
      "usage: mkexamples DIRECTORY\n"
      "Writes the example objects into DIRECTORY, which must exist.\n";
  int status = 0;
  const std::optional<std::string> folder = kv_tool_folder_argument(argc, argv, usage, status);
  if (!folder) return status;
  const std::string directory = *folder;
  std::pair<const char*, kv_objbuilder> objects[] = {
      {"uart.o", uart()}, {"timer.o", timer()}, {"adc.o", adc()}, {"startup.o", startup()}, {"main.o", main_program()},
  };
  for (auto& [name, builder] : objects) {
    finish(builder);
    const std::string path = directory + "/" + name;
    if (!kv_objbuilder_write_file(path, builder.build())) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
