// The odbc device (registered by the ODBC component's init).
#pragma once

#include <string>

// A connection string's key=value pairs with the value of PWD or PASSWORD
// (any case) replaced by ****: what the security prompt shows and what the
// port keeps once connected.
std::string connection_string_without_password(const std::string& text);
