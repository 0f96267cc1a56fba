// The wait loop and the wait native. Nodes come from a free list and are
// never given back to the heap. The loop never busy-polls: it sleeps in the
// host pump until a message, a watched descriptor or timer 2 wakes it.
#include "wait.h"
#include "core/boot.h"
#include "core/diag.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/natives.h"
#include "core/startup.h"
#include "host/event_loop.h"
#include "host/terminal.h"
#include "ports/console.h"
#include "host/os_network.h"
#include "ports/port.h"

#include <cmath>

namespace {

// Runs blocking waits over linked lists of nodes and provides the wait native on top of them. The
// native turns its argument into timeout and port nodes, adds an escape node, and hands the list
// to the loop. The loop alternates between testing nodes and sleeping in the host pump until a
// node is marked ready or the deadline passes. The native then collects the ready ports, recycles
// the nodes and lets each port's awake handler accept or reject the event. Rejected events start
// another round against the same start time.
WaitList free_nodes = {nullptr, nullptr};
WaitList active_list = {nullptr, nullptr};
WaitList* current_wait = nullptr;
bool wake_flag = false, tick_flag = false;

// Message numbers in the socket and lookup ranges carry the slot or id as an offset:
// MSG_SOCKET_BASE + 3 notifies socket slot 3.
void handle_host_message(uint32_t message, uint64_t param) {
    wake_flag = true;
    if (message == MSG_TIMER) tick_flag = true;
    else if (message >= MSG_SOCKET_BASE && message < MSG_SOCKET_BASE + SOCKET_SLOTS)
        os_socket_notified((int)(message - MSG_SOCKET_BASE), param);
    else if (message >= MSG_LOOKUP_BASE && message < MSG_LOOKUP_BASE + LOOKUP_IDS)
        os_lookup_notified((int)(message - MSG_LOOKUP_BASE), param);
}

// The sockets of a wait's socket nodes (and of the active list), and the
// descriptors of nodes with an arm hook (serial), are watched by the pump
// while the wait lasts.
void arm_sockets(WaitList* list, bool arm) {
    for (WaitList* l : {list, &active_list})
        for (WaitNode* n = l->first; n; n = n->next)
            if (n->kind == WAIT_SOCKET) {
                if (arm) os_socket_arm(n->value); else os_socket_disarm(n->value);
            } else if (n->arm) {
                n->arm(n, arm);
            }
}

bool node_ready(WaitNode* n, uint64_t now, int64_t deadline) {
    switch (n->kind) {
    case WAIT_TIMER: return false;  // the loop handles the deadline itself
    // Looks at the interrupt without clearing it; whoever reports the escape clears it.
    case WAIT_ESCAPE: return console_interrupt_pending();
    case WAIT_CONSOLE: return console_interrupt_pending() || console_input_ready();
    // A node without a ready_test can become ready only through WAIT_SIGNALLED.
    default: return n->ready_test ? n->ready_test(n) : false;
    }
    (void)now; (void)deadline;
}

// Returns how many nodes became ready in this pass. A node served by its callback is not counted,
// so it does not end the wait by itself.
int service_list(WaitList* list, bool timers, uint64_t now) {
    int count = 0;
    for (WaitNode* n = list->first; n;) {
        // Taken before the callback runs, because a callback may unlink its own node.
        WaitNode* next = n->next;
        // Timers tested here hold an absolute tick in value, and a negative value never fires.
        // Timers in a caller's list hold a relative delay, so that list is serviced with timers
        // false.
        bool ready = node_ready(n, now, -1) || (timers && n->kind == WAIT_TIMER && n->value >= 0 &&
                                               now >= (uint64_t)n->value);
        if (ready || (n->flags & WAIT_SIGNALLED)) {
            if (n->service == 1 && n->callback) {
                n->callback(n);
            } else if (!(n->flags & WAIT_READY)) {
                n->flags |= WAIT_READY;
                count++;
            }
        }
        n = next;
    }
    return count;
}

}  // namespace

