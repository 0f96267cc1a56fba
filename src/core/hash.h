// The hash! and list! layouts, and the index and link operations that the
// series engine (types/series.cpp, find.cpp) calls after it has changed a
// hash or needs a list's values. The hash and list handlers define these
// (types/hash.cpp, types/list.cpp). Series results
// meant to become a hash! or list! leave the series handler as block! cells:
// the hash and list handlers turn them into their own type.
#pragma once

#include "memory.h"

// ---- hash! -------------------------------------------------------------------------
// Index series of 8-byte entries: entry 0 {next free chain entry, bucket count n},
// entry 1 {position bias, 0}, entries 2..n+1 the bucket heads, then the chain
// entries; each {link, block position + bias}. Values are filed by the one
// value hash (value_hash.h), folded for letter case.

struct HashEntry {
    uint32_t link;
    uint32_t position;
};

inline HashEntry* hash_entries(const Value* hash) {
    return reinterpret_cast<HashEntry*>(ser_data(ser(val_series_aux(hash))));
}
inline uint32_t hash_bucket_count(const Value* hash) { return hash_entries(hash)[0].position; }
constexpr uint32_t HASH_FIRST_BUCKET = 2;

// Bob Jenkins' lookup2 over the bytes folded to upper case (checksum/hash uses it too).
uint32_t hash_bytes_folded(const uint8_t* bytes, uint32_t length);
uint32_t hash_value_bucket(const Value* v, uint32_t bucket_count);  // HASH_FIRST_BUCKET ... n + 1
void make_hash_index(Value* block);                       // the cell becomes a hash! with a fresh index
void rebuild_hash_index(Value* hash, uint32_t bucket_count);  // 0 keeps the count
bool grow_hash_buckets(Value* hash);                      // true when it rebuilt
bool remove_hash_entry(Value* hash, uint32_t position, uint32_t* bucket, bool compact);  // true: rebuild
bool add_hash_entry(Value* hash, uint32_t position, uint32_t old_bucket);              // true: rebuild
uint32_t find_in_hash_index(const Value* hash, uint32_t start, uint32_t length, const Value* targets,
                            uint32_t count, bool case_sensitive, int direction, uint32_t skip);
// A negative delta also drops the entries of from + delta ... from - 1: the
// positions the caller is about to remove.
void shift_hash_positions(Value* hash, uint32_t from, int32_t delta);

// ---- list! -------------------------------------------------------------------------
// Link series of 8-byte nodes: node 0 {first entry, last entry}, node 1 {head
// of the free chain, free count}, node e >= 2 {next, previous} for the value in
// cell e - 2 of the block. 0 ends a chain; a previous of LIST_FREE marks a free
// entry. A list value's index is its current entry (0 = at the tail).

struct ListNode {
    uint32_t next;
    uint32_t prev;
};
constexpr uint32_t LIST_FREE = 0xFFFFFFFF;

inline ListNode* list_nodes(const Value* list) {
    return reinterpret_cast<ListNode*>(ser_data(ser(val_series_aux(list))));
}
inline uint32_t list_first_entry(const Value* list) { return list_nodes(list)[0].next; }
inline Value* list_entry_value(const Value* list, uint32_t entry) { return ser_cell(val_series(list), entry - 2); }

void make_list_links(Value* block, uint32_t count, bool linked);
Value* list_to_block(const Value* list);  // a new block! in the general result cell
int compare_lists(const Value* a, const Value* b, bool case_sensitive);

// A block-type spec of make/to as a block! the readers can walk from its
// index: a list!'s index names a link entry, not a cell, so a list gives a new
// block of its values from its current entry (unprotected: read it before the
// next allocation); a position past the tail stands at the tail.
inline Value block_spec_values(const Value* spec) {
    Value block = val_type(spec) == T_LIST ? *list_to_block(spec) : *spec;
    if (val_index(&block) > val_tail(&block)) set_val_index(&block, val_tail(&block));
    return block;
}
