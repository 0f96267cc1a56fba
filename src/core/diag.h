// Diagnostics: console printing for native code, the formatter with its %
// directives, and fatal internal errors (message on standard error, exit 100).
#pragma once

#include "value.h"
#include <cstdarg>
#include <cstddef>

size_t c_string_length(const char* text);
uint32_t count_cells(const Value* first);

void print_text(const char* text);
void print_bytes(const char* text, size_t length);
void print_newline();
void print_line(const char* text);
void print_indent(int n);
void print_word_name(const Value* word);

char* format_text(char* buffer, size_t size, const char* format, ...);
char* format_text_va(char* buffer, size_t size, const char* format, va_list args);
void print_formatted(const char* format, ...);
void print_formatted_line(const char* format, ...);

const char* scan_decimal_int(const char* text, int32_t* out);
char* format_int_padded(char* buffer, int32_t value, int width);
char* format_int(char* buffer, int32_t value);
char* format_hex_padded(char* buffer, uint32_t value, int width);
char* format_hex_issue(char* buffer, uint32_t value);

// Arguments of fatal errors are integers (%d, %x).
[[noreturn]] void fatal_error(int number, ...);
[[noreturn]] void fatal_bad_value(const Value* cell, int location);
void dump_memory_near_value(const Value* cell);
void init_print_buffers();

// The console output hook: everything printed goes through it (the terminal
// layer replaces it); the default writes to standard output.
using OutputHook = void (*)(const char* bytes, size_t length);
extern OutputHook console_output;
// Pushes out what the console holds; the console replaces it too. Never raises.
using FlushHook = void (*)();
extern FlushHook console_flush;
void flush_console_output();