static void print_escape_text() {
    // Prints from the value's current index. If the slot holds no string, nothing is printed but
    // pending output is still flushed.
    Value* text = frame_value(frm(val_object_frame(system_field(SYS_CONSOLE))), 5);
    if (is_string_type(val_type(text))) print_line(ser_chars(val_series(text)) + val_index(text));
    flush_console_output();
}

// The evaluator's periodic poll: escape (or Ctrl-C) prints the escape text
// and the caller halts to the prompt.
bool poll_console_interrupt() {
    if (!console_interrupt_pending()) return false;
    clear_console_interrupt();
    if (system_frame) print_escape_text();
    return true;
}

void halt_on_console_interrupt() {
    if (poll_console_interrupt()) throw_to_error_level();
}

void raise_wake_flag() { wake_flag = true; }

// A recycled node keeps its old flags, hooks and values until it is reset here, so callers can
// rely on cleared fields and on data and subject being none.
WaitNode* wait_node_alloc() {
    WaitNode* n = wait_list_pop(&free_nodes);
    if (!n) n = new WaitNode;
    *n = WaitNode{};
    set_none(&n->data);
    set_none(&n->subject);
    return n;
}

// The node must already be unlinked, since appending it to the free list overwrites both of its
// links.
void wait_node_free(WaitNode* n) { wait_list_append(&free_nodes, n); }

void wait_list_append(WaitList* list, WaitNode* n) {
    n->next = nullptr;
    n->prev = list->last;
    if (list->last) list->last->next = n; else list->first = n;
    list->last = n;
}

// The node must be on this very list: a null link is taken to mean it is the first or last node,
// and that end of the list is then updated.
void wait_list_remove(WaitList* list, WaitNode* n) {
    if (n->prev) n->prev->next = n->next; else list->first = n->next;
    if (n->next) n->next->prev = n->prev; else list->last = n->prev;
    n->prev = n->next = nullptr;
}

WaitNode* wait_list_pop(WaitList* list) {
    WaitNode* n = list->first;
    if (n) wait_list_remove(list, n);
    return n;
}

void wait_list_free_all(WaitList* list) {
    while (WaitNode* n = wait_list_pop(list)) wait_node_free(n);
}

// Finds the first node of the kind that has all the given flag bits; flags 0 accepts any node of
// that kind.
WaitNode* wait_list_find(WaitList* list, uint32_t kind, uint8_t flags) {
    for (WaitNode* n = list->first; n; n = n->next)
        if (n->kind == kind && (n->flags & flags) == flags) return n;
    return nullptr;
}

void wait_node_set_timer(WaitNode* n, int ms) {
    n->kind = WAIT_TIMER;
    n->value = ms;
}

// Runs callbacks only for nodes already signalled. It tests no readiness and marks nothing ready.
void poll_event_sources() {
    for (WaitNode* n = active_list.first; n;) {
        WaitNode* next = n->next;
        if ((n->flags & WAIT_SIGNALLED) && n->service == 1 && n->callback) n->callback(n);
        n = next;
    }
}

// Returns the number of nodes that became ready, or 0 on timeout. The caller keeps ownership of
// the nodes and reads WAIT_READY from them afterwards.
int wait_for_events(WaitList* list) {
    WaitList* outer = current_wait;
    current_wait = list;
    set_host_message_handler(handle_host_message);
    wake_flag = tick_flag = false;
    int64_t deadline = -1;
    for (WaitNode* n = list->first; n; n = n->next) {
        // A mark left from an earlier wait would keep service_list from counting the node again.
        n->flags &= (uint8_t)~WAIT_READY;
        // The delay becomes a fixed deadline once, so later wakeups do not extend it: 250 ms at
        // tick 1000 gives 1250. With several timers the last one in the list counts.
        if (n->kind == WAIT_TIMER) deadline = (int64_t)(host_tick_count() + (uint64_t)(n->value < 0 ? 0 : n->value));
    }
    bool has_console = wait_list_find(list, WAIT_CONSOLE, 0) != nullptr;
    if (has_console) watch_standard_input();
    arm_sockets(list, true);
    int ready = 0;
    for (;;) {
        uint64_t now = host_tick_count();
        // Decided before the nodes are tested, so even an expired or zero timeout gets one full
        // pass and can still report ready nodes.
        bool timed_out = deadline >= 0 && (int64_t)now >= deadline;
        ready = service_list(list, false, now) + service_list(&active_list, true, now);
        if (ready || timed_out) break;
        // Sleeps only for what remains: deadline 5000 at tick 4200 gives 800. Without a deadline,
        // -1 is passed.
        set_host_timer(deadline >= 0 ? (int)(deadline - (int64_t)now) : -1);
        // When the pump answers false the program is to quit, so the watches and the outer wait
        // are restored before the throw.
        if (!pump_host_messages()) {
            set_host_timer(-1);
            if (has_console) unwatch_standard_input();
            arm_sockets(list, false);
            current_wait = outer;
            throw QuitToTopLevel{1};
        }
        wake_flag = false;
    }
    set_host_timer(-1);
    if (has_console) unwatch_standard_input();
    arm_sockets(list, false);
    current_wait = outer;
    return ready;
}

