// The odbc device: a connection port, and statement ports made from it, over
// the driver manager of host/odbc.cpp. Both are pass-thru ports. Parameters
// are always bound, never pasted into the SQL. The password is handed to
// the driver and then dropped from the port (and from a connection string),
// and the security check shows the data source without it.
#include "core/components.h"
#include "core/context.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/mold.h"
#include "core/scan.h"
#include "core/symbols.h"
#include "host/odbc.h"
#include "ports/odbc_port.h"
#include "ports/port.h"
#include "ports/security.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs SQL through two kinds of port that share one handler, `odbc_device`, which tells them apart
// by the sub-port field. A connection port logs in with `connect_port`, and picking from it makes
// a statement port. Inserting SQL into a statement executes it, and pick or copy then fetches rows
// as blocks. The port-id field holds the driver-side handle while a port is open and none once it
// is closed, and the connection keeps a block of its statements so that closing it can free them
// before it disconnects. `init_odbc_component` has to run first, since `init_port` copies the
// locals object it builds.
constexpr uint32_t ODBC_PORT_FLAGS = 0x480203;  // read, write, open, direct, pass-thru
// Positions in the locals object, where 0 is the object's own self. The order has to match the
// set-words in the source string evaluated by `init_odbc_component`; a field added in one place
// only would shift what the others read.
enum LocalsField { LF_AUTO_COMMIT = 1, LF_ACCESS, LF_ROWS, LF_SUB_PORT, LF_COUNT };

// A root cell holding the locals object with its fields still none; ports get copies of it, so a
// script that changes its port's locals does not change the defaults.
Value* locals_prototype = nullptr;

// Copies the bytes from the value's current position to its tail, zero bytes included. The result
// is independent of the collector's memory, so it stays valid across later allocations.
std::string text_of(const Value* v) {
    return std::string(reinterpret_cast<const char*>(val_bytes_at(v)), val_length(v));
}

// The writes go through a volatile pointer because a compiler may otherwise drop stores to memory
// that is not read again. The loop has to come before `clear`, which sets the size to 0 and would
// leave nothing to overwrite.
void wipe(std::string* s) {
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
    s->clear();
}

// Raises one error kind for driver messages and for this device's own complaints, with the text
// "ODBC" as first argument and the message as second. The first string is protected before the
// second is made, as that allocation may start a collection.
[[noreturn]] void raise_odbc(const std::string& message) {
    GcProtectScope protect;
    Value what, text;
    set_string_value(&what, "ODBC", 4);
    push_gc_protect(&what);
    set_string_value(&text, message.data(), (uint32_t)message.size());
    push_gc_protect(&text);
    raise_error_2(ERR_BAD_BAD, &what, &text);
}

// The port's handle id, or 0 when the port-id is none.
int handle_id(const Value* port) {
    // Handle ids start above 0, so callers can use 0 as "not open" without a separate flag.
    const Value* id = port_field(port, PF_PORT_ID);
    return is_type(id, T_INTEGER) ? val_int(id) : 0;
}

// The sub-port field has two meanings: a statement holds its connection port there, while a
// connection holds the block of its statements. The field therefore also decides the kind, and
// storing a port in a connection's field would turn it into a statement.
bool is_statement(const Value* port) { return is_type(port_field(port, PF_SUB_PORT), T_PORT); }

// Answers null when locals has been replaced by something other than an object or by one too short
// for the field, so callers test the pointer before the type.
Value* locals_field(const Value* port, int field) {
    const Value* locals = port_field(port, PF_LOCALS);
    if (!is_type(locals, T_OBJECT)) return nullptr;
    Frame* f = frm(val_object_frame(locals));
    return frame_length(f) > (uint32_t)field ? frame_value(f, (uint32_t)field) : nullptr;
}

