// The scanner: source text to a block of values in one pass, and the literal
// builders that every text-to-value conversion of the program uses. It also
// owns the character class table and the two case maps, the one source of
// case folding for the whole interpreter.
// Text is bytes (no multi-byte encoding). A scan stops at the first NUL byte or
// at the given length, whichever comes first, and never reads past either.
// Words come out interned and unbound; binding is the caller's business.
#pragma once

#include "symbols.h"

// ---- the character class table ---------------------------------------------------
// Each entry: class in the top three bits, value in the low five.

enum CharClass : uint8_t { CLASS_DELIMIT = 0, CLASS_SPECIAL = 1, CLASS_WORD = 2, CLASS_NUMBER = 3 };

// Values of the delimiter class.
enum DelimitValue : uint8_t {
    DELIMIT_SPACE = 0, DELIMIT_END, DELIMIT_LF, DELIMIT_CR,
    DELIMIT_PAREN_OPEN, DELIMIT_PAREN_CLOSE, DELIMIT_BLOCK_OPEN, DELIMIT_BLOCK_CLOSE,
    DELIMIT_BRACE_OPEN, DELIMIT_BRACE_CLOSE, DELIMIT_QUOTE, DELIMIT_SLASH, DELIMIT_SEMICOLON
};

// Values of the special class; prescan flags are 1 << value.
enum SpecialValue : uint8_t {
    SPECIAL_AT = 0, SPECIAL_PERCENT, SPECIAL_BACKSLASH, SPECIAL_COLON, SPECIAL_APOSTROPHE,
    SPECIAL_LESS, SPECIAL_GREATER, SPECIAL_PLUS, SPECIAL_MINUS,
    SPECIAL_DOT = 10, SPECIAL_COMMA, SPECIAL_HASH, SPECIAL_DOLLAR
};

extern const uint8_t char_class_table[256];

inline uint8_t char_class(uint8_t c) { return char_class_table[c] >> 5; }
inline uint8_t char_class_value(uint8_t c) { return char_class_table[c] & 0x1F; }
inline bool is_delimiter_char(uint8_t c) { return char_class(c) == CLASS_DELIMIT; }
// Space, tab, the other control characters, DEL and 0xA0 (not LF, CR or NUL).
inline bool is_white_space_char(uint8_t c) { return char_class_table[c] == 0; }
inline bool is_digit_char(uint8_t c) { return char_class(c) == CLASS_NUMBER; }
inline bool is_hex_digit_char(uint8_t c) {
    return char_class(c) == CLASS_NUMBER || (char_class(c) == CLASS_WORD && char_class_value(c) >= 10);
}

// ---- case maps ---------------------------------------------------------------------
// Identity except A-Z/a-z, the Latin-1 letters 0xC0-0xDE/0xE0-0xFE (not 0xD7,
// 0xF7) and the pairs 0x8A/0x9A, 0x8D/0x9D, 0x8E/0x9E, 0x9F/0xFF. The lower-case
// map is the symbol table's word case map itself.

extern const uint8_t upper_case_map[256];
inline const uint8_t (&lower_case_map)[256] = word_case_map;

// Base-64 digit values; the two markers below for the other characters.
constexpr uint8_t BASE64_SKIP = 0x80;
constexpr uint8_t BASE64_INVALID = 0xFF;
extern const uint8_t base64_decode_map[128];

// ---- text comparison shared by the interpreter ---------------------------------------

// Difference of the first differing case-folded bytes (0 when equal); the
// texts are zero-terminated.
int compare_nocase(const uint8_t* a, const uint8_t* b);
int compare_nocase_n(const uint8_t* a, const uint8_t* b, uint32_t n);
inline int compare_nocase(const char* a, const char* b) {
    return compare_nocase(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b));
}
inline int compare_nocase_n(const char* a, const char* b, uint32_t n) {
    return compare_nocase_n(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b), n);
}
// The position in text just after a case-insensitive match of prefix, else null.
const uint8_t* match_prefix_nocase(const uint8_t* text, const char* prefix);
// The first n characters of text equal those of name, and name is that long.
bool match_month_name(const char* name, const uint8_t* text, uint32_t n);
// Hexadecimal digits up to the first other character: null when fewer than
// min or more than max digits, or max > 8; else the position after them.
// Reads at most max + 1 characters.
const uint8_t* scan_hex_digits(const uint8_t* text, uint32_t* out, int min, int max);
// The next character of a URL-style text, advancing the cursor: %xx gives that
// byte. A malformed escape or %00 gives 0, which callers take as invalid.
// Reads nothing at or past end.
uint32_t decode_url_char(const uint8_t** cursor, const uint8_t* end);

// ---- tokens ----------------------------------------------------------------------------