// ---- the wait native -------------------------------------------------------------------

namespace {

// The device hook fills the node for the port. A port served through its
// sub-port (a scheme written in the language) is asked for it, and the
// sub-port's own hook fills the node; `held` keeps each sub-port alive while
// the wait lasts. Answers -1 when some port on the way has no hook.
int fill_port_node(WaitNode* n, const Value* port, Series* held) {
    int r = port_wait_hook(n, port);
    Value asked = *port;
    // Sub-ports of sub-ports, as deep as any sensible stack of schemes.
    for (int depth = 0; r == WAIT_ON_SUB_PORT; ++depth) {
        // Reached after following 16 sub-ports; the node is then used as the last hook left it.
        if (depth == 16) return WAIT_NODE_FILLED;
        Value sub = *do_port_action(&asked, A_GET_SUB_PORT);
        // A logic true in place of a sub-port means the port can be reported without waiting.
        if (is_type(&sub, T_LOGIC) && val_logic(&sub)) return WAIT_READY_NOW;
        if (!is_type(&sub, T_PORT) || same_port(&sub, &asked)) return WAIT_NODE_FILLED;  // nothing to wait on
        append_value(held, &sub);
        // Only data moves to the sub-port. The subject stays the port the script passed, which is
        // what wait returns.
        n->data = sub;
        r = port_wait_hook(n, &sub);
        asked = sub;
    }
    return r;
}

// Adds one value of the wait list: a timeout or a port.
void add_wait_value(WaitList* list, const Value* v, int64_t* timeout_ms, bool* have_timeout, Series* held) {
    uint8_t t = val_type(v);
    if (t == T_INTEGER || t == T_DECIMAL || t == T_TIME) {
        // Only one timeout is allowed in the whole list, including values taken from the system's
        // ports.
        if (*have_timeout) raise_error_1(ERR_INVALID_ARG, v);
        *have_timeout = true;
        double seconds = t == T_INTEGER ? val_int(v) : t == T_DECIMAL ? val_decimal(v)
                       : val_time_secs(v) + val_time_nanos(v) / 1e9;
        *timeout_ms = seconds <= 0 ? 0 : (int64_t)std::floor(seconds * 1000);
        return;
    }
    if (t == T_PORT) {
        WaitNode* n = wait_node_alloc();
        n->subject = *v;
        n->data = *v;
        int r;
        try {
            r = fill_port_node(n, v, held);
        } catch (...) {
            // The node is not on the list yet, so the caller's cleanup would not reach it.
            wait_node_free(n);
            throw;
        }
        if (r < 0) { wait_node_free(n); raise_error_1(ERR_INVALID_ARG, v); }
        // The signalled flag makes the first pass of the loop mark the node ready, before any
        // sleep.
        if (r == WAIT_READY_NOW) n->flags |= WAIT_SIGNALLED;
        wait_list_append(list, n);
        return;
    }
    raise_error_1(ERR_INVALID_ARG, v);
}

}  // namespace

