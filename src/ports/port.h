// Ports: the port object and its state, the device registry, the port actions
// native code runs, and the list of open ports. Every device (files, sockets,
// console, compress, checksum, crypt, event, clipboard...) registers here with
// `register_device` and is reached only through port actions.
// A device handler gets an action frame of PORT_FRAME_CELLS cells (the port,
// then up to three action arguments, the rest none) and an action code; it
// reads and writes the port object and its state directly and answers a value
// cell. Port objects are copies of system/standard/port whose fields native
// code reads by position. Main thread only.
#pragma once

#include "core/gc.h"
#include "core/natives.h"

// ---- the port object and its state ------------------------------------------------------

// Fields of a port object (system/standard/port), by position.
enum PortField {
    PF_SELF = 0, PF_SCHEME, PF_HOST, PF_PORT_ID, PF_USER, PF_PASS, PF_TARGET, PF_PATH,
    PF_PROXY, PF_ACCESS, PF_ALLOW, PF_BUFFER_SIZE, PF_LIMIT, PF_HANDLER, PF_STATUS, PF_SIZE,
    PF_DATE, PF_URL, PF_SUB_PORT, PF_LOCALS, PF_STATE, PF_TIMEOUT, PF_LOCAL_IP,
    PF_LOCAL_SERVICE, PF_REMOTE_SERVICE, PF_LAST_REMOTE_SERVICE, PF_DIRECTION, PF_KEY,
    PF_STRENGTH, PF_ALGORITHM, PF_BLOCK_CHAINING, PF_INIT_VECTOR, PF_PADDING, PF_ASYNC_MODES,
    PF_REMOTE_IP, PF_LOCAL_PORT, PF_REMOTE_PORT, PF_BACKLOG, PF_DEVICE, PF_SPEED,
    PF_DATA_BITS, PF_PARITY, PF_STOP_BITS, PF_RTS_CTS, PF_USER_DATA, PF_AWAKE,
    PF_COUNT  // 46 with self
};

// Fields of the port's state object (system/standard/port-state), by position.
enum PortStateField {
    PS_SELF = 0, PS_FLAGS, PS_MISC, PS_TAIL, PS_NUM, PS_WITH, PS_CUSTOM, PS_INDEX, PS_FUNC,
    PS_FPOS, PS_IN_BUFFER, PS_OUT_BUFFER,
    PS_COUNT
};

// The bits of state/flags.
enum PortFlag : uint32_t {
    PORT_READ = 0x1,
    PORT_WRITE = 0x2,
    PORT_APPEND = 0x4,
    PORT_NEW = 0x8,
    PORT_DEVICE_CLEAR = 0x10,     // the device performs clear itself
    PORT_BINARY = 0x20,
    PORT_LINES = 0x40,
    PORT_PART = 0x80,
    PORT_WITH = 0x100,            // custom line terminator in state/with
    PORT_OPEN = 0x200,
    PORT_CLOSED = 0x400,
    PORT_NO_WAIT = 0x800,
    PORT_DROP_LF = 0x1000,        // a CR was just turned into LF: drop the next LF
    PORT_END_OF_DATA = 0x2000,
    PORT_ALLOW = 0x8000,
    PORT_MODE = 0x10000,
    PORT_PENDING = 0x20000,       // buffered data changed: write it back
    PORT_WHOLE_FILE = 0x40000,    // read or write: the port serves one whole-content transfer
    PORT_DIRECT = 0x80000,
    PORT_CUSTOM = 0x100000,
    PORT_PASS_THRU = 0x400000,    // the device performs the series actions
    PORT_READ_EMPTY = 0x800000,   // the last device read delivered nothing
    PORT_CONNECTING = 0x1000000,
    PORT_SKIP = 0x2000000,
    // One bit, two names: a standard-handle port is one the collector never
    // closes, and the collector marks the ports it closed with it.
    PORT_STD_HANDLE = PORT_FLAG_GC_CLOSED,
    PORT_ALLOW_READ = 0x10000000,
    PORT_ALLOW_WRITE = 0x20000000,
    PORT_ALLOW_EXECUTE = 0x40000000,
    PORT_SEEK = 0x80000000
};

constexpr int32_t PORT_DEFAULT_BUFFER_SIZE = 2048;

