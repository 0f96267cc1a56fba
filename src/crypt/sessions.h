// Native state behind a port's locals: cipher schedules and digest contexts
// live in a table here, and the port holds only an 8-byte ticket (slot and
// generation) in a binary. A script can copy or change the ticket but never
// hand the library a forged context, and the secret schedule never sits in
// a series the collector might move or a script might read.
#pragma once

#include "core/memory.h"

#include <cstring>
#include <memory>
#include <vector>

template <class T>
class SessionTable {
public:
    // Takes the session and answers its ticket as a new binary in `cell`.
    void add(std::unique_ptr<T> session, Value* cell) {
        uint32_t slot = 0;
        while (slot < slots_.size() && slots_[slot].session) ++slot;
        if (slot == slots_.size()) slots_.push_back({});
        slots_[slot] = {std::move(session), next_generation_++};
        uint8_t record[8];
        std::memcpy(record, &slot, 4);
        std::memcpy(record + 4, &slots_[slot].generation, 4);
        set_string_value(cell, record, 8);
        set_val_type(cell, T_BINARY);
    }
    // Null when the cell is not a live ticket.
    T* find(const Value* cell) const {
        uint32_t slot;
        if (!decode(cell, &slot)) return nullptr;
        return slots_[slot].session.get();
    }
    void release(const Value* cell) {
        uint32_t slot;
        if (decode(cell, &slot)) slots_[slot] = {};
    }
    uint32_t in_use() const {
        uint32_t n = 0;
        for (const auto& s : slots_) n += s.session != nullptr;
        return n;
    }

private:
    struct Slot { std::unique_ptr<T> session; uint32_t generation = 0; };
    bool decode(const Value* cell, uint32_t* slot) const {
        if (val_type(cell) != T_BINARY || val_length(cell) != 8) return false;
        uint32_t generation;
        std::memcpy(slot, val_bytes_at(cell), 4);
        std::memcpy(&generation, val_bytes_at(cell) + 4, 4);
        return *slot < slots_.size() && slots_[*slot].session && slots_[*slot].generation == generation;
    }
    std::vector<Slot> slots_;
    uint32_t next_generation_ = 1;
};
