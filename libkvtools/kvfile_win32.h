// SPDX-License-Identifier: Apache-2.0
// What the Windows file layer gives the system for a path, and the text it
// reports for a failure. Not installed: only the Windows sources of the
// library and its tests include it.
#pragma once

#include <string>

// The UTF-8 path `path` as the wide API takes it. A path whose full form is
// too long for the system's plain limit (MAX_PATH), or whose last name the
// system would take for a device in any folder (aux.o, nul.txt, COM1.o), is
// given in full in the "\\?\" form (relative parts resolved, '/' made '\'),
// which has no such limit and names files alone; any other path is left as
// it is, so that a device's name alone, such as NUL, keeps its meaning.
std::wstring kv_file_wide_path(const std::string& path);

// The system's text for an error code, as UTF-8, without its closing line
// break.
std::string kv_file_system_text(unsigned long error);