// Compares only the first `n` characters, ignoring case: with "commit" and 6, both `Commit` and
// `commits` match. A caller that needs the whole word compares the symbol's length as well, as
// `run_block` does.
bool word_spelled(const Value* v, const char* prefix, size_t n) {
    if (!is_any_word_type(val_type(v))) return false;
    const char* text = symbol_text(val_word_sym(v));
    return std::strlen(text) >= n && compare_nocase_n(text, prefix, (uint32_t)n) == 0;
}

// ---- init, connect, statements ------------------------------------------------------------

Value* init_port(Value* frame) {
    // Only a url! is parsed here. A block! spec has already been evaluated into the port's fields
    // by `make_port`, before the init action runs.
    if (is_type(frame + 1, T_URL)) parse_url_into_port(frame, frame + 1);
    GcProtectScope protect;
    // A port already in the field is kept, because that is how a spec names the connection a new
    // statement belongs to; anything else that is not a block becomes an empty statement list.
    if (!is_type(port_field(frame, PF_SUB_PORT), T_BLOCK) && !is_type(port_field(frame, PF_SUB_PORT), T_PORT))
        set_series_value(port_field(frame, PF_SUB_PORT), T_BLOCK, make_block(nullptr, 0));
    // Locals given by the spec are left alone. Otherwise the port gets its own copy with
    // auto-commit on, access `write` and rows 10; the copy is stored in the port first and filled
    // afterwards.
    if (!is_type(port_field(frame, PF_LOCALS), T_OBJECT)) {
        Frame* f = copy_frame(frm(val_object_frame(locals_prototype)), false);
        set_object_value(port_field(frame, PF_LOCALS), f);
        set_logic(frame_value(f, LF_AUTO_COMMIT), true);
        init_word_cell(frame_value(f, LF_ACCESS), intern_word("write"));
        set_integer(frame_value(f, LF_ROWS), 10);
    }
    return frame;
}

void connect_port(Value* frame) {
    const Value* host = port_field(frame, PF_HOST);
    const Value* target = port_field(frame, PF_TARGET);
    std::string dsn, connection_string, shown;
    // A host names a configured data source; without one the target field is taken as a full
    // connection string. Exactly one of the two forms reaches the driver.
    bool by_name = !is_none(host);
    if (by_name) {
        if (!is_string_type(val_type(host))) raise_odbc("Bad data source specification");
        dsn = text_of(host);
        shown = "odbc://" + dsn;
    } else {
        if (!is_string_type(val_type(target))) raise_odbc("Bad data source specification");
        connection_string = text_of(target);
        shown = connection_string_without_password(connection_string);
    }
    {
        GcProtectScope protect;
        Value what;
        set_string_value(&what, shown.data(), (uint32_t)shown.size());
        push_gc_protect(&what);
        // The check runs before the user name and password are read from the port and before the
        // driver is called, and it is given the masked text rather than the connection string
        // itself.
        check_security(1, SEC_NET, &what);
    }
    const Value* user = port_field(frame, PF_USER);
    const Value* pass = port_field(frame, PF_PASS);
    std::string user_text = is_string_type(val_type(user)) ? text_of(user) : std::string();
    std::string password = is_string_type(val_type(pass)) ? text_of(pass) : std::string();
    // The port keeps no password once the driver has had it (the string may
    // be the script's own, so it is let go, not overwritten).
    set_none(port_field(frame, PF_PASS));
    // When masking changed the string, for example `DSN=x;PWD=abc` to `DSN=x;PWD=****`, the port's
    // target is replaced by the masked form. This and the clearing of the password field happen
    // before the attempt, so they hold after a failed connect too.
    if (!by_name && shown != connection_string)
        set_string_value(port_field(frame, PF_TARGET), shown.data(), (uint32_t)shown.size());
    bool no_handle = false;
    std::string error;
    // The form not in use is passed as null. The call reports failure by id 0, with `no_handle`
    // separating one case from those explained by the message in `error`.
    int id = odbc_connect(by_name ? &dsn : nullptr, user_text, password, by_name ? nullptr : &connection_string,
                          &no_handle, &error);
    // Both local copies are overwritten before any of the raises below, which leave the function
    // by exception and would skip a later wipe.
    wipe(&password);
    wipe(&connection_string);
    if (no_handle) {
        // The host is copied to a local cell so that the error gets a value of its own rather than
        // a pointer into the port.
        Value t = *port_field(frame, PF_HOST);
        raise_error_1(ERR_SOCKET_OPEN, &t);
    }
    if (!id) raise_odbc(error);
    // The handle goes into the port-id field, where `handle_id` looks for it. The flags are set
    // last, so a port is marked open only after the connect has succeeded.
    set_integer(port_field(frame, PF_PORT_ID), id);
    set_port_state_int(frame, PS_TAIL, 0);
    set_port_state_int(frame, PS_FPOS, 0);
    set_port_flags(frame, ODBC_PORT_FLAGS);
}