Frame* port_frame(const Value* port);
Value* port_field(const Value* port, int field);
// Handlers that keep their fields in a locals object made from a prototype:
// the frame of the port's locals when it is such an object, else null.
Frame* port_locals_frame(const Value* port, const Value* prototype);
// The cell at `field` of the port's locals object, or null when it has none
// there; for close, which must not raise.
Value* port_locals_cell_or_null(const Value* port, uint32_t field);
// The state object's frame and fields; a port whose state is not a port-state
// object raises 505 invalid-spec.
Frame* port_state_frame(const Value* port);
Value* port_state_field(const Value* port, int field);
int32_t port_state_int(const Value* port, int field);  // 0 when not an integer
void set_port_state_int(const Value* port, int field, int32_t n);
uint32_t port_flags(const Value* port);
void set_port_flags(const Value* port, uint32_t flags);
inline bool port_has_flags(const Value* port, uint32_t bits) { return (port_flags(port) & bits) != 0; }
// port/buffer-size when it is a positive integer, else 2048.
int32_t port_buffer_size(const Value* port);
bool same_port(const Value* a, const Value* b);  // two port values on one port object

// ---- devices ------------------------------------------------------------------------------

// A device: (action frame, action code 1-76) -> value cell. Conventions every
// device keeps: init (65) answers the port; read (67) appends at most state/num
// bytes at the tail of the string or binary in frame[1] and answers an integer
// count (0 nothing more; -1 failed, -3 would block, -4 nothing to wait for);
// write (68) writes state/num bytes of frame[1] from its index (all of it in
// seek mode) and answers the count (-1 failure); query fills status (size and
// date for files) and answers none or the status; get-modes (75) fills the
// unset values of the [set-word value ...] block in frame[1]; set-modes (76)
// applies the pairs whose value is not unset and unsets each one it applied;
// awake (73) answers false to reject the wake-up, none when it has nothing to
// say; other actions answer unset. An action it does not serve:
// raise_bad_port_action(action).
using DeviceHandler = Value* (*)(Value* frame, int action);

// The wait loop's node (defined with the wait loop). A hook fills the node for
// its port and answers one of WaitHookAnswer.
struct WaitNode;
using WaitHook = int (*)(WaitNode* node, Value* port);
enum WaitHookAnswer {
    WAIT_NODE_FILLED = 0,  // a node left with kind 0 means nothing to wait for
    WAIT_READY_NOW = 1,
    WAIT_ON_SUB_PORT = 2   // wait on the port's sub-port (asked with get-sub-port)
};

struct DeviceEntry {
    uint32_t scheme;  // canonical symbol of the scheme word
    DeviceHandler handler;
    WaitHook wait_hook;  // null: the port cannot be waited on
};

// Appends a device and answers its index (the value of state/func). Devices
// that come with a component register when the component starts; a null
// handler registers unbuilt_device.
int register_device(uint32_t scheme_symbol, DeviceHandler handler, WaitHook wait_hook);
// The handler of a device not built yet: every action raises 901 naming the
// port's scheme.
[[noreturn]] Value* unbuilt_device(Value* frame, int action);
int device_count();
const DeviceEntry* device_at(int index);  // null outside the list
int find_device(uint32_t scheme_symbol);  // -1 when none serves the scheme
const DeviceEntry* port_device(const Value* port);  // by state/func; 505 when invalid
[[noreturn]] void raise_bad_port_action(int action);  // 323 with the action word

// The fixed positions of the built-in devices; later ones append.
enum BuiltinDevice {
    DEVICE_OBJECT = 0, DEVICE_FILE, DEVICE_DIRECTORY, DEVICE_TCP, DEVICE_UDP, DEVICE_ICMP,
    DEVICE_LISTEN, DEVICE_DNS, DEVICE_SERIAL,
    BUILTIN_DEVICE_COUNT
};

// Handlers and wait hooks of the built-in devices, each defined by the file
// that builds the device (serial is a placeholder yet: core/placeholders.cpp).
Value* object_device(Value* frame, int action);  // schemes written in the language
int object_wait_hook(WaitNode* node, Value* port);
Value* file_device(Value* frame, int action);
int file_wait_hook(WaitNode* node, Value* port);
Value* directory_device(Value* frame, int action);
Value* net_device(Value* frame, int action);  // tcp, udp and icmp
int net_wait_hook(WaitNode* node, Value* port);
Value* listen_device(Value* frame, int action);
int listen_wait_hook(WaitNode* node, Value* port);
Value* dns_device(Value* frame, int action);
int dns_wait_hook(WaitNode* node, Value* port);
Value* serial_device(Value* frame, int action);
int serial_wait_hook(WaitNode* node, Value* port);
// system/ports/serial from the serial devices found under /dev.
void init_serial_port_list();
int serial_slots_in_use();

