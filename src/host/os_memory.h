// Address space for the interpreter's arenas: reserved once without memory
// behind it, then committed a segment at a time, so nothing in an arena ever
// moves. Nothing here raises.
#pragma once

#include <cstddef>
#include <cstdint>

// The process's address-space limit in bytes (ulimit -v); 0 when there is none.
uint64_t host_address_space_limit();
// Reserves `bytes` of address space that cannot be touched yet; null when the
// system refuses.
uint8_t* host_reserve_address_space(uint64_t bytes);
// Makes `bytes` from `at` (inside a reservation) readable and writable;
// false when the system refuses.
bool host_commit_address_space(uint8_t* at, size_t bytes);