// Sets up `statement` on `connection`.
void setup_statement(Value* statement, const Value* connection) {
    // The connection is tested before the statement is touched, so opening on a closed connection
    // raises and leaves the statement as it was.
    int conn = handle_id(connection);
    if (!conn) {
        Value what, host = *port_field(connection, PF_HOST);
        set_string_value(&what, "Database", 8);
        GcProtectScope protect;
        push_gc_protect(&what);
        raise_error_2(ERR_NOT_OPEN, &what, &host);
    }
    *port_field(statement, PF_SUB_PORT) = *connection;
    // The connection's list is made again if a script has replaced it, because `close_any` relies
    // on it to find the statements that depend on the connection.
    Value* list = port_field(connection, PF_SUB_PORT);
    if (!is_type(list, T_BLOCK)) set_series_value(list, T_BLOCK, make_block(nullptr, 0));
    append_value(val_series(list), statement);
    set_port_flags(statement, ODBC_PORT_FLAGS);
    std::string error;
    int id = odbc_new_statement(conn, &error);
    if (!id) raise_odbc(error);
    set_integer(port_field(statement, PF_PORT_ID), id);
    // The statement starts from the connection's current locals but gets a copy, so later changes
    // on one port do not show up on the other.
    const Value* locals = port_field(connection, PF_LOCALS);
    if (is_type(locals, T_OBJECT))
        set_object_value(port_field(statement, PF_LOCALS), copy_frame(frm(val_object_frame(locals)), false));
    set_port_state_int(statement, PS_FPOS, 0);
    set_port_state_int(statement, PS_TAIL, 0);
    // Puts the statement on the list that shut-down walks; closing the statement's connection
    // takes it off again.
    add_open_port(statement);
}

Value* new_statement_port(Value* connection) {
    GcProtectScope protect;
    Value spec;
    // The bare scheme is enough to send `make_port` through the usual path to this device. Nothing
    // follows the colon, so parsing sets no host, user or target.
    set_string_value(&spec, "odbc:", 5);
    set_val_type(&spec, T_URL);
    push_gc_protect(&spec);
    Value statement = *make_port(&spec, 0);
    // `make_port` may answer an error value instead of raising it, so the type is tested before
    // the result is used as a port.
    if (!is_type(&statement, T_PORT)) throw_error_value(&statement);
    push_gc_protect(&statement);
    // The new port did not go through the open action, so it is attached to the connection and
    // given its handle here.
    setup_statement(&statement, connection);
    *RESULT_VALUE = statement;
    return RESULT_VALUE;
}

// ---- running statements ---------------------------------------------------------------------------

