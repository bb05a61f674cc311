// SPDX-License-Identifier: Apache-2.0
// The listing of a library's symbol index: each name and the member that
// defines it, sorted by name.

#include <string>
#include <unordered_map>
#include <vector>

#include "kvarchive.h"
#include "kvdiag.h"
#include "kvsymbol.h"

void kv_archive_print_table(kv_diag_context& diag, kv_symtab* table) {
  KV_ASSERT(table != NULL);
  // The entries are gathered from the table's name index, which holds the
  // same entries as its chains and reads them far faster in a large table.
  const std::vector<kv_symtab_entry*> held = table->index.entries();
  std::vector<kv_sort_entry> entries;
  entries.reserve(held.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    entries.push_back({0, held[i]->name.data(), static_cast<std::uint32_t>(held[i]->name.size()),
                       static_cast<std::uint32_t>(i)});
  }
  kv_sort_by_name(entries, diag.thread_setup);

  // The lines are formatted as "%-32s %s\n" would, into one buffer written
  // in large pieces, and each member's name is made once.
  std::unordered_map<const kv_archive_member*, std::string> member_names;
  std::string out;
  for (const kv_sort_entry& entry : entries) {
    const auto* member = static_cast<const kv_archive_member*>(held[entry.value]->annotation);
    KV_ASSERT(member != NULL);
    auto known = member_names.find(member);
    if (known == member_names.end()) known = member_names.emplace(member, kv_member_name(*member)).first;
    const std::string_view name = entry.name();
    out += name;
    if (name.size() < 32) out.append(32 - name.size(), ' ');
    out += ' ';
    out += known->second;
    out += '\n';
    if (out.size() >= 1 << 16) {
      kv_diag_print_listing(diag, out);
      out.clear();
    }
  }
  kv_diag_print_listing(diag, out);
}
