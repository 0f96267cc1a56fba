// The socket layer under the network devices: sockets by their slot in the
// host's socket table, every blocking step waiting in the wait loop, name
// lookups by id (1 to 255), socket options and the interface objects.
// Functions answer counts or the small negative codes below; they raise only
// for time-outs (512), escapes (halt) and bad arguments. Main thread only.
#pragma once

#include "core/value.h"

struct WaitNode;

// The async-modes bits of a network port.
enum AsyncBit : uint32_t { ASYNC_READ = 1, ASYNC_WRITE = 2, ASYNC_ACCEPT = 4, ASYNC_CONNECT = 8, ASYNC_IGNORE = 16 };

enum NetCode { NET_FAILED = -1, NET_BAD_ADDRESS = -2, NET_WOULD_BLOCK = -3, NET_NOTHING_TO_WAIT = -4 };

// A socket for the scheme (tcp a stream, udp a datagram socket; any other
// scheme raises 505 with its name): its slot, or -1.
int net_open_socket(const Value* scheme);
void net_close_socket(int slot);

// The four address fields of a port are filled from the socket.
int net_connect(int slot, const Value* host, int port_number, const Value* port, int timeout_ms, bool stream,
                uint32_t async);
// Binds to any address at *port_id (0: one the system picks, written back);
// stream sockets then listen. 0, or -1.
int net_listen(int slot, int32_t* port_id, int backlog, bool stream, const Value* port);
// The new slot of an accepted connection, or a code.
int net_accept(int slot, int timeout_ms, uint32_t async);
int net_recv(int slot, uint8_t* buffer, int size, int timeout_ms, uint32_t async);
int net_recvfrom(int slot, uint8_t* buffer, int size, int timeout_ms, const Value* port, uint32_t async);
int net_send(int slot, const uint8_t* data, int length, int timeout_ms, uint32_t async);
int net_sendto(int slot, const uint8_t* data, int length, const Value* port);
bool socket_is_connected(int slot);
int socket_bytes_readable(int slot);
// 1 when the events came, 0 at the time-out (no time-out when ms <= 0).
int wait_for_socket(int slot, int timeout_ms, uint32_t events);
// Fills a wait node for the socket: the select mode follows the async bits.
void make_socket_wait_node(WaitNode* node, const Value* port, int slot, uint32_t async);

// Name lookups.
int dns_new_lookup();  // an id, or -1 when none is free
bool dns_start_lookup(int id, const Value* value);  // 505 for a malformed value
// The answer into *out (none when the lookup failed), or -1 (no answer to
// give) or -3 (still running, without wait). A wait ends with 512 after
// timeout_ms.
int dns_lookup_result(int id, bool wait, int timeout_ms, Value* out);
bool dns_lookup_is_done(int id);
void dns_free_lookup(int id);
void init_dns_wait_node(WaitNode* node, const Value* port, int id);
// Waiting forms: an IPv4 address (0 when none), a host name (false when none).
uint32_t dns_lookup_name_blocking(const Value* name, int timeout_ms);
bool dns_lookup_address_blocking(uint32_t address, int timeout_ms, Value* out);

// Socket options of a port (the pairs block of get-modes and set-modes).
void net_get_modes(const Value* port, Value* pairs, int slot, bool stream);
void net_set_modes(const Value* port, Value* pairs, int slot, bool stream);
Series* make_interface_objects();  // null when the list cannot be read

// Addresses as values: a 4-byte tuple, from network byte order and back.
void set_address_tuple(Value* cell, uint32_t address);
uint32_t address_of_tuple(const Value* tuple);
