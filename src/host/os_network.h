// What the operating system offers the network layer: the machine's
// interfaces, the socket table (non-blocking IPv4 sockets armed in the host
// message pump, each notified with message 0x400 + slot) and name lookups on
// worker threads (notified with 0x600 + id). Addresses are IPv4 in network
// byte order. Every call answers a code; nothing here raises.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum NetworkInterfacesState {
    NETWORK_UNKNOWN = -1,       // the interface list cannot be read
    NETWORK_LOOPBACK_ONLY = 0,  // every IPv4 interface is a loopback interface
    NETWORK_CONNECTED = 1       // some IPv4 interface is not a loopback one
};

NetworkInterfacesState os_network_interfaces_state();

// One configured IPv4 address. Flags: 1 point-to-point, 2 broadcast,
// 4 loopback, 8 multicast.
struct OsInterface {
    std::string name;
    uint32_t flags;
    uint32_t address, broadcast, destination, netmask;  // 0 when not known
};
enum : uint32_t { IFACE_POINT_TO_POINT = 1, IFACE_BROADCAST = 2, IFACE_LOOPBACK = 4, IFACE_MULTICAST = 8 };
// False when the list cannot be read.
bool os_list_interfaces(std::vector<OsInterface>* out);

std::string os_host_name();  // empty when it cannot be read
// The first address of a non-loopback interface, else 127.0.0.1.
uint32_t os_host_address();

// ---- the socket table ---------------------------------------------------------------------

constexpr int SOCKET_SLOTS = 512;

// Select modes: which events a wait arms for the socket.
enum SelectMode {
    SELECT_NONE = 0, SELECT_LISTEN, SELECT_CONNECT, SELECT_READ, SELECT_WRITE, SELECT_DATAGRAM,
    SELECT_READ_WRITE
};

// Results of socket calls: a count (0 or more), or one of these.
enum SocketResult { SOCK_FAILED = -1, SOCK_WOULD_BLOCK = -3 };

// A new non-blocking socket (stream or datagram) in a free slot: the slot, or
// -1 (no socket, or every slot in use).
int os_socket_open(bool stream);
void os_socket_close(int slot);
bool os_socket_valid(int slot);
int os_sockets_open();  // slots in use
void os_socket_set_mode(int slot, SelectMode mode);

// Arms the slot's events in the pump (by its select mode); a notification
// sets the slot's ready flag. A connect that already finished is seen at once.
void os_socket_arm(int slot);
void os_socket_disarm(int slot);
// The ready flag, consumed.
bool os_socket_take_ready(int slot);
// A notification from the pump (message 0x400 + slot, poll bits).
void os_socket_notified(int slot, uint64_t poll_bits);
// Readiness now, without waiting: readiness bits (event_loop.h; poll(2)'s values, errors and hang-ups included).
int os_socket_poll_now(int slot, short events);

// connect: 0 connected, SOCK_WOULD_BLOCK in progress, SOCK_FAILED.
int os_socket_connect(int slot, uint32_t address, int port);
// The pending error of a socket (SO_ERROR), 0 when none.
int os_socket_error(int slot);
bool os_socket_bind(int slot, uint32_t address, int port);
bool os_socket_listen(int slot, int backlog);
// A new slot for an accepted connection, SOCK_WOULD_BLOCK or SOCK_FAILED
// (table full: the connection is closed).
int os_socket_accept(int slot);
// Counts, 0 when the peer closed (recv), SOCK_WOULD_BLOCK or SOCK_FAILED.
int os_socket_recv(int slot, uint8_t* buffer, int size);
int os_socket_send(int slot, const uint8_t* data, int length);
int os_socket_recvfrom(int slot, uint8_t* buffer, int size, uint32_t* address, int* port);
int os_socket_sendto(int slot, const uint8_t* data, int length, uint32_t address, int port);
bool os_socket_local(int slot, uint32_t* address, int* port);
bool os_socket_peer(int slot, uint32_t* address, int* port);  // false without a peer
int os_socket_bytes_readable(int slot);  // -1 when it cannot be told

// Socket options: level and name as the system's, int values.
enum SocketOption {
    OPT_BROADCAST, OPT_TYPE_OF_SERVICE, OPT_KEEP_ALIVE, OPT_RECEIVE_BUFFER, OPT_SEND_BUFFER,
    OPT_NO_DELAY, OPT_MULTICAST_TTL, OPT_MULTICAST_LOOP, OPT_MULTICAST_INTERFACE
};
bool os_socket_get_option(int slot, SocketOption option, int* value);
bool os_socket_set_option(int slot, SocketOption option, int value);
bool os_socket_membership(int slot, bool join, uint32_t group, uint32_t interface_address);
bool os_multicast_supported();

// ---- name lookups ---------------------------------------------------------------------------

constexpr int LOOKUP_IDS = 256;  // ids 1..255

// Starts a lookup on a worker thread for id: by name (an IPv4 address) or by
// address (the host name). Completion posts 0x600 + id; an answer for an
// id that was freed or reused since is dropped.
void os_lookup_start(int id, bool by_address, const std::string& name, uint32_t address);
// Forgets the lookup of id (a running one finishes unheard).
void os_lookup_cancel(int id);
// A notification from the pump (message 0x600 + id, its parameter).
void os_lookup_notified(int id, uint64_t param);
// Done: true, with failed, the address and the name filled.
bool os_lookup_result(int id, bool* failed, uint32_t* address, std::string* name);
