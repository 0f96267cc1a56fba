// The built-in components: scripts of the language stored compressed in the
// executable (scripts/components/), some with natives of their own and an init
// function. Start-up loads each one whose init agrees, binds its `native`
// definitions to its natives table in order, evaluates it and records
// [name header result] in system/components; block results run later as the
// component's deferred block.
#pragma once

#include "natives.h"

#include <cstddef>

struct ComponentRecord {
    const char* script;          // the stored script: its path under scripts/
    uint32_t native_count;
    const NativeEntry* natives;  // an empty table when it has none; null ends the list
    bool (*init)();              // null, or true when the component is to be loaded
};
extern const ComponentRecord component_table[];

void load_components(bool trace);
// The same over another table (ended like component_table).
void load_component_table(const ComponentRecord* table, bool trace);
// `stored` is the script as text (when it starts with the header keyword) or
// in the compress format. A script that does not load or lacks a valid header
// is fatal (403); a non-block system/components is fatal (402).
void load_component(const uint8_t* stored, size_t stored_size, const NativeEntry* natives,
                    uint32_t native_count, bool trace);
void run_component_deferred_blocks();
// The value cells of the header object of the loaded component named by the
// word (slot 0 is self, then Title Date Name Version ...), or null.
Value* find_component_header(const Value* word);

// ---- component natives, in the order of each component's table -------------------------------
// One not built yet runs its placeholder (placeholders.cpp), which raises 901
// naming itself; the file that builds it defines `ZV_NATIVE(cname)`.

#define REGISTRY_NATIVES(X) \
    X(create_reg, "create-reg") X(exists_regq, "exists-reg?") X(delete_reg, "delete-reg") \
    X(set_reg, "set-reg") X(get_reg, "get-reg") X(list_reg, "list-reg")
#define SHELL_NATIVES(X) X(call, "call")
#define DRAW_NATIVES(X) X(draw, "draw")
#define VIEW_NATIVES(X) \
    X(init_view_system, "init-view-system") X(show, "show") X(hide, "hide") X(size_text, "size-text") \
    X(textinfo, "textinfo") X(offset_to_caret, "offset-to-caret") X(caret_to_offset, "caret-to-offset") \
    X(local_request_file, "local-request-file") X(rgb_to_hsv, "rgb-to-hsv") X(hsv_to_rgb, "hsv-to-rgb")
#define CRYPT_NATIVES(X) X(crypt_strengthq, "crypt-strength?")
#define DHDSA_NATIVES(X) \
    X(dh_make_key, "dh-make-key") X(dh_generate_key, "dh-generate-key") X(dh_compute_key, "dh-compute-key") \
    X(dsa_make_key, "dsa-make-key") X(dsa_generate_key, "dsa-generate-key") \
    X(dsa_make_signature, "dsa-make-signature") X(dsa_verify_signature, "dsa-verify-signature")
#define RSA_NATIVES(X) X(rsa_make_key, "rsa-make-key") X(rsa_generate_key, "rsa-generate-key") X(rsa_encrypt, "rsa-encrypt")

#define COMPONENT_NATIVES(X) \
    REGISTRY_NATIVES(X) SHELL_NATIVES(X) DRAW_NATIVES(X) VIEW_NATIVES(X) CRYPT_NATIVES(X) \
    DHDSA_NATIVES(X) RSA_NATIVES(X)

#define ZV_DECLARE_COMPONENT_NATIVE(cname, name) ZV_NATIVE(cname);
COMPONENT_NATIVES(ZV_DECLARE_COMPONENT_NATIVE)
#undef ZV_DECLARE_COMPONENT_NATIVE

// Init functions (a placeholder answers true): they register devices and set
// up the platform state their component needs.
#define COMPONENT_INITS(X) \
    X(odbc) X(shell) X(graphics) X(view) X(sound) X(crypt) X(dhdsa) X(rsa) X(sysport) X(ssl)
#define ZV_DECLARE_COMPONENT_INIT(name) bool init_##name##_component();
COMPONENT_INITS(ZV_DECLARE_COMPONENT_INIT)
#undef ZV_DECLARE_COMPONENT_INIT
