// The ODBC driver manager behind the odbc port. Ids index a table of the
// driver's handles; every value is read with SQLGetData in pieces until the
// driver has delivered all of it, so no buffer size cuts a long text, a blob
// or a number whose text is longer than the column's declared size (SQLite
// keeps any length in any column).
#include "host/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>

namespace {

// Runs SQL through ODBC for callers that hold small integer ids in place of driver handles. A
// connect creates the shared environment on demand and enters its handle in the table; statements
// are entered under their connection's id, so a disconnect can find and free them. A statement is
// executed or given a catalog query, then described, and the column classes from that step tell
// the fetch how to read each cell. Driver results go through one status check that turns a failure
// into text. The table, the environment and the connection count are unguarded globals, so calls
// must not overlap.
struct HandleEntry {
    SQLHANDLE handle = SQL_NULL_HANDLE;
    SQLSMALLINT type = 0;  // SQL_HANDLE_DBC or SQL_HANDLE_STMT
    int connection = 0;    // a statement's connection id
};

// Shared by all connections: created by the first connect and freed when the count returns to 0.
SQLHENV environment = SQL_NULL_HENV;
// Counts allocated connection handles, including one whose connect is still being tried, so the
// environment outlives each of them.
int connections = 0;
std::vector<HandleEntry> handles(1);  // id 0 is never used

// Takes the first free slot before growing the table: with ids 1 to 3 given out and 2 freed, the
// next handle gets id 2. An id must therefore be forgotten once it is freed, as it may come to
// name another handle.
int add_handle(SQLHANDLE h, SQLSMALLINT type, int connection) {
    for (size_t i = 1; i < handles.size(); ++i)
        if (handles[i].handle == SQL_NULL_HANDLE) {
            handles[i] = {h, type, connection};
            return (int)i;
        }
    handles.push_back({h, type, connection});
    return (int)handles.size() - 1;
}

// Answers the null handle for an id out of range, freed, or of the other type, so a statement id
// cannot be used as a connection. Most callers pass that null on to ODBC, which answers
// SQL_INVALID_HANDLE, and check() makes it "Invalid handle".
SQLHANDLE handle_of(int id, SQLSMALLINT type) {
    if (id <= 0 || (size_t)id >= handles.size() || handles[id].type != type) return SQL_NULL_HANDLE;
    return handles[id].handle;
}

// SQL_NO_DATA passes because an UPDATE or DELETE that touches no row may answer it. Callers for
// which it means the end test for it themselves.
bool passed(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA;
}

// The first diagnostic record's text for a failed call; the status passes
// (true) on success, success with information and no data.
bool check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h, std::string* error) {
    // On success `error` keeps whatever it held, so the return value decides, not the text.
    if (passed(rc)) return true;
    if (!error) return false;
    error->clear();
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    std::vector<SQLCHAR> text(1024);
    SQLRETURN d = SQLGetDiagRec(type, h, 1, state, &native, text.data(), (SQLSMALLINT)text.size(), &length);
    // The length excludes the closing zero byte, so a text of 1024 bytes or more did not fit. One
    // of 1500 bytes is read again into 1501.
    if (d == SQL_SUCCESS_WITH_INFO && length >= (SQLSMALLINT)text.size()) {
        text.resize((size_t)length + 1);
        d = SQLGetDiagRec(type, h, 1, state, &native, text.data(), (SQLSMALLINT)text.size(), &length);
    }
    if (passed(d) && d != SQL_NO_DATA) {
        size_t n = std::min<size_t>((size_t)std::max<SQLSMALLINT>(length, 0), text.size() - 1);
        error->assign(reinterpret_cast<const char*>(text.data()), n);
    }
    // Covers a failure without a diagnostic record, such as a call on a null handle, so a failed
    // check never leaves the text empty.
    if (error->empty()) *error = rc == SQL_INVALID_HANDLE ? "Invalid handle" : "Driver error";
    return false;
}

// ODBC declares its input strings as non-const, hence the cast. The length is passed beside the
// pointer, so no closing zero is relied on.
SQLCHAR* chars(const std::string& s) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.data()));
}

// A null pointer leaves a catalog argument out, which means no restriction; an empty string is
// still passed as a value of length 0.
SQLCHAR* optional_chars(const std::string* s) { return s ? chars(*s) : nullptr; }
SQLSMALLINT optional_length(const std::string* s) { return s ? (SQLSMALLINT)s->size() : 0; }

