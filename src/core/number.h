// Shared number helpers: the tolerant equality that every comparison of
// decimals and money amounts uses, the finiteness check of decimal results,
// and the currency code of money values (0 to 3 letters, NUL-ended, in word 3).
#pragma once

#include "core/value.h"

// True when a and b lie within a few units in the last place of each other.
bool decimal_nearly_equal(double a, double b);

// Raises 401 overflow when x is infinite or not a number.
void check_decimal_finite(double x);

// The currency word of at most 3 characters (a longer text is cut to 3).
uint32_t pack_currency_code(const char* text, uint32_t length);
// Writes the code of a money value, NUL-ended, and answers its length (0-3).
uint32_t currency_code_text(const Value* money, char out[4]);
