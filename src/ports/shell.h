// What the shell call shares with launch, run and browse.
#pragma once

#include <string>

// system/script/path as a local directory: where started programs run.
std::string script_directory_local();
