// Inside the port layer: what the model, the dispatcher, the buffering code
// and the natives share. Devices use port.h only.
#pragma once

#include "ports/port.h"

// The port datatype's dispatcher (dispatcher.cpp): runs one action on a frame
// of PORT_FRAME_CELLS cells whose first cell is the port.
Value* dispatch_port_action(Value* frame, int action);
// Cells of a general action's frame (from its spec; path has 3).
int port_action_slot_count(int action);
// The port's device called with this frame.
Value* call_port_device(Value* frame, int action);

// Device reads and writes of `num` bytes (state/num set first). A read answers
// the device's count (0 when it answers no integer); a write answers the
// count (num when the device answers no integer).
int32_t device_read(const Value* port, const Value* destination, int32_t num);
int32_t device_write(const Value* port, const Value* data, int32_t num);
// Makes room for `count` more units after the series' tail (and a terminator).
void ensure_series_room(Series* s, uint64_t count);

// Buffering (port_io.cpp).
void read_port_all(const Value* port);
enum PortReadMode { READ_FOR_PICK, READ_FOR_COPY, READ_FOR_SKIP };
// Direct and seek ports: `count` units (-1 all) as a pick, a copy or a skip.
Value* read_port_data(const Value* port, int64_t count, PortReadMode mode);
// The read action (67) behind read-io: the read-ahead buffer first, then the
// device; answers the integer count.
int32_t read_port_low(Value* frame);