OdbcParam param_of(const Value* v) {
    // Turns one script value into a bound parameter. The kind selects the member that counts:
    // `integer`, `bytes`, or `fields`, where 0 to 2 are year, month and day and 3 to 5 are hours,
    // minutes and seconds.
    OdbcParam p;
    switch (val_type(v)) {
    case T_NONE: p.kind = ODBC_PARAM_NULL; break;
    case T_LOGIC: p.kind = ODBC_PARAM_BIT; p.integer = val_logic(v) ? 1 : 0; break;
    case T_INTEGER: p.kind = ODBC_PARAM_INTEGER; p.integer = val_int(v); break;
    case T_DECIMAL: case T_MONEY: {
        // A money value's text starts with its currency sign, which no driver reads as a number.
        Value d;
        set_decimal(&d, val_decimal(v));
        Series* m = mold_to_string(&d, false, false, 0);
        p.kind = ODBC_PARAM_DOUBLE_TEXT;
        p.bytes.assign(ser_chars(m), m->tail);
        break;
    }
    case T_TIME: {
        // Splits whole seconds: 5025 gives 1 hour, 5025 / 60 % 60 = 23 minutes and 45 seconds.
        int64_t s = val_time_secs(v);
        p.kind = ODBC_PARAM_TIME;
        p.fields[3] = (int)(s / 3600);
        p.fields[4] = (int)(s / 60 % 60);
        p.fields[5] = (int)(s % 60);
        break;
    }
    case T_DATE: {
        uint32_t packed = val_date_packed(v), secs = val_date_secs(v);
        p.fields[0] = (int)date_year(packed);
        p.fields[1] = (int)date_month(packed);
        p.fields[2] = (int)date_day(packed);
        // A date without a time is bound as a plain date; with one, even midnight, it becomes a
        // timestamp. The marker has to be tested before the division, as it is not a number of
        // seconds.
        if (secs == DATE_NO_TIME) {
            p.kind = ODBC_PARAM_DATE;
        } else {
            p.kind = ODBC_PARAM_TIMESTAMP;
            p.fields[3] = (int)(secs / 3600);
            p.fields[4] = (int)(secs / 60 % 60);
            p.fields[5] = (int)(secs % 60);
        }
        break;
    }
    case T_STRING: case T_ISSUE: case T_FILE: case T_EMAIL: case T_URL: case T_TAG:
        p.kind = ODBC_PARAM_TEXT;
        p.bytes = text_of(v);
        break;
    case T_BINARY:
        p.kind = ODBC_PARAM_BINARY;
        p.bytes = text_of(v);
        break;
    default: {
        // Values with no direct counterpart are sent as their molded text. The length is passed
        // explicitly, so the copy does not depend on a terminating zero.
        Series* m = mold_to_string(v, !is_type(v, T_BLOCK), false, 0);
        p.kind = ODBC_PARAM_LONG_TEXT;
        p.bytes.assign(ser_chars(m), m->tail);
        break;
    }
    }
    return p;
}

void run_block(int statement, const Value* block_value) {
    GcProtectScope protect;
    // The reduced block is copied out of the result cell and protected, since building parameters
    // may allocate while `v` still points into it.
    Value reduced = *reduce_block(val_block_at(block_value));
    push_gc_protect(&reduced);
    const Value* v = val_block_at(&reduced);
    uint32_t n = val_length(&reduced);
    std::string error;
    for (uint32_t i = 0; i < n; ++i) {
        // The first string is the SQL, and everything after it becomes a parameter in order:
        // `["select a from t where b = ?" 5]` binds the integer 5. Values before the string that
        // match nothing are stepped over, and a block with no match executes nothing.
        if (is_type(v + i, T_STRING)) {
            std::vector<OdbcParam> params;
            for (uint32_t k = i + 1; k < n; ++k) params.push_back(param_of(v + k));
            if (!odbc_execute(statement, text_of(v + i), params, &error)) raise_odbc(error);
            return;
        }
        // The length test makes the match exact, since `word_spelled` alone would also accept a
        // longer word such as `tablespace`.
        bool tables = word_spelled(v + i, "tables", 6) && symbol_length(val_word_sym(v + i)) == 6;
        bool columns = word_spelled(v + i, "columns", 7) && symbol_length(val_word_sym(v + i)) == 7;
        if (tables || columns) {
            std::string names[3];
            // A null entry means that argument was not given. Positions are kept, so `tables none
            // "x"` passes null, "x", null. `names` owns the text the pointers refer to and has to
            // outlive the call.
            const std::string* given[3] = {nullptr, nullptr, nullptr};
            for (uint32_t k = 0; k < 3 && i + 1 + k < n; ++k)
                if (is_type(v + i + 1 + k, T_STRING)) {
                    names[k] = text_of(v + i + 1 + k);
                    given[k] = &names[k];
                }
            bool ok = tables ? odbc_tables(statement, given[0], given[1], given[2], &error)
                             : odbc_columns(statement, given[0], given[1], given[2], &error);
            if (!ok) raise_odbc(error);
            return;
        }
    }
}

