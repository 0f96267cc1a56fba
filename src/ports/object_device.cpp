// The object device (device 0): schemes written in the language. A port whose
// handler field holds an object is served by the functions of that object,
// found by the action's word (init, open, read, write, close, copy, pick...),
// each called with the port and the action frame's three arguments.
#include "ports/port.h"
#include "core/error.h"

namespace {

// The handler's function for an action, or null.
const Value* handler_function(const Value* port, int action) {
    const Value* handler = port_field(port, PF_HANDLER);
    if (!is_type(handler, T_OBJECT) || action <= 0 || action >= ACTION_WORD_TABLE_SIZE) return nullptr;
    Frame* f = frm(val_object_frame(handler));
    int i = context_index_of_symbol(f, action_word_table[action]);
    if (i <= 0) return nullptr;
    const Value* func = frame_value(f, (uint32_t)i);
    return is_type(func, T_FUNCTION) ? func : nullptr;
}

// Calls the function with the port and the three arguments (none for a
// missing one), under a catch point. Errors come back out re-raised; an access
// or user error is pointed at the caller's position.
Value* call_handler(const Value* func_in, Value* frame) {
    GcProtectScope protect;
    Value func = *func_in;
    push_gc_protect(&func);
    Value cells[4];
    const Value* args[4];
    for (int i = 0; i < 4; ++i) {
        cells[i] = frame[i];
        if (is_unset(cells + i) || is_end(cells + i)) set_none(cells + i);
        args[i] = cells + i;
    }
    Value* caller_position = eval_position;
    Value result;
    {
        CatchFrame catcher;
        try {
            result = *apply_function_array(&func, args, 4);
        } catch (const RaisedError&) {
            catcher.restore();
            result = *thrown_error;
        }
    }
    if (!is_type(&result, T_ERROR)) {
        *RESULT_VALUE = result;
        return RESULT_VALUE;
    }
    push_gc_protect(&result);
    if (val_error_code(&result) < 3) {
        // A break, return or throw carrying an error is that error; a plain
        // signal travels on as a value.
        if (!error_has_error_arg(&result)) {
            *RESULT_VALUE = result;
            return RESULT_VALUE;
        }
        result = *error_slot(&result, ES_ARG1);
    }
    int code = val_error_code(&result);
    if ((code >= 500 && code <= 599) || code == ERR_USER_MESSAGE) set_error_near(&result, caller_position);
    throw_error_value(&result);
}

}  // namespace

Value* object_device(Value* frame, int action) {
    GcProtectScope protect;
    Value port = frame[0];
    push_gc_protect(&port);
    if (action == A_AWAKE) {
        if (handler_function(&port, A_GET_SUB_PORT)) {
            Value sub = *do_port_action(&port, A_GET_SUB_PORT);
            if (is_type(&sub, T_PORT) && !same_port(&sub, &port)) {
                push_gc_protect(&sub);
                Value* r = do_port_action(&sub, A_AWAKE);
                if (is_type(r, T_LOGIC) && !val_logic(r)) return FALSE_VALUE;
            }
        }
        Value r = *call_port_awake(frame);
        if (!is_none(&r)) {
            *RESULT_VALUE = r;
            return RESULT_VALUE;
        }
        if (!handler_function(&port, A_AWAKE)) return NONE_VALUE;
    }
    const Value* func = handler_function(&port, action);
    if (!func) raise_bad_port_action(action);
    return call_handler(func, frame);
}

int object_wait_hook(WaitNode*, Value*) { return WAIT_ON_SUB_PORT; }