enum TokenType {
    TOKEN_END = 0, TOKEN_LINE, TOKEN_BLOCK_END, TOKEN_PAREN_END, TOKEN_WORD, TOKEN_SET,
    TOKEN_GET, TOKEN_LIT, TOKEN_NONE, TOKEN_LOGIC, TOKEN_INTEGER, TOKEN_DECIMAL,
    TOKEN_MONEY, TOKEN_TIME, TOKEN_DATE, TOKEN_CHAR, TOKEN_BLOCK, TOKEN_PAREN,
    TOKEN_STRING, TOKEN_BINARY, TOKEN_PAIR, TOKEN_TUPLE, TOKEN_FILE, TOKEN_EMAIL,
    TOKEN_URL, TOKEN_ISSUE, TOKEN_TAG, TOKEN_PATH, TOKEN_REFINE, TOKEN_CONSTRUCT,
    TOKEN_TYPE_COUNT
};
// The names syntax errors show: "end-of-script", "line", ... "construct".
extern const char* const token_type_names[TOKEN_TYPE_COUNT];

constexpr int SCAN_NORMAL = 0;
constexpr int SCAN_ONE_VALUE = -1;  // stop after the first value (load/next)

// One scan; lives on the caller's stack.
struct ScanState {
    const uint8_t* begin;       // token start
    const uint8_t* end;         // token end: the cursor
    const uint8_t* limit;       // end of the text (first NUL or the length given)
    int mode;                   // SCAN_ONE_VALUE, or SCAN_NORMAL
    uint32_t line;              // from 1
    const uint8_t* line_start;  // start of the current line
    uint32_t depth;             // nesting of blocks being built
};

// A state at line 1 in normal mode over text[0..length), cut at the first NUL.
// Every state starts here; a caller may then move its start, line and mode.
void init_scan_state(ScanState* state, const uint8_t* text, uint32_t length);

// Classifies the token at the state's start (after white space); moves the
// token start and end. Invalid tokens are answered negated.
int classify_token(ScanState* state);

// ---- scanning --------------------------------------------------------------------------

// The shared scan stack and the scan-result cell; made once at start-up
// (a scan makes them itself if start-up has not).
void init_scan_stack();
Value* scan_result_cell();

// The whole text into a block! in the scan-result cell (callers copy it before
// the next scan). Raises syntax errors 200 and 201 (and 401, 902).
Value* scan_source(const uint8_t* text, uint32_t length);
inline Value* scan_source(const char* text, uint32_t length) {
    return scan_source(reinterpret_cast<const uint8_t*>(text), length);
}
// For a state the caller prepared (after a header, one-value mode, or a body
// that ends at closing ']'); the block goes to the scan-result cell.
Value* scan_top_level(ScanState* state, int closing);
// The values up to the closing character (0, ']', ')' or '/') in a new block.
Series* scan_block(ScanState* state, int closing);

// Builds the value of a construction `#[type! ...]` from its block (bound to
// the global context); false when the construct is invalid. The loader
// supplies it; until it links every construct is invalid.
bool make_construct_value(Value* out, const Value* block);

[[noreturn]] void raise_syntax_error(int code, ScanState* state, int token_type,
                                     const uint8_t* text, uint32_t length);

// ---- literal builders -----------------------------------------------------------------
// Each reads text[0..length) into out and answers the position after what it
// read, or null when the text is not such a literal. Only scan_date (and
// scan_time, which stops where the time ends) may stop short of the length;
// the others read it all. None reads past the length.

const uint8_t* scan_integer(const uint8_t* text, uint32_t length, Value* out);  // may give a decimal!
const uint8_t* scan_decimal(const uint8_t* text, uint32_t length, Value* out);  // 401 when infinite
const uint8_t* scan_money(const uint8_t* text, uint32_t length, Value* out);    // 401 when infinite
const uint8_t* scan_time(const uint8_t* text, uint32_t length, Value* out);
const uint8_t* scan_date(const uint8_t* text, uint32_t length, Value* out);
const uint8_t* scan_char_token(const uint8_t* text, uint32_t length, Value* out);
const uint8_t* scan_string_token(const uint8_t* text, uint32_t length, Value* out);
const uint8_t* scan_binary_token(const uint8_t* text, uint32_t length, Value* out);
const uint8_t* scan_pair_token(const uint8_t* text, uint32_t length, Value* out);
const uint8_t* scan_tuple_token(const uint8_t* text, uint32_t length, Value* out);
const uint8_t* scan_file_token(const uint8_t* text, uint32_t length, Value* out);
const uint8_t* scan_email_token(const uint8_t* text, uint32_t length, Value* out);
const uint8_t* scan_url_token(const uint8_t* text, uint32_t length, Value* out);
// A copy of the span as a new string of the string datatype given.
void make_text_value(const uint8_t* text, uint32_t length, Value* out, uint8_t type);

// The string scanner, at the opening '"' or '{'. Answers the position after
// the closing character, or null. With `out` (room for the span's length + 1)
// the decoded text is written there, zero-terminated, and its length to
// *out_length. With a state, line breaks inside are counted (and the count put
// back on failure).
const uint8_t* scan_string_literal(const uint8_t* text, const uint8_t* limit, uint8_t* out,
                                   uint32_t* out_length, ScanState* state);

// Decodes base-2, 16 or 64 digits from text, stopping at `stop` (a character,
// or -1 for none) or after count characters, into a new binary series in *out.
// Where it stopped goes to *stopped_at when given. False on invalid digits or
// another base.
bool decode_binary_base(const uint8_t* text, uint32_t count, int base, int stop, Series** out,
                        const uint8_t** stopped_at = nullptr);