// Must run after the count is lowered: ODBC refuses to free an environment that still has
// connection handles.
void free_environment_if_unused() {
    if (connections == 0 && environment != SQL_NULL_HENV) {
        SQLFreeHandle(SQL_HANDLE_ENV, environment);
        environment = SQL_NULL_HENV;
    }
}

// Dates and timestamps share one class. Types not listed, wide text among them, count as text,
// which read_cell can fetch because drivers convert to characters.
OdbcColumnClass class_of(SQLSMALLINT type) {
    switch (type) {
    case SQL_INTEGER: case SQL_SMALLINT: case SQL_TINYINT: case SQL_BIGINT: return ODBC_COL_INTEGER;
    case SQL_NUMERIC: case SQL_DECIMAL: case SQL_FLOAT: case SQL_REAL: case SQL_DOUBLE: return ODBC_COL_DECIMAL;
    case SQL_TYPE_DATE: case SQL_DATE: case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP: return ODBC_COL_DATE;
    case SQL_TYPE_TIME: case SQL_TIME: return ODBC_COL_TIME;
    case SQL_BIT: return ODBC_COL_BIT;
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY: return ODBC_COL_BINARY;
    default: return ODBC_COL_TEXT;
    }
}

// One column of the current row, read whole.
bool read_cell(SQLHSTMT st, SQLUSMALLINT column, bool binary, OdbcCell* cell, std::string* error) {
    char buffer[8192];
    SQLSMALLINT c_type = binary ? SQL_C_BINARY : SQL_C_CHAR;
    // A character piece ends with a zero byte the driver adds.
    SQLLEN room = binary ? (SQLLEN)sizeof buffer : (SQLLEN)sizeof buffer - 1;
    cell->null = false;
    cell->data.clear();
    // A text of 20000 bytes arrives as 8191, 8191 and 3618: the indicator tells what was left
    // before each call (20000, 11809, 3618), and the loop ends once that fits the room. A
    // truncated piece answers SQL_SUCCESS_WITH_INFO, which check() passes.
    for (bool first = true;; first = false) {
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(st, column, c_type, buffer, (SQLLEN)sizeof buffer, &indicator);
        if (rc == SQL_NO_DATA) return true;  // everything was delivered
        if (!check(rc, SQL_HANDLE_STMT, st, error) ) return false;
        // NULL is told apart from empty text here: an empty value has indicator 0 and leaves
        // `null` false.
        if (indicator == SQL_NULL_DATA) {
            cell->null = first;
            return true;
        }
        if (indicator != SQL_NO_TOTAL && indicator <= room) {
            cell->data.append(buffer, (size_t)std::max<SQLLEN>(indicator, 0));
            return true;
        }
        cell->data.append(buffer, (size_t)room);  // more follows
    }
}

}  // namespace

int odbc_connect(const std::string* dsn, const std::string& user, const std::string& password,
                 const std::string* connection_string, bool* no_handle, std::string* error) {
    *no_handle = false;
    if (environment == SQL_NULL_HENV) {
        // There is no handle yet to read a diagnostic from, so `error` is left alone and
        // `no_handle` tells the caller what happened.
        if (!passed(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment))) {
            environment = SQL_NULL_HENV;
            *no_handle = true;
            return 0;
        }
        // The version has to be set before a connection handle can be allocated from the
        // environment.
        SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    }
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!passed(SQLAllocHandle(SQL_HANDLE_DBC, environment, &dbc))) {
        // SQL_ERROR is passed to make check() fetch the text; the record sits on the environment,
        // since the connection handle was not created.
        check(SQL_ERROR, SQL_HANDLE_ENV, environment, error);
        free_environment_if_unused();
        *no_handle = true;
        return 0;
    }
    ++connections;
    SQLSetConnectAttr(dbc, SQL_ATTR_QUIET_MODE, (SQLPOINTER) nullptr, SQL_IS_POINTER);  // no dialogs
    SQLRETURN rc;
    // Without a `dsn`, `connection_string` must not be null, and `user` and `password` are not
    // used.
    if (dsn) {
        rc = SQLConnect(dbc, chars(*dsn), (SQLSMALLINT)dsn->size(), chars(user), (SQLSMALLINT)user.size(),
                        chars(password), (SQLSMALLINT)password.size());
    } else {
        SQLCHAR out[1024];
        SQLSMALLINT out_length = 0;
        rc = SQLDriverConnect(dbc, nullptr, chars(*connection_string), (SQLSMALLINT)connection_string->size(),
                              out, (SQLSMALLINT)sizeof out, &out_length, SQL_DRIVER_NOPROMPT);
        std::memset(out, 0, sizeof out);  // the completed string may hold the password
    }
    // The text is read before the handle is freed, because the diagnostic records go with it. The
    // handle is not in the table yet, so no slot needs clearing.
    if (!check(rc, SQL_HANDLE_DBC, dbc, error)) {
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        --connections;
        free_environment_if_unused();
        return 0;
    }
    return add_handle(dbc, SQL_HANDLE_DBC, 0);
}