// wait value [number! time! port! block! none!] /all
ZV_NATIVE(wait) {
    (void)position;
    GcProtectScope scope;
    Value spec = *args;
    push_gc_protect(&spec);
    bool all = ref(args, wait_args::all);
    // Taken once outside the loop, so the timeout covers all rounds together.
    uint64_t started = host_tick_count();
    for (;;) {
        Series* values = make_block(nullptr, 4);
        protect_series(values);
        if (val_type(&spec) == T_BLOCK) {
            // The block is reduced again in each round, so its expressions may yield different
            // ports or times after a rejected event.
            Value r = *reduce_block(val_block_at(&spec));
            if (is_signal(&r)) return RESULT_VALUE;
            for (Value* v = val_block_at(&r); !is_end(v); ++v) append_value(values, v);
        } else if (!is_none(&spec)) {
            append_value(values, &spec);
        }
        // The system's own ports join every wait, so even wait none blocks when there are some.
        Value* ports = frame_value(frm(val_object_frame(system_field(SYS_PORTS))), 6);
        if (val_type(ports) == T_BLOCK) for (Value* v = val_block_at(ports); !is_end(v); ++v) append_value(values, v);
        else if (val_type(ports) == T_PORT) append_value(values, ports);
        if (values->tail == 0) return NONE_VALUE;

        WaitList list = {nullptr, nullptr};
        int64_t timeout = -1;
        bool have_timeout = false;
        Series* held = make_block(nullptr, 2);
        protect_series(held);
        try {
            for (uint32_t i = 0; i < values->tail; ++i) add_wait_value(&list, ser_cell(values, i), &timeout, &have_timeout, held);
        } catch (...) {
            wait_list_free_all(&list);
            throw;
        }
        if (timeout >= 0) {
            // With a timeout of 2000 ms and an event rejected after 1500, the next round waits at
            // most 500.
            int64_t left = timeout - (int64_t)(host_tick_count() - started);
            if (left < 0) left = 0;
            WaitNode* timer = wait_node_alloc();
            wait_node_set_timer(timer, (int)left);
            wait_list_append(&list, timer);
        }
        WaitNode* escape = wait_node_alloc();
        escape->kind = WAIT_ESCAPE;
        wait_list_append(&list, escape);
        wait_for_events(&list);

        // Read before the list is freed, because freed nodes may be reused.
        bool escaped = escape->flags & WAIT_READY;
        Series* ready = make_block(nullptr, 2);
        protect_series(ready);
        for (WaitNode* n = list.first; n; n = n->next)
            if ((n->flags & WAIT_READY) && n->kind != WAIT_ESCAPE && n->kind != WAIT_TIMER) append_value(ready, &n->subject);
        // The nodes go back before any awake handler runs, since a handler may wait again or
        // throw.
        wait_list_free_all(&list);
        // Escape wins over ports that became ready in the same pass. The interrupt is cleared
        // first so that a later poll does not report it again.
        if (escaped) {
            clear_console_interrupt();
            print_escape_text();
            throw_to_error_level();
        }
        if (ready->tail == 0) return NONE_VALUE;
        Series* kept = make_block(nullptr, ready->tail);
        protect_series(kept);
        for (Value* p = ser_cells(ready); !is_end(p); ++p) {
            Value frame_args[4];
            frame_args[0] = *p;
            for (int i = 1; i < 4; ++i) set_unset(frame_args + i);
            Value r = *dispatch_action(frame_args, A_AWAKE);
            if (is_signal(&r)) { *RESULT_VALUE = r; return RESULT_VALUE; }
            // Only a logic false rejects the event; none or any other result keeps the port.
            if (!(val_type(&r) == T_LOGIC && !val_logic(&r))) append_value(kept, p);
        }
        if (kept->tail) {
            // With /all the result is a block of every accepted port; otherwise it is the first
            // accepted one in list order.
            if (all) { set_series_value(RESULT_VALUE, T_BLOCK, kept, 0); return RESULT_VALUE; }
            *RESULT_VALUE = *ser_cells(kept);
            return RESULT_VALUE;
        }
        // Every ready port was rejected: give up if the time is used up, otherwise wait again.
        if (timeout >= 0 && (int64_t)(host_tick_count() - started) >= timeout) return NONE_VALUE;
    }
}
