// The parse dialect: split mode (a text into a block of fields) and the rule
// interpreter over string-type input (byte by byte) and block-type input
// (value by value). Positions are indexes into the input series; a rule that
// fails answers -1, never an error.
#pragma once

#include "memory.h"

constexpr int PARSE_ALL = 1;   // white space is data
constexpr int PARSE_CASE = 2;  // case-sensitive comparison

// Answers the end position of the rules over the input from its index, or -1.
// The input's type chooses the string or the block interpreter. A paren in
// the rules that answers a signal (break, return, exit, throw) ends the
// parse: the C++ exception `ParseSignal` carries it to the caller.
int64_t parse_series(const Value* input, const Value* rules, int flags, int depth);
int64_t parse_string_rules(const Value* input, uint32_t position, const Value* rules, int flags, int depth,
                           bool* break_flag);
int64_t parse_block_rules(const Value* input, uint32_t position, const Value* rules, int flags, int depth,
                          bool* break_flag);

// Splits the text from `position` at the delimiter string's characters (or
// at `,` and `;` for none) into a new block of strings.
Series* parse_split(const Value* input, uint32_t position, const Value* delimiters, int flags);

struct ParseSignal {
    Value signal;  // an error! of code 0-2
};
