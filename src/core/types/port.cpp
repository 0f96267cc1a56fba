// The port! row. A port is an object whose frame holds its spec and state;
// its action handler is the port dispatcher (src/ports/dispatcher.cpp), which
// lives with the schemes and devices it hands the actions to.
#include "core/natives.h"
#include "core/compare.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

extern constinit const TypeSlots port_slots = {
    .actions = port_actions,
    .mold = mold_object,
    .form = form_object,
    .compare = compare_frames,
    .hash = hash_frame,
    .mark = MarkLayout::port,
};
