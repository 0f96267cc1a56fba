// Sockets, interfaces and name lookups on Linux. Sockets are non-blocking and
// never raise SIGPIPE (it is ignored, and sends use MSG_NOSIGNAL); the socket
// table is main-thread only. Lookups run on detached worker threads that write
// into a table guarded by a mutex: each start bumps the id's generation, and a
// worker whose generation is no longer the id's drops its answer.
#include "host/os_network.h"
#include "host/event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

// ---- interfaces ---------------------------------------------------------------------------

NetworkInterfacesState os_network_interfaces_state() {
    ifaddrs* list = nullptr;
    // The list is walked only after a successful read, so a failure answers NETWORK_UNKNOWN rather
    // than being taken for a machine without a network.
    if (getifaddrs(&list) != 0) return NETWORK_UNKNOWN;
    NetworkInterfacesState state = NETWORK_LOOPBACK_ONLY;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs gives one entry per address and family, and `ifa_addr` is null for an
        // interface without an address, so that test must come before the family is read. With no
        // IPv4 entry at all the answer stays NETWORK_LOOPBACK_ONLY.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(a->ifa_flags & IFF_LOOPBACK)) state = NETWORK_CONNECTED;
    }
    freeifaddrs(list);
    return state;
}

// Answers 0 for a null pointer or another address family, so callers can treat 0 as "no IPv4
// address" without a test of their own.
static uint32_t inet_of(const sockaddr* a) {
    return a && a->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr : 0;
}

// The names the system gives: "lo0" for 127.0.0.1, else "if" and the index.
bool os_list_interfaces(std::vector<OsInterface>* out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        uint32_t address = inet_of(a->ifa_addr);
        if (!address) continue;
        OsInterface i{};
        i.address = address;
        i.netmask = inet_of(a->ifa_netmask);
        i.flags = IFACE_MULTICAST;
        if (address == loopback) {
            i.name = "lo0";
            i.flags |= IFACE_LOOPBACK;
        } else {
            i.name = "if" + std::to_string(if_nametoindex(a->ifa_name));
            i.flags |= IFACE_BROADCAST;
            i.broadcast = (a->ifa_flags & IFF_BROADCAST) ? (address & i.netmask) | ~i.netmask : address & i.netmask;
        }
        out->push_back(i);
    }
    freeifaddrs(list);
    return true;
}

std::string os_host_name() {
    char name[256];
    if (gethostname(name, sizeof name) != 0) return {};
    // A name cut to fit the buffer may come back without its terminator, so the last byte is set
    // by hand before the string is built.
    name[sizeof name - 1] = 0;
    return name;
}

// Takes the first match in the order the system lists the interfaces. An unreadable list and a
// list of loopback entries both end in 127.0.0.1.
uint32_t os_host_address() {
    std::vector<OsInterface> list;
    if (os_list_interfaces(&list))
        for (const OsInterface& i : list)
            if (!(i.flags & IFACE_LOOPBACK)) return i.address;
    return htonl(INADDR_LOOPBACK);
}

// ---- the socket table -------------------------------------------------------------------------