void odbc_disconnect(int connection) {
    SQLHANDLE dbc = handle_of(connection, SQL_HANDLE_DBC);
    if (dbc == SQL_NULL_HANDLE) return;
    // SQLDisconnect refuses while a transaction is open, so uncommitted work is rolled back first.
    SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
    for (size_t i = 1; i < handles.size(); ++i)
        if (handles[i].type == SQL_HANDLE_STMT && handles[i].connection == connection) odbc_free_statement((int)i);
    // Comes after the loop above because disconnecting frees the connection's statements in the
    // driver manager, which would leave dead handles in the table.
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    handles[connection] = HandleEntry();
    --connections;
    free_environment_if_unused();
}

// `on` is written only on success. A call that passes without giving a value reads as on, the ODBC
// default.
bool odbc_get_autocommit(int connection, bool* on, std::string* error) {
    SQLHANDLE dbc = handle_of(connection, SQL_HANDLE_DBC);
    SQLULEN value = SQL_AUTOCOMMIT_ON;
    if (!check(SQLGetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, &value, SQL_IS_UINTEGER, nullptr), SQL_HANDLE_DBC, dbc,
               error))
        return false;
    *on = value != SQL_AUTOCOMMIT_OFF;
    return true;
}

bool odbc_set_autocommit(int connection, bool on, std::string* error) {
    SQLHANDLE dbc = handle_of(connection, SQL_HANDLE_DBC);
    SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    return check(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)value, SQL_IS_UINTEGER), SQL_HANDLE_DBC,
                 dbc, error);
}

// The access mode is a hint to the driver, which need not refuse writes because of it.
bool odbc_set_read_only(int connection, bool read_only, std::string* error) {
    SQLHANDLE dbc = handle_of(connection, SQL_HANDLE_DBC);
    SQLULEN value = read_only ? SQL_MODE_READ_ONLY : SQL_MODE_READ_WRITE;
    return check(SQLSetConnectAttr(dbc, SQL_ATTR_ACCESS_MODE, (SQLPOINTER)value, SQL_IS_UINTEGER), SQL_HANDLE_DBC,
                 dbc, error);
}

bool odbc_end_transaction(int connection, bool commit, std::string* error) {
    SQLHANDLE dbc = handle_of(connection, SQL_HANDLE_DBC);
    return check(SQLEndTran(SQL_HANDLE_DBC, dbc, commit ? SQL_COMMIT : SQL_ROLLBACK), SQL_HANDLE_DBC, dbc, error);
}

// Answers 0 on failure. The diagnostic is read from the connection, as no statement handle exists
// then.
int odbc_new_statement(int connection, std::string* error) {
    SQLHANDLE dbc = handle_of(connection, SQL_HANDLE_DBC);
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st), SQL_HANDLE_DBC, dbc, error)) return 0;
    // A driver without dynamic cursors picks its nearest kind and says so.
    SQLSetStmtAttr(st, SQL_ATTR_CURSOR_TYPE, (SQLPOINTER)SQL_CURSOR_DYNAMIC, SQL_IS_UINTEGER);
    return add_handle(st, SQL_HANDLE_STMT, connection);
}

// An unknown or already freed id is ignored. Clearing the slot makes the id available to
// add_handle.
void odbc_free_statement(int statement) {
    SQLHANDLE st = handle_of(statement, SQL_HANDLE_STMT);
    if (st == SQL_NULL_HANDLE) return;
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    handles[statement] = HandleEntry();
}

bool odbc_statement_exists(int statement) { return handle_of(statement, SQL_HANDLE_STMT) != SQL_NULL_HANDLE; }