// ---- making ports and running their actions -----------------------------------------------

constexpr int PORT_FRAME_CELLS = 15;

// A port from a port (answered as it is), an object made from
// system/standard/port, a file!, a url! or a block; `scheme_symbol` (or 0)
// replaces the scheme written in a URL. Runs the device's init; an error!
// that init answers is returned in place of the port. Raises 505.
Value* make_port(const Value* spec, uint32_t scheme_symbol);

// Runs an action on a port through the port datatype's handler, with up to
// three arguments (null: unset). Re-entrant: each call takes its own action
// frame. Answers the shared result cell.
Value* do_port_action(const Value* port, int action, const Value* arg1 = nullptr,
                      const Value* arg2 = nullptr, const Value* arg3 = nullptr);
// The same under a catch point: a raised error is answered as the error! value
// after the interpreter state is restored.
Value* try_port_action(const Value* port, int action, const Value* arg1 = nullptr,
                       const Value* arg2 = nullptr, const Value* arg3 = nullptr);
// Runs an action with `count` cells of a frame laid out as the action's spec
// (slot 0 the port; at most PORT_FRAME_CELLS, the rest none).
Value* run_port_action(const Value* cells, int count, int action);
// Calls the port's device directly (no buffering, no open check) with a frame
// of the port and up to two arguments. Answers the shared result cell.
Value* run_device_action(const Value* port, int action, const Value* arg1 = nullptr,
                         const Value* arg2 = nullptr);

// The console ports: 0 input (read, lines, open, direct; LF), 1 output (write,
// open, direct; CR LF). The console device must be registered first.
Value* make_console_port(int output);
// user, pass, host, port-id and target from a url! spec; a block spec is bound
// to the port and evaluated; a port spec is left alone; others raise 505.
void parse_url_into_port(Value* port, const Value* spec);

// ---- buffering, shared with the devices -----------------------------------------------------

// Writes a value through the port's output buffer, converting line ends to
// state/with (what the direct insert and write-back use; devices that write
// on their own use it too).
void write_port_value(const Value* port, const Value* value);
// Runs the port's awake field: a block is evaluated, a function is called with
// the port; anything else answers none.
Value* call_port_awake(Value* frame);

// ---- line ends --------------------------------------------------------------------------------

// CR LF, LF CR, a lone CR and a lone LF each become one LF, in place; a zero
// byte is written after the result. Answers the new length.
uint32_t normalize_newlines(uint8_t* bytes, uint32_t length);
// Every occurrence of the terminator becomes one LF, in place (no zero byte).
uint32_t terminator_to_lf(uint8_t* bytes, uint32_t length, const uint8_t* terminator, uint32_t terminator_length);
// A new block of the string's lines (from its index) without their LFs.
Series* split_lines_to_block(const Value* string);

// The system port's event queue: Escape with system/console/break set to the
// word signal appends [escape] to it. The system port supplies it; without
// one the event is dropped.
void append_to_system_port_queue(const Value* event);

// ---- open ports and the port layer's life -------------------------------------------------

void add_open_port(const Value* port);
void remove_open_port(const Value* port);
uint32_t open_port_count();
uint32_t port_action_depth();  // action frames in use
// Closes every port still open (shut-down); a failing close loses only its port.
void close_all_ports();

// Start-up of the port layer: the action frames, the open-ports list,
// system/standard/port-flags and the nine built-in devices in their order.
void init_ports();
// init_ports, then the devices of start-up in registration order: compress,
// checksum (src/crypt/), then the console.
void start_port_devices();
void register_compress_scheme();
uint32_t compress_streams_in_use();  // zlib streams held by open compress ports
void register_checksum_scheme();
uint32_t checksum_contexts_in_use();  // digest contexts held by open checksum ports
uint32_t cipher_sessions_in_use();    // cipher schedules held by open crypt ports

// Whole-file read for load, do and script? (an error! spec is answered as it
// is), and whole-file write for save. Neither leaves the port open.
Value* read_whole_port(const Value* spec, bool binary);
void write_whole_port(const Value* spec, const Value* data, bool binary);
