// The ODBC layer against the SQLite driver: the shared environment's life,
// ids that name nothing, values read whole across the read buffer's size,
// and the password hidden in connection strings.
#include "host/odbc.h"
#include "ports/odbc_port.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// The tests reach the ODBC layer through plain integer ids: connect opens a database in a fresh
// directory and returns the connection's id, and a statement made from that id is then executed,
// described and fetched. Tests that need the driver look for its file first and skip when it
// cannot be read. The environment is shared by the whole process, so a test disconnects what it
// opened before the next one counts connections.
const char* const sqlite_driver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

struct TemporaryDatabase {
    std::string dir, connection;
    TemporaryDatabase() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/zavil-odbc-XXXXXX";
        dir = mkdtemp(pattern);
        connection = std::string("DRIVER=") + sqlite_driver + ";DATABASE=" + dir + "/test.db";
    }
    ~TemporaryDatabase() {
        std::string command = "rm -rf '" + dir + "'";
        // ADD_FAILURE is used because the ASSERT macros return from the function, which a
        // destructor does not allow.
        if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
    }
};

int connect(const TemporaryDatabase& db) {
    // Starts as true so that the check below proves the call wrote to it.
    bool no_handle = true;
    std::string error;
    int id = odbc_connect(nullptr, "", "", &db.connection, &no_handle, &error);
    EXPECT_FALSE(no_handle);
    EXPECT_NE(id, 0) << error;
    return id;
}

}  // namespace

TEST(Odbc, EnvironmentLivesWhileAConnectionIsOpen) {
    if (access(sqlite_driver, R_OK) != 0) GTEST_SKIP() << "no SQLite ODBC driver";
    TemporaryDatabase db;
    EXPECT_FALSE(odbc_environment_exists());
    // Both connections share one environment, so closing the first must leave it standing for the
    // second.
    int a = connect(db), b = connect(db);
    EXPECT_EQ(odbc_connection_count(), 2);
    odbc_disconnect(a);
    EXPECT_TRUE(odbc_environment_exists());
    odbc_disconnect(b);
    EXPECT_EQ(odbc_connection_count(), 0);
    EXPECT_FALSE(odbc_environment_exists());
    // A failed connect leaves nothing behind.
    std::string error, bad = "DRIVER=/nonexistent/driver.so";
    bool no_handle = false;
    EXPECT_EQ(odbc_connect(nullptr, "", "", &bad, &no_handle, &error), 0);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(odbc_environment_exists());
}

TEST(Odbc, IdsThatNameNothingFailWithoutACrash) {
    if (access(sqlite_driver, R_OK) != 0) GTEST_SKIP() << "no SQLite ODBC driver";
    TemporaryDatabase db;
    int connection = connect(db);
    std::string error;
    int statement = odbc_new_statement(connection, &error);
    ASSERT_NE(statement, 0) << error;
    // Zero, a negative number, an id not given out, and a live id of the wrong kind.
    for (int id : {0, -1, 999999, connection}) {
        EXPECT_FALSE(odbc_execute(id, "select 1", {}, &error)) << id;
        EXPECT_FALSE(error.empty());
        odbc_free_statement(id);
    }
    EXPECT_EQ(odbc_new_statement(statement, &error), 0);  // a statement is no connection
    EXPECT_FALSE(odbc_end_transaction(statement, true, &error));
    // Disconnecting by a statement's id has to be ignored, which the next check shows.
    odbc_disconnect(statement);
    EXPECT_TRUE(odbc_statement_exists(statement));
    odbc_disconnect(connection);
    EXPECT_FALSE(odbc_statement_exists(statement));  // freed with its connection
}

TEST(Odbc, ValuesAreReadWholeAndParametersBound) {
    if (access(sqlite_driver, R_OK) != 0) GTEST_SKIP() << "no SQLite ODBC driver";
    TemporaryDatabase db;
    int connection = connect(db);
    std::string error;
    int st = odbc_new_statement(connection, &error);
    // SQLite does not enforce varchar(3), so s later holds up to 100000 characters and the
    // declared width cannot be used to size the read.
    ASSERT_TRUE(odbc_execute(st, "create table t (n integer, b blob, s varchar(3))", {}, &error)) << error;
    // Lengths next to 8192 and 16384 show an off-by-one where pieces of a value are joined; 0 is
    // the empty value.
    for (size_t size : {0, 1, 8191, 8192, 8193, 16383, 16384, 100000}) {
        OdbcParam n, b, s;
        n.kind = ODBC_PARAM_INTEGER;
        // The size doubles as the row's key, so each select finds just the row inserted in its own
        // round.
        n.integer = (int32_t)size;
        b.kind = ODBC_PARAM_BINARY;
        s.kind = ODBC_PARAM_TEXT;
        for (size_t i = 0; i < size; ++i) {
            b.bytes += (char)(i % 256);  // zero bytes included
            s.bytes += (char)('a' + i % 26);
        }
        ASSERT_TRUE(odbc_execute(st, "insert into t values (?, ?, ?)", {n, b, s}, &error)) << error;
        ASSERT_TRUE(odbc_execute(st, "select b, s from t where n = ?", {n}, &error)) << error;
        std::vector<OdbcColumnClass> columns;
        ASSERT_TRUE(odbc_describe(st, &columns, &error)) << error;
        ASSERT_EQ(columns.size(), 2u);
        EXPECT_EQ(columns[0], ODBC_COL_BINARY);
        std::vector<OdbcCell> cells;
        ASSERT_TRUE(odbc_fetch(st, columns, -1, &cells, &error)) << error;
        ASSERT_EQ(cells.size(), 2u) << size;
        EXPECT_EQ(cells[0].data, b.bytes) << size;
        EXPECT_EQ(cells[1].data, s.bytes) << size;
    }
    odbc_disconnect(connection);
}

TEST(Odbc, ConnectionStringsHideThePassword) {
    // The key matches in either case and with spaces around it. In {se;c}}r=t} the semicolon is
    // part of the value and }} is an escaped brace, so the value ends at the last brace; an
    // unclosed brace runs to the end of the string.
    const struct { const char* in; const char* out; } cases[] = {
        {"DSN=x;UID=me;PWD=secret", "DSN=x;UID=me;PWD=****"},
        {"pwd=secret;DSN=x", "pwd=****;DSN=x"},
        {"Password = secret", "Password =****"},
        {"DSN=x; PWD={se;c}}r=t};UID=me", "DSN=x; PWD=****;UID=me"},
        {"PWD={unclosed;UID=me", "PWD=****"},
        {"DRIVER={SQLite3};DATABASE=a.db", "DRIVER={SQLite3};DATABASE=a.db"},
        {"PWD=", "PWD=****"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(connection_string_without_password(c.in), c.out) << c.in;
}