bool odbc_execute(int statement, const std::string& sql, const std::vector<OdbcParam>& params,
                  std::string* error) {
    SQLHANDLE st = handle_of(statement, SQL_HANDLE_STMT);
    // An open cursor from an earlier query would make the new execute fail; closing when none is
    // open is harmless.
    SQLFreeStmt(st, SQL_CLOSE);
    // Also drops bindings left by an earlier call that returned at a failed bind, before its own
    // reset.
    SQLFreeStmt(st, SQL_RESET_PARAMS);
    // Without parameters the text runs directly, with no prepare and no marker count.
    if (params.empty()) return check(SQLExecDirect(st, chars(sql), (SQLINTEGER)sql.size()), SQL_HANDLE_STMT, st, error);
    if (!check(SQLPrepare(st, chars(sql), (SQLINTEGER)sql.size()), SQL_HANDLE_STMT, st, error)) return false;
    SQLSMALLINT markers = 0;
    if (!check(SQLNumParams(st, &markers), SQL_HANDLE_STMT, st, error)) return false;
    // Surplus parameters are ignored: three values for two markers bind two. With too few values
    // the remaining markers stay unbound, and the driver decides the outcome at execute.
    size_t n = std::min<size_t>((size_t)std::max<SQLSMALLINT>(markers, 0), params.size());
    // The bound storage must outlive the execute.
    std::vector<SQLLEN> indicators(n);
    // Sized once, before binding: ODBC keeps the addresses it is given, so growing a vector later
    // would break earlier bindings. Entries are indexed by parameter, and those of other kinds
    // stay unused.
    std::vector<SQL_TIME_STRUCT> times(n);
    std::vector<SQL_TIMESTAMP_STRUCT> stamps(n);
    std::vector<SQL_DATE_STRUCT> dates(n);
    for (size_t i = 0; i < n; ++i) {
        const OdbcParam& p = params[i];
        SQLSMALLINT c_type = SQL_C_CHAR, sql_type = SQL_CHAR;
        SQLPOINTER data = nullptr;
        SQLULEN size = 0;
        SQLLEN length = 0;
        const int* f = p.fields;
        switch (p.kind) {
        // The data pointer may stay null because the indicator alone marks the value as NULL.
        case ODBC_PARAM_NULL: indicators[i] = SQL_NULL_DATA; size = 1; break;
        case ODBC_PARAM_BIT: c_type = SQL_C_SLONG; sql_type = SQL_BIT; data = (SQLPOINTER)&p.integer;
            length = sizeof p.integer; size = 1; break;
        case ODBC_PARAM_INTEGER: c_type = SQL_C_SLONG; sql_type = SQL_INTEGER; data = (SQLPOINTER)&p.integer;
            length = sizeof p.integer; size = 10; break;
        case ODBC_PARAM_TIME:
            // The fields run year, month, day, hour, minute, second, so a time starts at index 3.
            times[i] = {(SQLUSMALLINT)f[3], (SQLUSMALLINT)f[4], (SQLUSMALLINT)f[5]};
            c_type = SQL_C_TYPE_TIME; sql_type = SQL_TYPE_TIME; data = &times[i]; length = sizeof times[i]; size = 8;
            break;
        case ODBC_PARAM_DATE:
            dates[i] = {(SQLSMALLINT)f[0], (SQLUSMALLINT)f[1], (SQLUSMALLINT)f[2]};
            c_type = SQL_C_TYPE_DATE; sql_type = SQL_TYPE_DATE; data = &dates[i]; length = sizeof dates[i]; size = 10;
            break;
        case ODBC_PARAM_TIMESTAMP:
            stamps[i] = {(SQLSMALLINT)f[0], (SQLUSMALLINT)f[1], (SQLUSMALLINT)f[2], (SQLUSMALLINT)f[3],
                         (SQLUSMALLINT)f[4], (SQLUSMALLINT)f[5], 0};
            c_type = SQL_C_TYPE_TIMESTAMP; sql_type = SQL_TYPE_TIMESTAMP; data = &stamps[i];
            length = sizeof stamps[i]; size = 19; break;
        case ODBC_PARAM_DOUBLE_TEXT: case ODBC_PARAM_TEXT: case ODBC_PARAM_LONG_TEXT: case ODBC_PARAM_BINARY:
            length = (SQLLEN)p.bytes.size();
            // An empty value still declares a column size of 1, while its length stays 0.
            size = std::max<SQLULEN>((SQLULEN)length, 1);
            data = (SQLPOINTER)p.bytes.data();
            if (p.kind == ODBC_PARAM_DOUBLE_TEXT) sql_type = SQL_DOUBLE;
            else if (p.kind == ODBC_PARAM_BINARY) {
                c_type = SQL_C_BINARY;
                sql_type = length <= 255 ? SQL_VARBINARY : SQL_LONGVARBINARY;
            } else {
                // A text of 255 bytes binds as SQL_VARCHAR and one of 256 as SQL_LONGVARCHAR; the
                // long text kind takes the long type at any length.
                sql_type = p.kind == ODBC_PARAM_TEXT && length <= 255 ? SQL_VARCHAR : SQL_LONGVARCHAR;
            }
            break;
        }
        if (p.kind != ODBC_PARAM_NULL) indicators[i] = length;
        if (!check(SQLBindParameter(st, (SQLUSMALLINT)(i + 1), SQL_PARAM_INPUT, c_type, sql_type, size, 0, data,
                                    length, &indicators[i]),
                   SQL_HANDLE_STMT, st, error))
            return false;
    }
    // The result is checked before the reset below, since the next call on the statement discards
    // its diagnostics.
    bool ok = check(SQLExecute(st), SQL_HANDLE_STMT, st, error);
    SQLFreeStmt(st, SQL_RESET_PARAMS);  // the storage goes away with this call
    return ok;
}