Value* insert_statement(Value* frame) {
    const Value* value = frame + insert_args::value;
    int id = handle_id(frame);
    if (is_type(value, T_STRING)) {
        if (!id) {
            Value what = *port_field(frame, PF_HOST);
            raise_error_1(ERR_NOT_OPEN, &what);
        }
        std::string error;
        // The row position restarts with each execution, because `fetch_rows` adds to it as rows
        // arrive. It is reset before the call, so it is 0 after a failed statement as well.
        set_port_state_int(frame, PS_FPOS, 0);
        if (!odbc_execute(id, text_of(value), {}, &error)) raise_odbc(error);
        return frame;
    }
    if (is_type(value, T_BLOCK)) {
        // Tested before `run_block`, so on a closed statement the block is not reduced and its
        // expressions have no side effects.
        if (!id) raise_error_0(ERR_DB_NOT_OPEN);
        set_port_state_int(frame, PS_FPOS, 0);
        run_block(id, value);
        return frame;
    }
    raise_error_1(ERR_INVALID_ARG, value);
}

Value* insert_connection(Value* frame) {
    const Value* value = frame + insert_args::value;
    if (!is_type(value, T_BLOCK)) raise_error_1(ERR_INVALID_ARG, value);
    int id = handle_id(frame);
    const Value* v = val_block_at(value);
    uint32_t n = val_length(value);
    // The block is read as it stands, without reduction. Each commit or rollback word is carried
    // out in order and other values are passed over, so one block can end more than one
    // transaction.
    for (uint32_t i = 0; i < n; ++i) {
        bool commit = word_spelled(v + i, "commit", 6);
        if (!commit && !word_spelled(v + i, "rollback", 6)) continue;
        std::string error;
        bool on = true;
        // The driver is asked rather than the locals field, because a script may have changed that
        // field without an update. Typical use sets auto-commit to false, updates the port, and
        // then inserts `[commit]`.
        if (!odbc_get_autocommit(id, &on, &error)) raise_odbc(error);
        if (on) raise_odbc("Cannot use transactions on this port");
        if (!odbc_end_transaction(id, commit, &error)) raise_odbc(error);
    }
    return frame;
}

// ---- fetching -------------------------------------------------------------------------------------

