// Font files by family name through fontconfig: the vector renderer asks for
// "arial" and gets whatever the system substitutes (the Liberation fonts).
#pragma once

#include <string>

// The path of the best match, or empty when fontconfig finds no file.
std::string find_font_file(const std::string& family, bool bold, bool italic);