// The answer is a result set on the statement, read with odbc_describe and odbc_fetch like a
// query's. ODBC takes the schema before the table, the reverse of the parameters here.
bool odbc_tables(int statement, const std::string* table, const std::string* schema, const std::string* type,
                 std::string* error) {
    SQLHANDLE st = handle_of(statement, SQL_HANDLE_STMT);
    SQLFreeStmt(st, SQL_CLOSE);
    return check(SQLTables(st, nullptr, 0, optional_chars(schema), optional_length(schema), optional_chars(table),
                           optional_length(table), optional_chars(type), optional_length(type)),
                 SQL_HANDLE_STMT, st, error);
}

bool odbc_columns(int statement, const std::string* table, const std::string* column, const std::string* schema,
                  std::string* error) {
    SQLHANDLE st = handle_of(statement, SQL_HANDLE_STMT);
    SQLFreeStmt(st, SQL_CLOSE);
    return check(SQLColumns(st, nullptr, 0, optional_chars(schema), optional_length(schema), optional_chars(table),
                            optional_length(table), optional_chars(column), optional_length(column)),
                 SQL_HANDLE_STMT, st, error);
}

// A statement without a result set has 0 columns: the list is left empty and the call succeeds,
// and odbc_fetch then returns at once.
bool odbc_describe(int statement, std::vector<OdbcColumnClass>* columns, std::string* error) {
    SQLHANDLE st = handle_of(statement, SQL_HANDLE_STMT);
    columns->clear();
    SQLSMALLINT count = 0;
    if (!check(SQLNumResultCols(st, &count), SQL_HANDLE_STMT, st, error)) return false;
    for (SQLSMALLINT i = 1; i <= count; ++i) {
        SQLCHAR name[256];
        SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        // A name too long for the buffer is cut with a warning that passes; only the type is used.
        if (!check(SQLDescribeCol(st, (SQLUSMALLINT)i, name, (SQLSMALLINT)sizeof name, &name_length, &type, &size,
                                  &digits, &nullable),
                   SQL_HANDLE_STMT, st, error))
            return false;
        columns->push_back(class_of(type));
    }
    return true;
}

// Appends up to `count` rows to `cells`, row after row; a negative count reads to the end. Running
// out of rows is a success, so the caller learns the number from the cells: asking for 10 rows of
// 3 columns with 4 left adds 12.
bool odbc_fetch(int statement, const std::vector<OdbcColumnClass>& columns, int64_t count,
                std::vector<OdbcCell>* cells, std::string* error) {
    SQLHANDLE st = handle_of(statement, SQL_HANDLE_STMT);
    if (columns.empty()) return true;
    // One row per fetch, because read_cell takes its values from a single current row.
    SQLSetStmtAttr(st, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)1, SQL_IS_UINTEGER);
    for (int64_t n = 0; count < 0 || n < count; ++n) {
        SQLRETURN rc = SQLFetch(st);
        if (rc == SQL_NO_DATA) return true;
        if (!check(rc, SQL_HANDLE_STMT, st, error)) return false;
        size_t row = cells->size();
        cells->resize(row + columns.size());
        // Columns are read in ascending order, which many drivers require of SQLGetData.
        for (size_t c = 0; c < columns.size(); ++c)
            if (!read_cell(st, (SQLUSMALLINT)(c + 1), columns[c] == ODBC_COL_BINARY, &(*cells)[row + c], error)) {
                // Drops the partly read row, so `cells` keeps whole rows; those read before it
                // stay.
                cells->resize(row);
                return false;
            }
    }
    return true;
}

int odbc_connection_count() { return connections; }
// Between calls this is true exactly while the connection count is above 0.
bool odbc_environment_exists() { return environment != SQL_NULL_HENV; }