bool all_digits(const std::string& s, size_t from) {
    // Rejects the empty string, and also a lone sign when the caller starts at 1.
    if (from >= s.size()) return false;
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

void convert_cell(OdbcColumnClass cls, const OdbcCell& cell, Value* out) {
    // The cell is none from the start, so a database null and text the scanners reject both come
    // out as none rather than raising.
    set_none(out);
    if (cell.null) return;
    const std::string& s = cell.data;
    const uint8_t* t = reinterpret_cast<const uint8_t*>(s.data());
    uint32_t n = (uint32_t)s.size();
    Value v;
    switch (cls) {
    case ODBC_COL_INTEGER:
        // 64-bit values are kept exactly: a decimal! while its double holds
        // the integer, else the digits as a string!.
        if (all_digits(s, s[0] == '-' || s[0] == '+' ? 1 : 0) && s.size() <= 20) {
            // `strtoll` sets errno on overflow but does not clear it on success. The limit of 20
            // characters admits a sign with 19 digits; a 20-digit value such as
            // 18446744073709551615 overflows and stays a string.
            errno = 0;
            long long x = std::strtoll(s.c_str(), nullptr, 10);
            if (errno == 0) {
                // 2147483647 becomes an integer!, 2147483648 a decimal!, and 9007199254740993, one
                // above 2 to the power 53, a string!, because a double would round it.
                if (x >= INT32_MIN && x <= INT32_MAX) set_integer(out, (int32_t)x);
                else if (x >= -(1LL << 53) && x <= (1LL << 53)) set_decimal(out, (double)x);
                else set_string_value(out, s.data(), n);
                return;
            }
            set_string_value(out, s.data(), n);
            return;
        }
        if (scan_integer(t, n, &v)) *out = v;
        return;
    case ODBC_COL_DECIMAL:
        if (n && scan_decimal(t, n, &v)) *out = v;
        return;
    case ODBC_COL_DATE: {
        if (!n) return;
        // The driver writes "yyyy-mm-dd hh:mm:ss[.fff]"; a date! literal puts a slash before the time.
        std::string d = s;
        // Works on a copy, as the cell is const: "2024-03-05 10:20:30" becomes
        // "2024-03-05/10:20:30". A text without a space is scanned as a date alone.
        size_t space = d.find(' ');
        if (space != std::string::npos) d[space] = '/';
        const uint8_t* dt = reinterpret_cast<const uint8_t*>(d.data());
        if (scan_date(dt, (uint32_t)d.size(), &v) && is_type(&v, T_DATE)) *out = v;
        return;
    }
    case ODBC_COL_TIME:
        if (n && scan_time(t, n, &v) && is_type(&v, T_TIME)) *out = v;
        return;
    case ODBC_COL_BIT: set_logic(out, n && s[0] == '1'); return;
    case ODBC_COL_BINARY:
        set_series_value(out, T_BINARY, make_string(s.data(), n));
        return;
    case ODBC_COL_TEXT: set_string_value(out, s.data(), n); return;
    }
}

// Fetches up to `count` rows (-1 all): a block of row blocks.
Value* fetch_rows(Value* frame, int64_t count) {
    int id = handle_id(frame);
    if (!id) {
        Value what = *port_field(frame, PF_HOST);
        raise_error_1(ERR_NOT_OPEN, &what);
    }
    std::string error;
    std::vector<OdbcColumnClass> columns;
    // The column classes are needed first, both to tell the fetch how to read each column and to
    // convert the cells afterwards.
    if (!odbc_describe(id, &columns, &error)) raise_odbc(error);
    std::vector<OdbcCell> cells;
    // The result is kept and not acted on at once: the rows that did arrive are still counted in
    // the port's position before the error is raised.
    bool ok = odbc_fetch(id, columns, count, &cells, &error);
    GcProtectScope protect;
    Series* rows = make_block(nullptr, 0);
    Value result;
    set_series_value(&result, T_BLOCK, rows);
    push_gc_protect(&result);
    size_t width = columns.size();
    // The cells come as one flat list, row after row: with 3 columns, 6 cells are 2 rows, and row
    // 1, column 2 is cell 5. A statement without a result set has width 0, which would otherwise
    // divide by zero.
    size_t row_count = width ? cells.size() / width : 0;
    for (size_t r = 0; r < row_count; ++r) {
        // Each new series is reachable from the result before the next is made.
        uint32_t at = rows->tail;
        append_none_cell(rows);
        Series* row = make_block(nullptr, (uint32_t)width);
        set_series_value(ser_cell(rows, at), T_BLOCK, row);
        for (size_t c = 0; c < width; ++c) {
            append_none_cell(row);
            convert_cell(columns[c], cells[r * width + c], ser_cell(row, (uint32_t)c));
        }
    }
    set_port_state_int(frame, PS_FPOS, port_state_int(frame, PS_FPOS) + (int32_t)row_count);
    if (!ok) raise_odbc(error);
    *RESULT_VALUE = result;
    return RESULT_VALUE;
}

Value* pick_statement(Value* frame) {
    GcProtectScope protect;
    Value rows = *fetch_rows(frame, 1);
    push_gc_protect(&rows);
    // No row left answers none, so a script can loop until none; otherwise the row's block is
    // returned without the outer block.
    if (val_length(&rows) == 0) return NONE_VALUE;
    *RESULT_VALUE = *val_block_at(&rows);
    return RESULT_VALUE;
}

Value* copy_statement(Value* frame) {
    const Value* part = frame + copy_args::part;
    bool counted = is_type(part, T_LOGIC) && val_logic(part);
    // A negative part count is raised to 0, because -1 would ask `fetch_rows` for all the rows.
    int64_t count = counted ? std::max(port_state_int(frame, PS_NUM), 0) : -1;
    GcProtectScope protect;
    Value rows = *fetch_rows(frame, count);
    push_gc_protect(&rows);
    // Only a counted copy answers none at the end of the rows; a copy without a count answers an
    // empty block.
    if (counted && val_length(&rows) == 0) return NONE_VALUE;
    *RESULT_VALUE = rows;
    return RESULT_VALUE;
}

// ---- update, close, query ---------------------------------------------------------------------------

Value* update_connection(Value* frame) {
    int id = handle_id(frame);
    const Value* auto_commit = locals_field(frame, LF_AUTO_COMMIT);
    const Value* access = locals_field(frame, LF_ACCESS);
    // Both fields are checked before either setting is sent, so a wrong type in one does not leave
    // the driver half updated.
    if (!auto_commit || !is_type(auto_commit, T_LOGIC)) raise_odbc("auto-commit must be of type: logic!");
    if (!access || !is_any_word_type(val_type(access))) raise_odbc("access must be of type: word!");
    std::string error;
    if (!odbc_set_autocommit(id, val_logic(auto_commit), &error)) raise_odbc(error);
    // Any other access word leaves the connection's access mode as it is.
    if (word_spelled(access, "read", 4) || word_spelled(access, "write", 5))
        if (!odbc_set_read_only(id, word_spelled(access, "read", 4), &error)) raise_odbc(error);
    return UNSET_VALUE;
}

Value* close_any(Value* frame) {
    int id = handle_id(frame);
    if (!id) {
        Value what = *port_field(frame, PF_HOST);
        raise_error_1(ERR_ALREADY_CLOSED, &what);
    }
    if (is_statement(frame)) {
        odbc_free_statement(id);
        // The inner field is the statement's connection and the outer one that connection's list.
        // Leaving the loop after the removal matters, because later items have moved down by one.
        Value* list = port_field(port_field(frame, PF_SUB_PORT), PF_SUB_PORT);
        if (is_type(list, T_BLOCK)) {
            Series* s = val_series(list);
            for (uint32_t i = 0; i < s->tail; ++i)
                if (is_type(ser_cell(s, i), T_PORT) && same_port(ser_cell(s, i), frame)) {
                    remove_series_units(s, i, 1);
                    break;
                }
        }
    } else {
        Value* list = port_field(frame, PF_SUB_PORT);
        if (is_type(list, T_BLOCK)) {
            Series* s = val_series(list);
            for (uint32_t i = 0; i < s->tail; ++i) {
                Value* st = ser_cell(s, i);
                if (!is_type(st, T_PORT)) continue;
                // The statements do not get a close action of their own here, so their flags,
                // handle, port-id and open-ports entry are dealt with in place. The handle has to
                // be freed before the port-id is cleared, since that field is where it is read
                // from.
                set_port_flags(st, PORT_CLOSED);
                odbc_free_statement(handle_id(st));
                set_none(port_field(st, PF_PORT_ID));
                remove_open_port(st);
            }
        }
        // A new empty list drops the connection's references to its statements; they have been
        // released before the disconnect that follows.
        set_series_value(port_field(frame, PF_SUB_PORT), T_BLOCK, make_block(nullptr, 0));
        odbc_disconnect(id);  // rolls back open work first
    }
    set_none(port_field(frame, PF_PORT_ID));
    return UNSET_VALUE;
}

Value* odbc_device(Value* frame, int action) {
    bool statement = is_statement(frame);
    switch (action) {
    case A_INIT: return init_port(frame);
    case A_OPEN:
        // For a statement, the connection argument is the statement's own sub-port cell, so the
        // assignment inside `setup_statement` writes the cell onto itself.
        if (statement) setup_statement(frame, port_field(frame, PF_SUB_PORT));
        else connect_port(frame);
        return frame;
    case A_PICK:
        // Picking from a connection makes a statement, whatever index was asked for, while picking
        // from a statement fetches a row.
        if (!statement) return new_statement_port(frame);
        return pick_statement(frame);
    case A_COPY:
        if (!statement || !handle_id(frame)) {
            Value what = *port_field(frame, PF_HOST);
            raise_error_1(ERR_NOT_OPEN, &what);
        }
        return copy_statement(frame);
    case A_INSERT: return statement ? insert_statement(frame) : insert_connection(frame);
    case A_UPDATE:
        if (!statement) return update_connection(frame);
        return UNSET_VALUE;
    case A_CLOSE: return close_any(frame);
    case A_QUERY:
        // The status field becomes true or false for open or closed, and the answer is that field
        // itself.
        set_logic(port_field(frame, PF_STATUS), handle_id(frame) != 0);
        return port_field(frame, PF_STATUS);
    default: raise_bad_port_action(action);
    }
}

}  // namespace

