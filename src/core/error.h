// Errors and catch frames. An error of code 3 or more is raised as a C++
// exception (`RaisedError`) caught by the innermost catch site, which restores
// the saved `CatchState`. Break, return/exit and throw (codes 0-2) are never
// raised: they travel outwards as ordinary error! values. No exception may
// cross a C library frame.
#pragma once

#include "memory.h"

enum ErrorCode {
    ERR_BREAK = 0, ERR_RETURN = 1, ERR_THROW = 2,
    ERR_NO_LOAD = 100, ERR_EXITED,
    ERR_INVALID_SYNTAX = 200, ERR_MISSING, ERR_HEADER,
    ERR_NO_VALUE = 300, ERR_NEED_VALUE, ERR_NO_ARG, ERR_EXPECT_ARG, ERR_EXPECT_SET,
    ERR_INVALID_ARG, ERR_INVALID_OP, ERR_NO_OP_ARG, ERR_NO_RETURN, ERR_NOT_DEFINED,
    ERR_NO_REFINE, ERR_INVALID_PATH, ERR_CANNOT_USE, ERR_ALREADY_USED,
    ERR_OUT_OF_RANGE, ERR_PAST_END, ERR_NO_MEMORY, ERR_BLOCK_LINES,
    ERR_INVALID_PART, ERR_WRONG_DENOM, ERR_ELSE_GONE, ERR_BAD_PRESS,
    ERR_BAD_PROMPT, ERR_BAD_PORT_ACTION, ERR_NEEDS, ERR_LOCKED_WORD,
    ERR_TOO_MANY_REFINES, ERR_DUP_VARS, ERR_FEATURE_NA, ERR_BAD_BAD,
    ERR_LIMIT_HIT, ERR_CALL_FAIL, ERR_FACE_ERROR, ERR_FACE_REUSED, ERR_BAD_REFINE,
    ERR_ZERO_DIVIDE = 400, ERR_OVERFLOW, ERR_POSITIVE,
    ERR_CANNOT_OPEN = 500, ERR_NOT_OPEN, ERR_ALREADY_OPEN, ERR_ALREADY_CLOSED,
    ERR_READ_ERROR, ERR_INVALID_SPEC, ERR_SOCKET_OPEN, ERR_NO_CONNECT,
    ERR_NO_DELETE, ERR_NO_RENAME, ERR_NO_MAKE_DIR, ERR_PROTOCOL, ERR_TIMEOUT,
    ERR_NEW_LEVEL, ERR_SECURITY, ERR_INVALID_FILE_PATH, ERR_BAD_IMAGE,
    ERR_WOULD_BLOCK, ERR_SERIAL_TIMEOUT, ERR_WRITE_ERROR, ERR_NOT_OPEN_LIB,
    ERR_FMT_TOO_SHORT = 600, ERR_FMT_NO_STRUCT_SIZE, ERR_FMT_NO_STRUCT_ALIGN,
    ERR_FMT_BAD_WORD, ERR_FMT_TYPE_MISMATCH, ERR_FMT_SIZE_MISMATCH,
    ERR_DLL_ARG_COUNT, ERR_EMPTY_COMMAND, ERR_DB_NOT_OPEN, ERR_DB_TOO_MANY,
    ERR_CANT_FREE, ERR_NOTHING_TO_FREE, ERR_SSL_ERROR,
    ERR_USER_MESSAGE = 800,
    ERR_BAD_INTERNAL_PATH = 900, ERR_NOT_HERE, ERR_STACK_OVERFLOW,
    ERR_GLOBALS_FULL, ERR_BAD_INTERNAL
};

// Thrown to the innermost catch site; the error itself is in `thrown_error`.
struct RaisedError {};
// Unwinds past every catch site to the error level (console loop or start-up).
struct HaltToErrorLevel { int code; };

extern Value* thrown_error;  // the error! cell being delivered

// What every catch site saves and restores.
struct CatchState {
    Value* eval_position;
    uint32_t call_depth;
    uint32_t protect_depth;
    int gc_disabled;
    int trace_depth;
    Value function_word;
    int catch_depth;
};
void save_catch_state(CatchState* s);
void restore_catch_state(const CatchState* s);
extern int catch_depth;  // number of installed catch sites (0 = none)

// RAII catch site: installs on construction; `restore` after a catch.
struct CatchFrame {
    CatchState state;
    CatchFrame() { save_catch_state(&state); ++catch_depth; }
    ~CatchFrame() { catch_depth = state.catch_depth; }
    void restore() { restore_catch_state(&state); }
};

Value* make_error_by_code(int code);
Value* make_error_with_args(int code, const Value* arg1, const Value* arg2, const Value* position);
[[noreturn]] void raise_error_0(int code);
[[noreturn]] void raise_error_1(int code, const Value* arg1);
[[noreturn]] void raise_error_2(int code, const Value* arg1, const Value* arg2);
[[noreturn]] void raise_error_3(int code, const Value* arg1, const Value* arg2, const Value* arg3);
[[noreturn]] void throw_error_value(const Value* error);
void set_error_near(Value* error, const Value* position);
bool error_has_error_arg(const Value* error);
Value* try_block(Value* position, bool keep_errors);
[[noreturn]] void print_error_and_halt(const Value* error);
void print_error(const Value* error);  // the printing half, no unwinding
[[noreturn]] void halt_with_message_error(int message);
[[noreturn]] void throw_to_error_level();
void init_error_support();

// Error object slots.
enum ErrorSlot { ES_SELF, ES_CODE, ES_TYPE, ES_ID, ES_ARG1, ES_ARG2, ES_ARG3, ES_NEAR, ES_WHERE };
inline Value* error_slot(const Value* err, int slot) { return frame_value(frm(val_error_frame(err)), slot); }



// Handlers raise these for what they do not support.
[[noreturn]] void raise_action_not_supported(int type, int action);
[[noreturn]] void raise_type_error(int code, int type1, int type2);
