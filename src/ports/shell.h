// What the shell call shares with launch, run and browse.
#pragma once

#include <string>

// system/script/path as a local directory: where started programs run.
std::string script_directory_local();
// The browser's start line with the target in double quotes in place of its
// %1 placeholder (or appended after a space); a quote in the target is escaped.
std::string insert_quoted_target(const std::string& line, const std::string& target);