namespace {

// One entry of the table; `fd` below 0 marks it free, and the other fields mean something only
// while it is 0 or more. `ready` is set by a notification or by arming a finished connect, and
// stays set until it is taken.
struct SocketSlot {
    int fd = -1;
    SelectMode mode = SELECT_NONE;
    bool ready = false;
    bool armed = false;
    int error = 0;
    int receive_buffer = 0, send_buffer = 0;  // the sizes a script set, 0 when none
};

SocketSlot slots[SOCKET_SLOTS];
// Kept in step with the table by take_slot and os_socket_close, the two places where a slot
// changes between free and used.
int slots_in_use = 0;

// The gate the socket calls pass a caller's slot number through: out of range and free slots both
// give null. The pointer stays good while the slot is open, because the table is a fixed array.
SocketSlot* slot_at(int slot) {
    return slot >= 0 && slot < SOCKET_SLOTS && slots[slot].fd >= 0 ? &slots[slot] : nullptr;
}

// Takes ownership of `fd`: it lands in the lowest free slot, or is closed here when the table is
// full, so the caller must not close it after a -1. The slot is reset first so that no flag or
// buffer size of an earlier socket survives.
int take_slot(int fd) {
    for (int i = 0; i < SOCKET_SLOTS; ++i) {
        if (slots[i].fd >= 0) continue;
        slots[i] = SocketSlot{};
        slots[i].fd = fd;
        slots_in_use++;
        return i;
    }
    close(fd);
    return -1;
}

void make_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    // The flags read before are written back with O_NONBLOCK added, because F_SETFL replaces the
    // whole set.
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// `address` is already in network byte order and is stored as it is; `port` is in host order and
// is converted here.
sockaddr_in inet_address(uint32_t address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons((uint16_t)port);
    return a;
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// A listening socket turns readable when a connection waits, and a connecting one turns writable
// when the attempt ends, well or badly. 0 means there is nothing to wait for, and os_socket_arm
// then does nothing.
short events_of(SelectMode mode) {
    switch (mode) {
    case SELECT_LISTEN: case SELECT_READ: case SELECT_DATAGRAM: return POLLIN;
    case SELECT_CONNECT: case SELECT_WRITE: return POLLOUT;
    case SELECT_READ_WRITE: return POLLIN | POLLOUT;
    default: return 0;
    }
}

}  // namespace

int os_socket_open(bool stream) {
    static bool pipe_ignored = false;
    if (!pipe_ignored) {
        // The signal's default action would end the process on a write to a closed connection. The
        // setting is process-wide, so once is enough.
        signal(SIGPIPE, SIG_IGN);
        pipe_ignored = true;
    }
    int fd = socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int slot = take_slot(fd);
    // A datagram socket can be armed for reading straight away; a stream socket has no events
    // until os_socket_set_mode or a later step gives it a mode.
    if (slot >= 0) slots[slot].mode = stream ? SELECT_NONE : SELECT_DATAGRAM;
    return slot;
}

void os_socket_close(int slot) {
    SocketSlot* s = slot_at(slot);
    if (!s) return;
    // The watch goes before the close: the system may hand the same descriptor number to the next
    // file opened, and a watch left behind would then follow that file.
    if (s->armed) unwatch_descriptor(s->fd);
    close(s->fd);
    *s = SocketSlot{};
    slots_in_use--;
}

bool os_socket_valid(int slot) { return slot_at(slot) != nullptr; }
int os_sockets_open() { return slots_in_use; }

void os_socket_set_mode(int slot, SelectMode mode) {
    if (SocketSlot* s = slot_at(slot)) s->mode = mode;
}

void os_socket_arm(int slot) {
    SocketSlot* s = slot_at(slot);
    if (!s) return;
    short events = events_of(s->mode);
    if (!events) return;
    // The slot number is carried in the message number, so slot 5 is notified with MSG_SOCKET_BASE
    // + 5.
    watch_descriptor(s->fd, events, MSG_SOCKET_BASE + (uint32_t)slot);
    s->armed = true;
    // A connect that finished before the wait armed it is not missed.
    if (s->mode == SELECT_CONNECT) {
        // The poll comes after the watch is in place, so a connect that ends between the two steps
        // is still noticed.
        int bits = os_socket_poll_now(slot, POLLOUT);
        if (bits) {
            s->ready = true;
            s->error = (bits & (POLLERR | POLLHUP)) ? os_socket_error(slot) : 0;
        }
    }
}

// Leaves `ready` alone: a notification that came before the disarm can still be taken.
void os_socket_disarm(int slot) {
    SocketSlot* s = slot_at(slot);
    if (!s || !s->armed) return;
    unwatch_descriptor(s->fd);
    s->armed = false;
}

bool os_socket_take_ready(int slot) {
    SocketSlot* s = slot_at(slot);
    if (!s || !s->ready) return false;
    s->ready = false;
    return true;
}

// A notification can arrive after its slot was closed; a free slot ignores it.
void os_socket_notified(int slot, uint64_t poll_bits) {
    SocketSlot* s = slot_at(slot);
    if (!s) return;
    s->ready = true;
    if (poll_bits & (POLLERR | POLLHUP)) s->error = os_socket_error(slot);
}

// A free slot answers POLLERR, so a caller sees an error instead of waiting for something that
// cannot come. A poll that fails and one that finds nothing both answer 0. POLLERR and POLLHUP can
// be set in the answer even when `events` did not ask for them.
int os_socket_poll_now(int slot, short events) {
    SocketSlot* s = slot_at(slot);
    if (!s) return POLLERR;
    pollfd p = {s->fd, events, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    return p.revents;
}

int os_socket_connect(int slot, uint32_t address, int port) {
    SocketSlot* s = slot_at(slot);
    if (!s) return SOCK_FAILED;
    sockaddr_in a = inet_address(address, port);
    if (connect(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
    if (errno == EISCONN) return 0;
    // The call may be repeated to follow one attempt: first EINPROGRESS, then EALREADY while it
    // runs, then EISCONN above, which counts as connected. An interrupted connect goes on in the
    // background, so EINTR also means in progress.
    if (errno == EINPROGRESS || errno == EALREADY || errno == EINTR || would_block(errno)) return SOCK_WOULD_BLOCK;
    return SOCK_FAILED;
}

int os_socket_error(int slot) {
    SocketSlot* s = slot_at(slot);
    if (!s) return EBADF;
    int e = 0;
    socklen_t n = sizeof e;
    // Reading SO_ERROR also clears it, so a second call answers 0 unless a new error has come up.
    // If the read itself fails, its own errno is the answer.
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &e, &n) != 0) return errno;
    return e;
}

bool os_socket_bind(int slot, uint32_t address, int port) {
    SocketSlot* s = slot_at(slot);
    if (!s) return false;
    // A listening port can be opened again at once after a close; datagram
    // ports keep the port to themselves.
    int type = 0, one = 1;
    socklen_t n = sizeof type;
    if (getsockopt(s->fd, SOL_SOCKET, SO_TYPE, &type, &n) == 0 && type == SOCK_STREAM)
        setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the system choose a port; os_socket_local then tells which.
    sockaddr_in a = inet_address(address, port);
    return bind(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool os_socket_listen(int slot, int backlog) {
    SocketSlot* s = slot_at(slot);
    return s && listen(s->fd, backlog) == 0;
}

int os_socket_accept(int slot) {
    SocketSlot* s = slot_at(slot);
    if (!s) return SOCK_FAILED;
    int fd = accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // ECONNABORTED means that the peer gave up before it was accepted. The listening socket is
        // still good, so the caller just waits again.
        if (would_block(errno) || errno == EINTR || errno == ECONNABORTED) return SOCK_WOULD_BLOCK;
        return SOCK_FAILED;
    }
    make_non_blocking(fd);
    int accepted = take_slot(fd);
    // take_slot has already closed the descriptor when the table was full.
    if (accepted < 0) return SOCK_FAILED;
    slots[accepted].mode = SELECT_READ;
    return accepted;
}

// 0 means the peer closed its side, which is why "nothing here yet" needs its own code,
// SOCK_WOULD_BLOCK.
int os_socket_recv(int slot, uint8_t* buffer, int size) {
    SocketSlot* s = slot_at(slot);
    if (!s) return SOCK_FAILED;
    ssize_t n = recv(s->fd, buffer, (size_t)size, 0);
    if (n >= 0) return (int)n;
    return would_block(errno) || errno == EINTR ? SOCK_WOULD_BLOCK : SOCK_FAILED;
}

int os_socket_send(int slot, const uint8_t* data, int length) {
    SocketSlot* s = slot_at(slot);
    if (!s) return SOCK_FAILED;
    // The system may take only part of the data: 600 of 1000 bytes answers 600, and the caller
    // must send the other 400 later. With MSG_NOSIGNAL a closed connection shows up as an error,
    // hence SOCK_FAILED.
    ssize_t n = send(s->fd, data, (size_t)length, MSG_NOSIGNAL);
    if (n >= 0) return (int)n;
    return would_block(errno) || errno == EINTR ? SOCK_WOULD_BLOCK : SOCK_FAILED;
}

// Here 0 is an empty datagram, not a close. A datagram longer than `size` loses its tail, and the
// sender's address and port are written only on success.
int os_socket_recvfrom(int slot, uint8_t* buffer, int size, uint32_t* address, int* port) {
    SocketSlot* s = slot_at(slot);
    if (!s) return SOCK_FAILED;
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ssize_t got = recvfrom(s->fd, buffer, (size_t)size, 0, reinterpret_cast<sockaddr*>(&a), &n);
    if (got < 0) return would_block(errno) || errno == EINTR ? SOCK_WOULD_BLOCK : SOCK_FAILED;
    *address = a.sin_addr.s_addr;
    *port = ntohs(a.sin_port);
    return (int)got;
}

int os_socket_sendto(int slot, const uint8_t* data, int length, uint32_t address, int port) {
    SocketSlot* s = slot_at(slot);
    if (!s) return SOCK_FAILED;
    sockaddr_in a = inet_address(address, port);
    ssize_t n = sendto(s->fd, data, (size_t)length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n >= 0) return (int)n;
    return would_block(errno) || errno == EINTR ? SOCK_WOULD_BLOCK : SOCK_FAILED;
}

static bool address_of(int fd, bool peer, uint32_t* address, int* port) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    // getpeername fails on an unconnected socket, which is how os_socket_peer answers false. The
    // outputs are left untouched then.
    if (r != 0 || a.sin_family != AF_INET) return false;
    *address = a.sin_addr.s_addr;
    *port = ntohs(a.sin_port);
    return true;
}

bool os_socket_local(int slot, uint32_t* address, int* port) {
    SocketSlot* s = slot_at(slot);
    return s && address_of(s->fd, false, address, port);
}

bool os_socket_peer(int slot, uint32_t* address, int* port) {
    SocketSlot* s = slot_at(slot);
    return s && address_of(s->fd, true, address, port);
}

int os_socket_bytes_readable(int slot) {
    SocketSlot* s = slot_at(slot);
    int n = 0;
    if (!s || ioctl(s->fd, FIONREAD, &n) != 0) return -1;
    return n;
}

// Maps an option to the pair that getsockopt and setsockopt take. On false, `level` and `name` are
// not set, so callers test the result before using them.
static bool option_level(SocketOption option, int* level, int* name) {
    switch (option) {
    case OPT_BROADCAST: *level = SOL_SOCKET; *name = SO_BROADCAST; return true;
    case OPT_TYPE_OF_SERVICE: *level = IPPROTO_IP; *name = IP_TOS; return true;
    case OPT_KEEP_ALIVE: *level = SOL_SOCKET; *name = SO_KEEPALIVE; return true;
    case OPT_RECEIVE_BUFFER: *level = SOL_SOCKET; *name = SO_RCVBUF; return true;
    case OPT_SEND_BUFFER: *level = SOL_SOCKET; *name = SO_SNDBUF; return true;
    case OPT_NO_DELAY: *level = IPPROTO_TCP; *name = TCP_NODELAY; return true;
    case OPT_MULTICAST_TTL: *level = IPPROTO_IP; *name = IP_MULTICAST_TTL; return true;
    case OPT_MULTICAST_LOOP: *level = IPPROTO_IP; *name = IP_MULTICAST_LOOP; return true;
    case OPT_MULTICAST_INTERFACE: *level = IPPROTO_IP; *name = IP_MULTICAST_IF; return true;
    }
    return false;
}

// The value has one of three shapes in the system: an address, a single byte or an int. Each
// branch reads its own shape and widens it to int.
bool os_socket_get_option(int slot, SocketOption option, int* value) {
    SocketSlot* s = slot_at(slot);
    int level, name;
    if (!s || !option_level(option, &level, &name)) return false;
    if (option == OPT_MULTICAST_INTERFACE) {
        in_addr a{};
        socklen_t n = sizeof a;
        if (getsockopt(s->fd, level, name, &a, &n) != 0) return false;
        *value = (int)a.s_addr;
        return true;
    }
    if (option == OPT_MULTICAST_TTL || option == OPT_MULTICAST_LOOP) {
        unsigned char c = 0;
        socklen_t n = sizeof c;
        if (getsockopt(s->fd, level, name, &c, &n) != 0) return false;
        *value = c;
        return true;
    }
    int v = 0;
    socklen_t n = sizeof v;
    if (getsockopt(s->fd, level, name, &v, &n) != 0) return false;
    // Linux doubles (and bounds) a buffer size it is given: the size set is
    // reported, as the system reports it.
    if (option == OPT_RECEIVE_BUFFER) v = s->receive_buffer ? s->receive_buffer : v / 2;
    // After a script sets 8192 the system reports 16384, and 8192 is answered. With no size set,
    // half the system's figure is given, so 212992 reads as 106496.
    if (option == OPT_SEND_BUFFER) v = s->send_buffer ? s->send_buffer : v / 2;
    *value = v;
    return true;
}

bool os_socket_set_option(int slot, SocketOption option, int value) {
    SocketSlot* s = slot_at(slot);
    int level, name;
    if (!s || !option_level(option, &level, &name)) return false;
    if (option == OPT_MULTICAST_INTERFACE) {
        in_addr a{};
        // The int carries the bits of an address in network byte order, the same form
        // os_socket_get_option gives back.
        a.s_addr = (uint32_t)value;
        return setsockopt(s->fd, level, name, &a, sizeof a) == 0;
    }
    if (option == OPT_MULTICAST_TTL || option == OPT_MULTICAST_LOOP) {
        // The value goes over as one byte, so without this test 300 would silently become 44.
        if (value < 0 || value > 255) return false;
        unsigned char c = (unsigned char)value;
        return setsockopt(s->fd, level, name, &c, sizeof c) == 0;
    }
    if (setsockopt(s->fd, level, name, &value, sizeof value) != 0) return false;
    // Remembered only once the system has accepted the size, so a refused one never shows up in
    // os_socket_get_option.
    if (option == OPT_RECEIVE_BUFFER) s->receive_buffer = value;
    if (option == OPT_SEND_BUFFER) s->send_buffer = value;
    return true;
}

bool os_socket_membership(int slot, bool join, uint32_t group, uint32_t interface_address) {
    SocketSlot* s = slot_at(slot);
    if (!s) return false;
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = interface_address;
    return setsockopt(s->fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m) == 0;
}

bool os_multicast_supported() {
    // A throwaway socket outside the table, so the question can be asked even when every slot is
    // in use.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    in_addr a{};
    socklen_t n = sizeof a;
    bool ok = getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, &n) == 0;
    close(fd);
    return ok;
}

// ---- name lookups ---------------------------------------------------------------------------

namespace {

// The state of one lookup id, read and written under the table's lock. `generation` only moves
// forward while the entry is reset and reused, which lets a late worker tell that the id is no
// longer its own.
struct LookupEntry {
    uint32_t generation = 0;
    bool answered = false, failed = false;
    uint32_t address = 0;
    std::string name;
};

// Shared with the workers, and never destroyed: a worker still running at
// exit must find it alive.
struct LookupTable {
    std::mutex lock;
    bool exiting = false;  // set at exit: the message queue may be gone
    LookupEntry entries[LOOKUP_IDS];
};

LookupTable* lookup_table = nullptr;

// At exit, before the message queue (made before main) is destroyed.
void stop_answering() {
    std::lock_guard<std::mutex> guard(lookup_table->lock);
    lookup_table->exiting = true;
}

// Main thread first: the table is made by the first lookup started.
LookupTable& lookups() {
    if (!lookup_table) {
        lookup_table = new LookupTable;
        std::atexit(stop_answering);
    }
    return *lookup_table;
}

// Called on the worker, or on the starting thread when no worker could be made. The lock is held
// through the post, so stop_answering cannot finish between the test of `exiting` and the use of
// the message queue.
void answer_lookup(int id, uint32_t generation, bool failed, uint32_t address, const std::string& name) {
    LookupTable& t = lookups();
    std::lock_guard<std::mutex> guard(t.lock);
    LookupEntry& e = t.entries[id];
    if (e.generation != generation || t.exiting) return;  // freed or reused meanwhile
    e.answered = true;
    e.failed = failed;
    e.address = address;
    e.name = name;
    post_host_message(MSG_LOOKUP_BASE + (uint32_t)id, generation);
}

// `name` is taken by value: the worker outlives the call that started it and needs its own copy.
void run_lookup(int id, uint32_t generation, bool by_address, std::string name, uint32_t address) {
    if (by_address) {
        sockaddr_in a = inet_address(address, 0);
        char host[NI_MAXHOST];
        // NI_NAMEREQD makes an address without a name fail, where the default would be to answer
        // the address as text.
        int r = getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD);
        answer_lookup(id, generation, r != 0, 0, r == 0 ? std::string(host) : std::string());
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing the socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int r = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    uint32_t first = 0;
    if (r == 0)
        for (addrinfo* i = found; i && !first; i = i->ai_next) first = inet_of(i->ai_addr);
    if (found) freeaddrinfo(found);
    // Success is judged by the address, not by `r`: a list without a usable IPv4 address counts as
    // failed too. The name asked for is handed back with the answer.
    answer_lookup(id, generation, first == 0, first, name);
}

}  // namespace

void os_lookup_start(int id, bool by_address, const std::string& name, uint32_t address) {
    if (id <= 0 || id >= LOOKUP_IDS) return;
    LookupTable& t = lookups();
    uint32_t generation;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        LookupEntry& e = t.entries[id];
        // If a worker of generation 3 is still running, this start makes the id 4, and the answer
        // for 3 is dropped when it comes.
        generation = ++e.generation;
        e.answered = e.failed = false;
        e.address = 0;
        e.name.clear();
    }
    // The lock is released before this point because answer_lookup takes it again, and a
    // std::mutex cannot be locked twice by one thread. A thread that cannot be started becomes a
    // failed answer, so the waiter is still notified.
    try {
        std::thread(run_lookup, id, generation, by_address, name, address).detach();
    } catch (...) {
        answer_lookup(id, generation, true, 0, std::string());
    }
}

void os_lookup_cancel(int id) {
    if (id <= 0 || id >= LOOKUP_IDS) return;
    LookupTable& t = lookups();
    std::lock_guard<std::mutex> guard(t.lock);
    LookupEntry& e = t.entries[id];
    // The worker cannot be stopped, so its generation is made stale instead.
    e.generation++;
    e.answered = false;
}

// The answer is in the table already; the message only wakes the waiter.
void os_lookup_notified(int, uint64_t) {}

// False covers a lookup still running, a cancelled one and an id out of range, and leaves the
// outputs untouched. Reading does not use up the answer; it stays until the id is started again or
// cancelled.
bool os_lookup_result(int id, bool* failed, uint32_t* address, std::string* name) {
    if (id <= 0 || id >= LOOKUP_IDS) return false;
    LookupTable& t = lookups();
    std::lock_guard<std::mutex> guard(t.lock);
    LookupEntry& e = t.entries[id];
    if (!e.answered) return false;
    *failed = e.failed;
    *address = e.address;
    *name = e.name;
    return true;
}