// Copies the string pair by pair, keeping the keys as written. `DSN=x;Pwd={a;b}}c};UID=u` becomes
// `DSN=x;Pwd=****;UID=u`: the semicolon inside the braces does not end the value, and the doubled
// brace does not close it.
std::string connection_string_without_password(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t eq = text.find('=', i);
        // With no equals sign left there are no more pairs, and the remainder is copied unchanged.
        if (eq == std::string::npos) { out.append(text, i, std::string::npos); break; }
        std::string key = text.substr(i, eq - i);
        size_t start = eq + 1, end;
        if (start < text.size() && text[start] == '{') {
            // A braced value may hold ; and =, and }} stands for one }.
            end = start + 1;
            while (end < text.size() && !(text[end] == '}' && (end + 1 >= text.size() || text[end + 1] != '}')))
                end += text[end] == '}' ? 2 : 1;
            if (end < text.size()) ++end;
        } else {
            end = start;
        }
        // Text between a closing brace and the next semicolon still belongs to the value. An
        // unclosed brace has already run to the end, so the value then takes the rest of the
        // string.
        end = text.find(';', end);
        if (end == std::string::npos) end = text.size();
        std::string bare;
        // Blanks are dropped and letters raised for the comparison only, so ` pwd ` is recognised.
        // The casts matter because the character functions are undefined for negative values.
        for (char c : key) if (!std::isspace((unsigned char)c)) bare += (char)std::toupper((unsigned char)c);
        out += key;
        out += '=';
        if (bare == "PWD" || bare == "PASSWORD") out += "****";
        else out.append(text, start, end - start);
        // The separator is written only where one was read, so `a=1` and `a=1;` both come back
        // exactly as they were.
        if (end < text.size()) out += ';';
        i = end + 1;
    }
    return out;
}

bool init_odbc_component() {
    locals_prototype = alloc_root_cell();
    *locals_prototype = *do_string_global("make object! [auto-commit: access: rows: sub-port: none]");
    // A failed evaluation leaves something other than an object, and the device is then not
    // registered.
    if (!is_type(locals_prototype, T_OBJECT)) return false;
    register_device(intern_word("odbc"), odbc_device, nullptr);
    return true;
}
