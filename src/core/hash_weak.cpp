// Stand-ins for the hash! and list! operations (hash.h) until their handlers
// land. They cannot be reached before that: no hash! or list! value can be made
// while the weak hash and list handlers refuse every action.
#include "core/hash.h"
#include "core/error.h"
#include "core/symbols.h"

[[noreturn]] static void raise_not_built(const char* name) {
    Value w;
    init_word_cell(&w, intern_word(name));
    raise_error_1(ERR_NOT_HERE, &w);
}

__attribute__((weak)) uint32_t hash_value_bucket(const Value*, uint32_t) { raise_not_built("hash!"); }
__attribute__((weak)) void make_hash_index(Value*) { raise_not_built("hash!"); }
__attribute__((weak)) void rebuild_hash_index(Value*, uint32_t) { raise_not_built("hash!"); }
__attribute__((weak)) bool grow_hash_buckets(Value*) { raise_not_built("hash!"); }
__attribute__((weak)) bool remove_hash_entry(Value*, uint32_t, uint32_t*, bool) { raise_not_built("hash!"); }
__attribute__((weak)) bool add_hash_entry(Value*, uint32_t, uint32_t) { raise_not_built("hash!"); }
__attribute__((weak)) uint32_t find_in_hash_index(const Value*, uint32_t, uint32_t, const Value*, uint32_t, bool,
                                                  int, uint32_t) {
    raise_not_built("hash!");
}
__attribute__((weak)) void shift_hash_positions(Value*, uint32_t, int32_t) { raise_not_built("hash!"); }

__attribute__((weak)) void make_list_links(Value*, uint32_t, bool) { raise_not_built("list!"); }
__attribute__((weak)) Value* list_to_block(const Value*) { raise_not_built("list!"); }
__attribute__((weak)) int compare_lists(const Value*, const Value*, bool) { raise_not_built("list!"); }
