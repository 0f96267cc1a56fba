// The wait loop: every blocking operation builds a list of wait nodes and
// calls `wait_for_events`, which tests them and otherwise sleeps in the host
// message pump. Waits nest: an awake handler may wait again.
#pragma once

#include "core/value.h"

enum WaitKind : uint32_t {
    WAIT_NONE = 0, WAIT_TIMER = 1, WAIT_CONSOLE = 5, WAIT_GUI = 6, WAIT_ESCAPE = 10,
    WAIT_CALLBACK = 11, WAIT_SOCKET = 13, WAIT_SERIAL = 20, WAIT_LOOKUP = 22,
    WAIT_SOUND = 24, WAIT_SYSTEM = 26
};
constexpr uint8_t WAIT_FREE_AFTER = 0x1, WAIT_SIGNALLED = 0x2, WAIT_READY = 0x8;

struct WaitNode {
    WaitNode* prev;
    WaitNode* next;
    uint8_t flags;
    uint32_t kind;
    int32_t value;
    Value data;       // the port of a device node
    Value subject;    // what the waiter reports when the node is ready
    uint32_t service; // 0 marks ready, 1 calls callback
    void (*callback)(WaitNode*);
    uint8_t busy;
    bool (*ready_test)(WaitNode*);  // readiness for device kinds (sockets, serial...)
    void (*arm)(WaitNode*, bool);   // watches the node's descriptor while a wait holds it
};

struct WaitList { WaitNode* first; WaitNode* last; };

WaitNode* wait_node_alloc();
void wait_node_free(WaitNode* node);
void wait_list_append(WaitList* list, WaitNode* node);
void wait_list_remove(WaitList* list, WaitNode* node);
WaitNode* wait_list_pop(WaitList* list);
void wait_list_free_all(WaitList* list);
WaitNode* wait_list_find(WaitList* list, uint32_t kind, uint8_t flags);
void wait_node_set_timer(WaitNode* node, int ms);
int wait_for_events(WaitList* list);
void poll_event_sources();

// A device's wait hook: fills the node and answers 0 (wait on it), 1 (ready
// now) or 2 (ask the sub-port); -1 when the port's device has none.
// The port layer defines it.
int port_wait_hook(WaitNode* node, const Value* port);
// Raised by message handlers: a wait should look at its nodes again.
void raise_wake_flag();
// After a blocking call the console interrupt ended: a pending escape is
// reported and evaluation halts to the prompt; otherwise nothing happens.
void halt_on_console_interrupt();
// The evaluator's periodic poll: true when escape (or Ctrl-C) was pressed,
// after printing the escape text; the caller halts to the prompt.
bool poll_console_interrupt();
