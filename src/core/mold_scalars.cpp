// Mold and form of the values that live in the cell itself: unset, datatype,
// none, logic, numbers, money, time, date, char, pair, tuple and event.
// Number texts use the C library's 15-digit general conversion (through
// to_chars, so the locale's decimal point never leaks in).
#include "mold_internal.h"
#include "error.h"
#include "number.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

// ---- unset, datatype, none, logic, event ------------------------------------------------

void mold_unset(const Value*, MoldOptions* o) { mold_append_text(o, o->all ? "#[unset!]" : "unset"); }

static void write_datatype_name(const Value* v, MoldOptions* o) {
    uint8_t t = val_datatype(v);
    if (t < T_TYPE_COUNT) mold_write_type_name(o, t);
    else mold_append_char(o, '?');
}

void mold_datatype(const Value* v, MoldOptions* o) {
    if (o->all) mold_append_text(o, "#[datatype! ");
    write_datatype_name(v, o);
    mold_append_char(o, '!');
    if (o->all) mold_append_char(o, ']');
}

void form_datatype(const Value* v, MoldOptions* o) { write_datatype_name(v, o); }

void mold_none(const Value*, MoldOptions* o) { mold_append_text(o, o->all ? "#[none]" : "none"); }
void form_none(const Value*, MoldOptions* o) { mold_append_text(o, "none"); }

void mold_logic(const Value* v, MoldOptions* o) {
    if (o->all) mold_append_text(o, val_logic(v) ? "#[true]" : "#[false]");
    else mold_append_text(o, val_logic(v) ? "true" : "false");
}
void form_logic(const Value* v, MoldOptions* o) { mold_append_text(o, val_logic(v) ? "true" : "false"); }

void mold_event(const Value*, MoldOptions*) {}

// ---- numbers ------------------------------------------------------------------------------

void mold_integer(const Value* v, MoldOptions* o) {
    char buffer[16];
    int n = std::snprintf(buffer, sizeof buffer, "%d", (int)val_int(v));
    mold_append(o, buffer, (size_t)n);
}

// %g-style text with `precision` significant digits; answers its length.
static uint32_t general_digits(double d, int precision, char* out, size_t room) {
    auto r = std::to_chars(out, out + room, d, std::chars_format::general, precision);
    return (uint32_t)(r.ptr - out);
}

// 15 significant digits; 0 (also for -0.0 and NaN) gets its ".0", an exponent
// is written "E", its sign kept and its leading zeros dropped (1E+20, 1.5E-7).
static uint32_t decimal_text(double d, char* out) {
    if (std::isnan(d) || d == 0) {
        std::memcpy(out, "0.0", 4);
        return 3;
    }
    if (std::isinf(d)) raise_error_0(ERR_OVERFLOW);
    char raw[48];
    uint32_t n = general_digits(d, 15, raw, sizeof raw);
    char* p = out;
    bool point = false, exponent = false;
    for (uint32_t i = 0; i < n; ++i) {
        char c = raw[i];
        if (c == '.') {
            if (i + 1 < n && raw[i + 1] == 'e') continue;  // no point directly before the E
            point = true;
            *p++ = '.';
        } else if (c == 'e') {
            exponent = true;
            *p++ = 'E';
            ++i;
            if (i < n && (raw[i] == '+' || raw[i] == '-')) *p++ = raw[i++];
            while (i + 1 < n && raw[i] == '0') ++i;
            while (i < n) *p++ = raw[i++];
        } else {
            *p++ = c;
        }
    }
    if (!point && !exponent) {
        *p++ = '.';
        *p++ = '0';
    }
    *p = 0;
    return (uint32_t)(p - out);
}

void mold_decimal(const Value* v, MoldOptions* o) {
    char text[48];
    uint32_t n = decimal_text(val_decimal(v), text);
    mold_append(o, text, n);
}

// The amount with exactly two decimals: converted with 15 digits (1E15 and
// more overflow), then again with the integer digits plus two; amounts too
// small for that come out as 0.xx.
static uint32_t money_amount_text(double amount, char* out) {
    if (std::isnan(amount)) amount = 0;
    if (std::isinf(amount)) raise_error_0(ERR_OVERFLOW);
    char raw[48];
    uint32_t n = general_digits(amount, 15, raw, sizeof raw);
    raw[n] = 0;
    if (std::strstr(raw, "e+")) raise_error_0(ERR_OVERFLOW);
    int integer_digits = 0;
    while (integer_digits < (int)n && raw[integer_digits] >= '0' && raw[integer_digits] <= '9') integer_digits++;
    if (integer_digits == 1 && raw[0] == '0') integer_digits = 0;
    n = general_digits(amount, integer_digits + 2, raw, sizeof raw);
    raw[n] = 0;
    if (std::memchr(raw, 'e', n)) {
        int cents = (int)(amount * 100 + 0.1);
        return (uint32_t)std::snprintf(out, 8, "0.%02d", cents % 100);
    }
    char* point = static_cast<char*>(std::memchr(raw, '.', n));
    uint32_t whole = point ? (uint32_t)(point - raw) : n;
    std::memcpy(out, raw, whole);
    char* p = out + whole;
    *p++ = '.';
    for (uint32_t i = 0; i < 2; ++i) {
        uint32_t at = whole + 1 + i;
        *p++ = point && at < n ? raw[at] : '0';
    }
    *p = 0;
    return (uint32_t)(p - out);
}

