// The boot block and the System object: native code reads system fields,
// system/standard prototypes, well-known words and boot messages by position.
#pragma once

#include "context.h"

enum SystemSlot {
    SYS_SELF = 0, SYS_VERSION, SYS_BUILD, SYS_PRODUCT, SYS_TEMA, SYS_COMPONENTS,
    SYS_WORDS, SYS_RESERVED_7, SYS_OPTIONS, SYS_USER, SYS_SCRIPT, SYS_CONSOLE,
    SYS_PORTS, SYS_NETWORK, SYS_SCHEMES, SYS_ERROR, SYS_STANDARD, SYS_VIEW,
    SYS_STATS, SYS_LOCALE, SYS_RESERVED_20
};
enum StandardSlot {
    STD_SCRIPT = 1, STD_PORT, STD_PORT_FLAGS, STD_EMAIL, STD_FACE, STD_SOUND,
    STD_ERROR, STD_PORT_STATE, STD_COMPRESS, STD_CHECKSUM, STD_NET_INTERFACE,
    STD_RESERVED_12, STD_SHELL, STD_CRYPT, STD_CRYPT_DH, STD_CRYPT_DSA,
    STD_CRYPT_DSA_SIG, STD_CRYPT_RSA
};

extern Frame* system_frame;  // null until the System object is made
inline Value* system_field(int slot) { return frame_value(system_frame, (uint32_t)slot); }
Value* standard_object_cell(int n);

// Well-known words by position (boot section 5); 0 for markers.
extern uint32_t* well_known_ids;
extern uint32_t well_known_count;
inline uint32_t well_known_word(int n) { return well_known_ids[n]; }
const char* boot_message_text(int n);
Value* boot_message_cell(int n);

void load_boot_block();
void release_boot_sections();
void init_system_object();
void init_well_known_words();
Value* boot_section(int n);  // 1-based
