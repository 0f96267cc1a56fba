// The security policy: one process-wide policy that every device and native
// reaching outside the interpreter asks before it acts.
#pragma once

#include "core/value.h"

enum SecurityLevel { SEC_ALLOW = 1, SEC_ASK = 2, SEC_THROW = 3, SEC_QUIT = 4 };
enum SecurityCategory { SEC_FILE, SEC_NET, SEC_LIBRARY, SEC_SHELL, SEC_REGISTRY };

// Access codes: 0 read, 1 read/write, 2 delete, 3 rename, 4 make-dir,
// 6 shell command, 7 registry, 8 create a link.
void check_security(int access, int category, const Value* target);
void allow_all_security();
// The command-line levels (0 = not given), applied at start-up.
void apply_command_line_security(int library, int shell, int network, int file);
void default_file_access_allow();
