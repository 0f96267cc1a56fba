// Diagnostics: console printing for native code, the % formatter and fatal
// internal errors. Fatal errors print on standard error (our stand-in for the
// message box) and end the process with exit code 100; nothing is unwound.
#include "diag.h"
#include "memory.h"
#include "mold.h"
#include "symbols.h"
#include "host/os_process.h"

#include <cstring>


// Turns values, numbers and text into characters and sends them through two replaceable hooks, one
// that writes and one that flushes. The formatter fills a caller's bounded buffer. The formatted
// print functions pass one shared static buffer to it, so init_print_buffers must run before them.
// Fatal errors format into a stack buffer instead and bypass the write hook, so they work even
// before that set-up.
static void write_stdout(const char* bytes, size_t length) { host_write_stdout(bytes, length); }
OutputHook console_output = write_stdout;
static void flush_stdout() { host_flush_stdout(); }
FlushHook console_flush = flush_stdout;
void flush_console_output() { console_flush(); }

// Null until init_print_buffers runs; print_formatted_va tests this and ends the process with
// fatal error 411 rather than format into nothing.
static char* print_buffer = nullptr;
static constexpr size_t PRINT_BUFFER_SIZE = 1000;

void init_print_buffers() {
    static char buffer[PRINT_BUFFER_SIZE];
    print_buffer = buffer;
}

size_t c_string_length(const char* text) { return std::strlen(text); }

// The run must finish with an end cell, since nothing else stops the loop. The end cell is not
// counted, so an empty run gives 0.
uint32_t count_cells(const Value* first) {
    uint32_t n = 0;
    while (!is_end(first + n)) n++;
    return n;
}

void print_bytes(const char* text, size_t length) { console_output(text, length); }
void print_text(const char* text) {
    if (!text) text = "!!!NULL!!!";
    console_output(text, std::strlen(text));
}
void print_newline() { console_output("\n", 1); }
void print_line(const char* text) { print_text(text); print_newline(); }
// Indents beyond 78 columns print as 78; zero or negative prints nothing.
void print_indent(int n) {
    static const char spaces[] = "                                                                              ";
    if (n > 78) n = 78;
    if (n > 0) console_output(spaces, (size_t)n);
}
void print_word_name(const Value* word) {
    uint32_t sym = val_word_sym(word);
    console_output(symbol_text(sym), symbol_length(sym));
}

// Reads an optional sign and then digits, and returns the first position not consumed. With no
// digits the result is 0 and only the sign is skipped.
const char* scan_decimal_int(const char* text, int32_t* out) {
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t n = 0;
    while (*text >= '0' && *text <= '9') {
        n = n * 10 + (*text++ - '0');
        // The cap stops a long digit run from overflowing n while the loop still consumes every
        // digit. It equals the magnitude of the lowest int32, so "-2147483648" converts exactly.
        if (n > 0x80000000ll) n = 0x80000000ll;
    }
    *out = (int32_t)(negative ? -n : n);
    return text;
}

// Writes the magnitude only; a caller that wants a minus sign writes it first, as format_int does.
// Value 7 with width 3 gives "007". The buffer needs up to 11 bytes, and the returned pointer is
// at the terminating zero, so calls can be chained.
char* format_int_padded(char* buffer, int32_t value, int width) {
    if (width > 10) width = 10;
    // Unsigned negation, because negating the lowest int32 as a signed number would overflow.
    uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    char digits[12];
    int n = 0;
    // Digits come out lowest first and are reversed below; the do loop makes 0 yield one digit.
    do { digits[n++] = (char)('0' + magnitude % 10); magnitude /= 10; } while (magnitude);
    while (n < width) digits[n++] = '0';
    while (n) *buffer++ = digits[--n];
    *buffer = 0;
    return buffer;
}

char* format_int(char* buffer, int32_t value) {
    if (value < 0) *buffer++ = '-';
    return format_int_padded(buffer, value, 1);
}

char* format_hex_padded(char* buffer, uint32_t value, int width) {
    static const char hex[] = "0123456789ABCDEF";
    if (width > 8) width = 8;
    char digits[8];
    int n = 0;
    do { digits[n++] = hex[value & 15]; value >>= 4; } while (value);
    while (n < width) digits[n++] = '0';
    while (n) *buffer++ = digits[--n];
    *buffer = 0;
    return buffer;
}

char* format_hex_issue(char* buffer, uint32_t value) {
    *buffer++ = '#';
    return format_hex_padded(buffer, value, 1);
}

// Copies text while room remains; `end` is the last usable position.
static char* copy_limited(char* out, char* end, const char* text, size_t length) {
    while (length-- && out < end) *out++ = *text++;
    return out;
}

