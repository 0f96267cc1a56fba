// The registry component's natives over the file-backed store of
// host/registry_store.cpp. Each asks the security policy (registry, with the
// key path) first; a failure of the store answers false or none.
#include "core/components.h"
#include "host/registry_store.h"
#include "ports/security.h"

#include <string>
#include <vector>

namespace {

std::string text_of(const Value* v) {
    return std::string(reinterpret_cast<const char*>(val_bytes_at(v)), val_length(v));
}

// The key path's root: the first root refinement given (they follow the
// arguments, from slot `first`), HKEY_CURRENT_USER without one.
int root_of(Value* args, int first) {
    for (int i = 0; i < REG_ROOT_COUNT; ++i)
        if (ref(args, first + i)) return i;
    return REG_HKCU;
}

std::string checked_key(Value* args) {
    check_security(7, SEC_REGISTRY, args);
    return text_of(args);
}

}  // namespace

ZV_NATIVE(create_reg) {
    (void)position;
    std::string key = checked_key(args);
    return logic_value(registry_create_key(root_of(args, 1), key));
}

ZV_NATIVE(exists_regq) {
    (void)position;
    std::string key = checked_key(args);
    return logic_value(registry_key_exists(root_of(args, 1), key));
}

ZV_NATIVE(delete_reg) {
    (void)position;
    std::string key = checked_key(args);
    return logic_value(registry_delete_key(root_of(args, 1), key));
}

// set-reg key-path id value
ZV_NATIVE(set_reg) {
    (void)position;
    std::string key = checked_key(args);
    RegistryValue value;
    value.name = text_of(args + 1);
    value.data = text_of(args + 2);
    if (val_type(args + 2) == T_BINARY) value.type = REG_TYPE_BINARY;
    else if (!value.data.empty() && value.data[0] == '%') value.type = REG_TYPE_EXPAND_TEXT;
    else value.type = REG_TYPE_TEXT;
    if (!registry_set_value(root_of(args, 3), key, value)) return NONE_VALUE;
    return args + 2;
}

// get-reg key-path id: the value as text, environment references expanded.
ZV_NATIVE(get_reg) {
    (void)position;
    std::string key = checked_key(args);
    RegistryValue value;
    if (!registry_get_value(root_of(args, 2), key, text_of(args + 1), &value)) return NONE_VALUE;
    std::string text = expand_environment_references(value.data);
    return set_string_value(RESULT_VALUE, text.data(), (uint32_t)text.size());
}

// list-reg key-path /values
ZV_NATIVE(list_reg) {
    (void)position;
    std::string key = checked_key(args);
    std::vector<std::string> names;
    if (!registry_list(root_of(args, 2), key, ref(args, 1), &names)) return NONE_VALUE;
    GcProtectScope scope;
    Series* block = make_block(nullptr, 0);
    Value result;
    set_series_value(&result, T_BLOCK, block);
    push_gc_protect(&result);
    for (const std::string& name : names) {
        uint32_t at = block->tail;
        append_none_cell(block);
        Series* text = make_string(name.data(), (uint32_t)name.size());
        set_series_value(ser_cell(block, at), T_STRING, text);
    }
    *RESULT_VALUE = result;
    return RESULT_VALUE;
}
