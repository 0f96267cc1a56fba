// Arena address space on Linux: an anonymous PROT_NONE mapping that reserves
// without counting against memory (MAP_NORESERVE), and mprotect to commit.
#include "host/os_memory.h"

#include <sys/mman.h>
#include <sys/resource.h>

uint64_t host_address_space_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return (uint64_t)limit.rlim_cur;
}

uint8_t* host_reserve_address_space(uint64_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

bool host_commit_address_space(uint8_t* at, size_t bytes) {
    return mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}