// Output is cut at size - 1 characters and always terminated, except that size 0 writes nothing at
// all. Returns the position of the terminator.
char* format_text_va(char* buffer, size_t size, const char* format, va_list args) {
    if (size == 0) return buffer;
    char* out = buffer;
    char* end = buffer + size - 1;
    char scratch[24];
    while (*format && out < end) {
        if (*format != '%') { *out++ = *format++; continue; }
        format++;
        int width = 0;
        while (*format >= '0' && *format <= '9') width = width * 10 + (*format++ - '0');
        if (width == 0) width = 1;
        char directive = *format;
        if (!directive) break;
        format++;
        // Setting bit 0x20 folds capital directives to small ones. '%' already has that bit, so
        // "%%" reaches the default case, which prints the character and takes no argument.
        switch (directive | 0x20) {
        case 'c': *out++ = (char)va_arg(args, int); break;
        case 'd': {
            int32_t n = va_arg(args, int32_t);
            char* p = scratch;
            if (n < 0) *p++ = '-';
            p = format_int_padded(p, n, width);
            out = copy_limited(out, end, scratch, (size_t)(p - scratch));
            break;
        }
        case 'r': case 'v': {
            // Molds only as much as fits, so a huge value costs no more than the room.
            const Value* v = va_arg(args, const Value*);
            // The + 1 hands over the terminator's byte, which end holds back.
            out += mold_into_buffer(v, (directive | 0x20) == 'v', out, (size_t)(end - out) + 1);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            // Catches null and tiny integers passed as text before strlen would read through them.
            if (reinterpret_cast<uintptr_t>(text) < 100) text = "#[BAD-PTR]";
            out = copy_limited(out, end, text, std::strlen(text));
            break;
        }
        case 'x': {
            char* p = format_hex_issue(scratch, va_arg(args, uint32_t));
            out = copy_limited(out, end, scratch, (size_t)(p - scratch));
            break;
        }
        default: *out++ = directive; break;
        }
    }
    *out = 0;
    return out;
}

char* format_text(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* end = format_text_va(buffer, size, format, args);
    va_end(args);
    return end;
}

// Text beyond 999 characters is cut, but the newline is sent separately and so survives the cut.
static void print_formatted_va(const char* format, va_list args, bool newline) {
    if (!print_buffer) fatal_error(411);
    char* end = format_text_va(print_buffer, PRINT_BUFFER_SIZE, format, args);
    print_bytes(print_buffer, (size_t)(end - print_buffer));
    if (newline) print_newline();
}

void print_formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_formatted_va(format, args, false);
    va_end(args);
}

void print_formatted_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_formatted_va(format, args, true);
    va_end(args);
}

// Indexed by the fatal error number; entry 0 is the prefix of every message. Arguments given to
// fatal_error must match the directives here, and a new entry also needs the limit of 8 there
// raised.
static const char* const fatal_texts[] = {
    "ZAVIL Internal Error: ",
    "Boot error: %d",
    "Stack overflow",
    "Not enough memory (wanted %d)",
    "Invalid error catagory: %d",
    "Invalid error index: %d",
    "Corrupt datatype: %d at %d",
    "Recycling freed memory",
    "Invalid series width %d was %d (type %d)",
};

void fatal_error(int number, ...) {
    char message[512];
    char* p = format_text(message, sizeof message, "%s", fatal_texts[0]);
    // Keeps prefix and detail within 254 characters, so the closing text always fits in the 512
    // bytes.
    size_t room = 255 - (size_t)(p - message);
    if (number >= 400 || number < 0 || number > 8) {
        p = format_text(p, room, "#%d", number);
    } else {
        va_list args;
        va_start(args, number);
        p = format_text_va(p, room, fatal_texts[number], args);
        va_end(args);
    }
    format_text(p, sizeof message - (size_t)(p - message),
                "\n\nProgram terminated abnormally.\nThis should never happen.\n"
                "Please report the problem with the steps that led to it to the ZAVIL developers.\n");
    // Pending console output goes out first, so it is not lost when the process ends at once.
    flush_console_output();
    host_write_stderr(message, std::strlen(message));
    host_exit_at_once(100);
}

// Prints ten rows of 16 bytes, starting 64 bytes before the cell, so the cell begins on the fifth
// row. A row takes 78 characters: 9 for the address, 52 for hex, 16 for text and the newline,
// within the 80 allotted.
void dump_memory_near_value(const Value* cell) {
    char text[10 * 80 + 1];
    char* out = text;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(cell) - 64;
    for (int line = 0; line < 10; ++line, p += 16) {
        out = format_hex_padded(out, (uint32_t)reinterpret_cast<uintptr_t>(p), 8);
        *out++ = ' ';
        for (int i = 0; i < 16; ++i) {
            out = format_hex_padded(out, p[i], 2);
            *out++ = ' ';
            if (i % 4 == 3) *out++ = ' ';
        }
        for (int i = 0; i < 16; ++i) *out++ = (p[i] < 32 || p[i] > 126) ? '.' : (char)p[i];
        *out++ = '\n';
    }
    *out = 0;
    print_text(text);
}

// The dump must come first because fatal_error does not return.
void fatal_bad_value(const Value* cell, int location) {
    dump_memory_near_value(cell);
    fatal_error(6, (int)val_type(cell), location);
}
