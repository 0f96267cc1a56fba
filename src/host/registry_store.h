// The registry: a file-backed store of keys and typed values in the user's
// configuration directory ($XDG_CONFIG_HOME, else ~/.config: zavil/registry).
// Every operation takes the store's lock (flock on zavil/registry.lock:
// shared to read, exclusive to change), and a change is written to a new file
// that replaces the old one by rename, so a crash or a second interpreter never
// sees half a store. Key names match without regard to letter case, as the
// system's registry does. Nothing here raises; failures answer false.
#pragma once

#include <string>
#include <vector>

// The root keys, in the order of the natives' refinements.
enum RegistryRoot { REG_HKCR = 0, REG_HKCU, REG_HKLM, REG_HKU, REG_HKCC, REG_HKDD, REG_ROOT_COUNT };
enum RegistryType { REG_TYPE_TEXT = 1, REG_TYPE_EXPAND_TEXT = 2, REG_TYPE_BINARY = 3 };

struct RegistryValue {
    std::string name;
    int type = REG_TYPE_TEXT;
    std::string data;
};

bool registry_create_key(int root, const std::string& path);  // with every missing key above it
bool registry_key_exists(int root, const std::string& path);
bool registry_delete_key(int root, const std::string& path);  // refused while it has sub-keys
bool registry_set_value(int root, const std::string& path, const RegistryValue& value);  // the key must exist
bool registry_get_value(int root, const std::string& path, const std::string& name, RegistryValue* out);
// Sub-key names (or value names), sorted without regard to case.
bool registry_list(int root, const std::string& path, bool values, std::vector<std::string>* out);
// %NAME% references replaced by the environment's values (unknown ones stay).
std::string expand_environment_references(const std::string& text);
std::string registry_store_file();
