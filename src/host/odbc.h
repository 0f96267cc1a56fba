// The ODBC driver manager (unixODBC): connections and statements named by
// small integer ids (never the driver's pointers, so a forged id reaches
// nothing), parameters bound by value, and rows read whole. One environment
// serves the process; it is made with the first connection and freed with
// the last. Nothing here raises: calls answer false (or 0) and fill
// `error` with the driver's diagnostic text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A statement parameter, bound as an input parameter in the C type its kind
// names; `bytes` holds the data of text and binary kinds.
enum OdbcParamKind {
    ODBC_PARAM_NULL, ODBC_PARAM_BIT, ODBC_PARAM_INTEGER, ODBC_PARAM_DOUBLE_TEXT,
    ODBC_PARAM_TIME, ODBC_PARAM_DATE, ODBC_PARAM_TIMESTAMP, ODBC_PARAM_TEXT,
    ODBC_PARAM_LONG_TEXT, ODBC_PARAM_BINARY
};

struct OdbcParam {
    OdbcParamKind kind = ODBC_PARAM_NULL;
    int32_t integer = 0;                       // bit and integer
    int fields[6] = {0, 0, 0, 0, 0, 0};        // year month day hour minute second
    std::string bytes;
};

// The SQL type classes a fetched column converts by.
enum OdbcColumnClass {
    ODBC_COL_INTEGER, ODBC_COL_DECIMAL, ODBC_COL_DATE, ODBC_COL_TIME, ODBC_COL_BIT,
    ODBC_COL_BINARY, ODBC_COL_TEXT
};

struct OdbcCell {
    bool null = true;
    std::string data;  // the driver's character text, or the bytes of a binary column
};

// A connection by data source name, or by connection string (no prompting).
// Answers the connection id, or 0: `no_handle` says whether no handle could
// be made (else the connect failed and `error` says why).
int odbc_connect(const std::string* dsn, const std::string& user, const std::string& password,
                 const std::string* connection_string, bool* no_handle, std::string* error);
// Rolls back open work, frees every statement of the connection, disconnects.
void odbc_disconnect(int connection);
bool odbc_get_autocommit(int connection, bool* on, std::string* error);
bool odbc_set_autocommit(int connection, bool on, std::string* error);
bool odbc_set_read_only(int connection, bool read_only, std::string* error);
bool odbc_end_transaction(int connection, bool commit, std::string* error);

// A statement on the connection (dynamic cursor asked for); 0 on failure.
int odbc_new_statement(int connection, std::string* error);
void odbc_free_statement(int statement);
bool odbc_statement_exists(int statement);

// Closes the open cursor and runs the SQL with the parameters bound in order
// (as many as there are markers and values).
bool odbc_execute(int statement, const std::string& sql, const std::vector<OdbcParam>& params,
                  std::string* error);
// The catalogs; a null pointer is a name not given.
bool odbc_tables(int statement, const std::string* table, const std::string* schema,
                 const std::string* type, std::string* error);
bool odbc_columns(int statement, const std::string* table, const std::string* column,
                  const std::string* schema, std::string* error);

// The result's column classes (empty when the statement has no result).
bool odbc_describe(int statement, std::vector<OdbcColumnClass>* columns, std::string* error);
// Fetches up to `count` rows (-1: all) of `width` cells each, every value read
// whole, appended to `cells`. Answers false after a fetch error (the rows
// read before it stay in `cells`).
bool odbc_fetch(int statement, const std::vector<OdbcColumnClass>& columns, int64_t count,
                std::vector<OdbcCell>* cells, std::string* error);

// Connections open now (for the tests: the environment is freed at 0).
int odbc_connection_count();
bool odbc_environment_exists();
