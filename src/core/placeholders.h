// What is not built yet. Each native, action handler, component init and core
// hook that no file defines yet runs a placeholder from placeholders.cpp, the
// only file with weak definitions: the file that builds one defines the
// strong symbol, which replaces the placeholder when the program is linked.
#pragma once

#include <vector>

// The functions still running their placeholder, by C++ name, in the order
// placeholders.cpp defines them.
std::vector<const char*> placeholders_in_use();