void mold_money(const Value* v, MoldOptions* o) {
    double amount = val_decimal(v);
    char text[64];
    char* p = text;
    if (amount < 0) {
        *p++ = '-';
        amount = -amount;
    }
    char code[4];
    uint32_t code_length = currency_code_text(v, code);
    std::memcpy(p, code, code_length);
    p += code_length;
    *p++ = '$';
    p += money_amount_text(amount, p);
    mold_append(o, text, (size_t)(p - text));
}

// ---- time and date ------------------------------------------------------------------------

// h:mm, then :ss when seconds or nanoseconds are set, then .fraction without
// trailing zeros when nanoseconds are set.
static char* write_time_text(char* p, int64_t seconds, int64_t nanos) {
    if (seconds < 0 || nanos < 0) *p++ = '-';
    uint64_t s = (uint64_t)(seconds < 0 ? -seconds : seconds);
    uint64_t ns = (uint64_t)(nanos < 0 ? -nanos : nanos);
    p += std::snprintf(p, 32, "%llu:%02u", (unsigned long long)(s / 3600), (unsigned)(s / 60 % 60));
    if (s % 60 || ns) p += std::snprintf(p, 8, ":%02u", (unsigned)(s % 60));
    if (ns) {
        char digits[24];
        int n = std::snprintf(digits, sizeof digits, "%09llu", (unsigned long long)ns);
        while (n > 1 && digits[n - 1] == '0') n--;
        *p++ = '.';
        std::memcpy(p, digits, (size_t)n);
        p += n;
    }
    return p;
}

void mold_time(const Value* v, MoldOptions* o) {
    char text[64];
    char* end = write_time_text(text, val_time_secs(v), val_time_nanos(v));
    mold_append(o, text, (size_t)(end - text));
}

static const char* const month_abbreviations[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

// d-Mon-yyyy, /time when it has one, then the zone when it is not zero.
void mold_date(const Value* v, MoldOptions* o) {
    uint32_t packed = val_date_packed(v);
    uint32_t month = date_month(packed);
    const char* month_name = month >= 1 && month <= 12 ? month_abbreviations[month - 1] : "???";
    char text[96];
    char* p = text;
    p += std::snprintf(p, 40, "%u-%s-%04u", (unsigned)date_day(packed), month_name, (unsigned)date_year(packed));
    if (val_date_secs(v) != DATE_NO_TIME) {
        *p++ = '/';
        p = write_time_text(p, (int32_t)val_date_secs(v), val_date_nanos(v));
    }
    int32_t zone = date_zone(packed);
    if (zone != 0) {
        int32_t units = zone < 0 ? -zone : zone;
        p += std::snprintf(p, 16, "%c%d:%s", zone < 0 ? '-' : '+', (int)(units / 2), units % 2 ? "30" : "00");
    }
    mold_append(o, text, (size_t)(p - text));
}

// ---- char, pair, tuple -------------------------------------------------------------------------

void mold_char(const Value* v, MoldOptions* o) {
    uint8_t c = (uint8_t)val_char(v);
    char text[6] = {'#', '"'};
    char* p = text + 2;
    if (c < 128 && mold_escape_letter[c]) {
        *p++ = '^';
        *p++ = mold_escape_letter[c];
    } else {
        *p++ = (char)c;
    }
    *p++ = '"';
    mold_append(o, text, (size_t)(p - text));
}

void form_char(const Value* v, MoldOptions* o) { mold_append_char(o, (char)(uint8_t)val_char(v)); }

void mold_pair(const Value* v, MoldOptions* o) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "%dx%d", (int)val_pair_x(v), (int)val_pair_y(v));
    mold_append(o, text, (size_t)n);
}

// The parts joined by ".", padded with ".0" to three parts.
void mold_tuple(const Value* v, MoldOptions* o) {
    int length = val_tuple_len(v);
    if (length > MAX_TUPLE) length = MAX_TUPLE;
    const uint8_t* parts = val_tuple(v);
    char text[48];
    char* p = text;
    for (int i = 0; i < (length < 3 ? 3 : length); ++i) {
        if (i) *p++ = '.';
        p += std::snprintf(p, 4, "%u", i < length ? (unsigned)parts[i] : 0u);
    }
    mold_append(o, text, (size_t)(p - text));
}
