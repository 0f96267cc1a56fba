// The literal builders: one self-contained reader per datatype, used by the
// scanner and by every conversion from text (to integer!, to date! ...).
// Each reads only text[0..length); none keeps a pointer into the text.
#include "scan.h"
#include "datetime.h"
#include "error.h"
#include "host/os_time.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// Digit values grow no further once this large, so no count of digits can
// overflow; every limit checked against them is far smaller.
constexpr uint64_t DIGITS_SATURATE = 1000000000000000ull;

// Decimal digits from p; their value (saturated) and count.
const uint8_t* read_digits(const uint8_t* p, const uint8_t* end, uint64_t* value, uint32_t* count) {
    // The value stops growing at sixteen digits, but the count goes on. Callers can therefore
    // judge size from the value and written width from the count, as scan_date does to tell 24
    // from 024.
    uint64_t v = 0;
    uint32_t n = 0;
    for (; p < end && is_digit_char(*p); ++p, ++n)
        if (v < DIGITS_SATURATE) v = v * 10 + (*p - '0');
    *value = v;
    *count = n;
    return p;
}

// The character must already have passed a digit or hex digit test; for other classes the low five
// bits mean something else.
uint8_t digit_value(uint8_t c) { return char_class_value(c); }  // digits 0-9, hex letters 10-15

// The normalised number text (sign, digits, '.', digits, exponent) as a
// double. The texts are at most 64 characters, so an out-of-range result is
// an overflow exactly when the exponent is not negative.
double number_text_to_double(const char* text, size_t length) {
    // The sign is taken off here and put back at the end, because from_chars does not accept a
    // leading plus.
    bool negative = length && text[0] == '-';
    const char* p = text + ((length && (text[0] == '-' || text[0] == '+')) ? 1 : 0);
    const char* end = text + length;
    double d = 0;
    std::from_chars_result r = std::from_chars(p, end, d);
    // from_chars leaves d unchanged when the result is out of range, so the exponent's sign has to
    // tell the two cases apart: 1e400 raises the overflow error, 1e-400 becomes 0.
    if (r.ec == std::errc::result_out_of_range) {
        const char* e = static_cast<const char*>(std::memchr(p, 'e', (size_t)(end - p)));
        bool underflow = e && e + 1 < end && e[1] == '-';
        if (!underflow) raise_error_0(ERR_OVERFLOW);
        d = 0;
    }
    return negative ? -d : d;
}

// Digits with ' separators between them, appended to the buffer.
const uint8_t* copy_separated_digits(const uint8_t* p, const uint8_t* end, char* buffer, int* n, int* digits) {
    // Separators are dropped and not counted: 1'000 appends 1000 and adds 4 to digits. There is no
    // bound check on the buffer, so the caller must limit the length of the text first.
    for (; p < end && (is_digit_char(*p) || *p == '\''); ++p) {
        if (*p == '\'') continue;
        buffer[(*n)++] = (char)*p;
        ++*digits;
    }
    return p;
}

int current_year() {
    return read_local_clock().year;
}

// The year within 50 years before and 49 after the current one whose last two
// digits are given.
uint32_t window_year(uint32_t two_digits) {
    // In 2024 the base is 1974. Digits 24 give (24 - 74 + 200) % 100 = 50, so 2024; 74 gives 0, so
    // 1974; 73 gives 99, so 2073. Adding 200 keeps the left side of % positive, since a negative
    // remainder would fall outside the window.
    int base = current_year() - 50;
    int offset = ((int)two_digits - base % 100 + 200) % 100;
    return (uint32_t)(base + offset);
}

// The order matters: scan_date takes the index plus one as the month number.
const char* const month_names[12] = {
    "January", "February", "March", "April", "May", "June", "July",
    "August", "September", "October", "November", "December"
};

// A signed whole number that fits 32 bits; digits optional.
const uint8_t* read_signed(const uint8_t* p, const uint8_t* end, int32_t* out, uint32_t* count, bool* fits) {
    // The result is written even when the number does not fit, so callers must look at the fits
    // flag before using it. Negating as unsigned lets -2147483648 through without signed overflow.
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) { negative = *p == '-'; ++p; }
    uint64_t v;
    p = read_digits(p, end, &v, count);
    *fits = v <= (negative ? 2147483648ull : 2147483647ull);
    *out = (int32_t)(negative ? 0u - (uint32_t)v : (uint32_t)v);
    return p;
}

// The zone after a date's time: + or -, then h:mm (mm 00 or 30) or hhmm.
// Answers the position after it, or null; units of 30 minutes to *zone.
const uint8_t* read_zone(const uint8_t* p, const uint8_t* end, int* zone) {
    // The caller has already seen the + or - at p, so the first character is read without a bound
    // check.
    bool negative = *p == '-';
    ++p;
    uint64_t hours;
    uint32_t n;
    p = read_digits(p, end, &hours, &n);
    if (!n) return nullptr;
    int units;
    if (p < end && *p == ':') {
        uint64_t minutes;
        // The count is reused for the minutes, which need exactly two digits: +5:30 is accepted,
        // +5:3 is not.
        p = read_digits(p + 1, end, &minutes, &n);
        if (n != 2 || (minutes != 0 && minutes != 30)) return nullptr;
        // Seven bits hold the zone: at most 63 half hours either way.
        if (hours > 31) return nullptr;
        // +5:30 gives 5 * 2 + 1 = 11 half hours.
        units = (int)hours * 2 + (minutes == 30 ? 1 : 0);
        if (units > 63) return nullptr;
    } else {
        if (hours > 1200) return nullptr;
        // Without a colon the hours and minutes arrive as one number: +0530 is read as 530, which
        // gives 5 * 2 + 1 = 11, the same as +5:30.
        units = (int)(hours / 100) * 2 + (hours % 100 == 30 ? 1 : 0);
    }
    *zone = negative ? -units : units;
    return p;
}

// Plain ASCII only. The word class of the character table is wider, so it would not do for
// currency codes and month names.
bool is_ascii_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The named and numbered escapes ^(name) and ^(hex); at the text after '('.
bool decode_paren_escape(const uint8_t* p, const uint8_t* limit, uint8_t* ch, const uint8_t** after) {
    static const struct { const char* name; uint8_t code; } names[] = {
        {"line", 0x0A}, {"tab", 0x09}, {"page", 0x0C}, {"escape", 0x1B},
        {"esc", 0x1B}, {"back", 0x08}, {"del", 0x7F}, {"null", 0x00}
    };
    // Requiring more room than the name's length means the ')' test after it stays inside the
    // text. That ')' must follow directly, so the entry esc cannot match the start of escape.
    size_t room = (size_t)(limit - p);
    for (const auto& entry : names) {
        size_t n = std::strlen(entry.name);
        if (room > n && compare_nocase_n(p, reinterpret_cast<const uint8_t*>(entry.name), (uint32_t)n) == 0 &&
            p[n] == ')') {
            *ch = entry.code;
            *after = p + n + 1;
            return true;
        }
    }
    // At most four digits and the ')': a bounded copy keeps the reader in the text.
    uint8_t digits[6] = {0, 0, 0, 0, 0, 0};
    // Five characters hold four digits and the ')'. The sixth byte stays zero and ends the digits
    // even when the text runs out early.
    for (size_t i = 0; i < 5 && i < room; ++i) digits[i] = p[i];
    uint32_t value;
    const uint8_t* stop = scan_hex_digits(digits, &value, 1, 4);
    // Up to four digits are accepted but only the low byte is kept: ^(0141) gives 0x41. The output
    // is written only on success, which the string scanner relies on.
    if (!stop || *stop != ')') return false;
    *ch = (uint8_t)(value & 0xFF);
    *after = p + (stop - digits) + 1;
    return true;
}

// %xx-decoding copy of text[0..length) into a new string; null on a bad escape.
Series* decode_url_text(const uint8_t* text, uint32_t length) {
    // Decoding never lengthens the text, since three characters of %xx become one byte, so the
    // source length is enough room.
    Series* s = make_string(nullptr, length);
    uint8_t* out = ser_bytes(s);
    const uint8_t* p = text;
    const uint8_t* end = text + length;
    while (p < end) {
        uint32_t c = decode_url_char(&p, end);
        // A zero byte in the text itself also comes back as 0, so it refuses the whole text just
        // as a bad escape does.
        if (!c) { free_series(s); return nullptr; }
        *out++ = (uint8_t)c;
    }
    *out = 0;
    s->tail = (uint32_t)(out - ser_bytes(s));
    return s;
}

// The string scanner's decoding of a quoted text into a new string.
Series* decode_quoted_text(const uint8_t* text, uint32_t length) {
    Series* s = make_string(nullptr, length);
    uint32_t n = 0;
    const uint8_t* end = scan_string_literal(text, text + length, ser_bytes(s), &n, nullptr);
    // One test covers two failures: a null answer, and a string that closes before the span ends,
    // such as "a"b.
    if (end != text + length) { free_series(s); return nullptr; }
    s->tail = n;
    return s;
}

}  // namespace

// ---- small readers ---------------------------------------------------------------------

const uint8_t* scan_hex_digits(const uint8_t* text, uint32_t* out, int min, int max) {
    // Eight hex digits fill the 32 bits of the value; more would shift the first ones out.
    if (max > 8) return nullptr;
    uint32_t value = 0;
    int n = 0;
    // There is no end pointer, so the caller must make sure that a character other than a hex
    // digit, or max + 1 readable characters, lie ahead. The output is left alone on failure.
    while (is_hex_digit_char(text[n])) {
        if (n == max) return nullptr;
        value = value << 4 | digit_value(text[n]);
        ++n;
    }
    if (n < min) return nullptr;
    *out = value;
    return text + n;
}

uint32_t decode_url_char(const uint8_t** cursor, const uint8_t* end) {
    const uint8_t* p = *cursor;
    if (p >= end) return 0;
    if (*p != '%') { *cursor = p + 1; return *p; }
    // A malformed escape moves the cursor past the % only, while %00 moves it past all three
    // characters; both answer 0.
    if (end - p < 3 || !is_hex_digit_char(p[1]) || !is_hex_digit_char(p[2])) { *cursor = p + 1; return 0; }
    *cursor = p + 3;
    return (uint32_t)(digit_value(p[1]) << 4 | digit_value(p[2]));
}

// ---- the string scanner ------------------------------------------------------------------

const uint8_t* scan_string_literal(const uint8_t* text, const uint8_t* limit, uint8_t* out,
                                   uint32_t* out_length, ScanState* state) {
    if (text >= limit) return nullptr;
    // Only braced strings nest. In a quoted string depth stays 0 and braces are ordinary
    // characters.
    bool braced = *text == '{';
    uint8_t close = braced ? '}' : '"';
    uint32_t saved_line = state ? state->line : 0;
    const uint8_t* saved_line_start = state ? state->line_start : nullptr;
    // A null out makes this a pure search for the closing character, with the same rules as the
    // decoding pass, so both agree on where the string ends.
    uint8_t* o = out;
    int depth = 0;
    const uint8_t* p = text + 1;
    for (;;) {
        if (p >= limit) goto fail;
        uint8_t c = *p;
        // This test comes before the switch so that only the outermost closer ends the string: in
        // {a{b}c} the first } finds depth 1 and is kept as text.
        if (c == close && depth == 0) { ++p; break; }
        switch (c) {
        case 0:
            goto fail;
        case '{':
            if (braced) ++depth;
            ++p;
            break;
        case '}':
            if (braced && depth > 0) --depth;
            ++p;
            break;
        case '\r': case '\n':
            // A quoted string may not run over a line end; a braced one may, and CR, LF or CR LF
            // each become a single LF and count as one line.
            if (!braced) goto fail;
            p += (c == '\r' && p + 1 < limit && p[1] == '\n') ? 2 : 1;
            c = '\n';
            if (state) { state->line++; state->line_start = p; }
            break;
        case '^':
            // The escaped character is consumed here, so ^" does not close a quoted string, and ^{
            // or ^} does not change the nesting depth.
            if (++p >= limit) goto fail;
            c = *p;
            switch (c) {
            case 0: goto fail;
            case '!': c = 0x1E; ++p; break;
            case '-': c = '\t'; ++p; break;
            case '/': c = '\n'; ++p; break;
            case '^': ++p; break;
            case '~': c = 0x7F; ++p; break;
            case '(': {
                const uint8_t* after;
                // On failure c still holds the '(' because the helper leaves it untouched.
                if (decode_paren_escape(p + 1, limit, &c, &after)) p = after;
                else ++p;  // no name or number: the '(' itself, and on after it
                break;
            }
            case '\r': case '\n':
                // An escaped line break is still a line of the text.
                p += (c == '\r' && p + 1 < limit && p[1] == '\n') ? 2 : 1;
                c = '\n';
                if (state) { state->line++; state->line_start = p; }
                break;
            default: {
                // Control characters, in either case: ^A and ^a both give 0x41 - 0x40 = 1, and ^@
                // gives 0. Other characters, such as an escaped quote, stand for themselves.
                uint8_t upper = upper_case_map[c];
                if (upper >= '@' && upper <= '_') c = (uint8_t)(upper - 0x40);
                ++p;
            }
            }
            break;
        default:
            ++p;
        }
        // Each byte written has used up at least one character of the text, so the output cannot
        // outgrow the span.
        if (o) *o++ = c;
    }
    if (o) {
        *o = 0;
        *out_length = (uint32_t)(o - out);
    }
    return p;
fail:
    // The caller reports errors from this state, so a failed string must not leave its line count
    // moved forward.
    if (state) { state->line = saved_line; state->line_start = saved_line_start; }
    return nullptr;
}

// ---- numbers ---------------------------------------------------------------------------

const uint8_t* scan_integer(const uint8_t* text, uint32_t length, Value* out) {
    // The length limit is what keeps the digits inside the 72-byte buffer below.
    if (length == 0 || length > 64) return nullptr;
    if (length == 1 && (text[0] == '0' || text[0] == '1')) {
        set_integer(out, text[0] - '0');
        return text + 1;
    }
    const uint8_t* p = text;
    const uint8_t* end = text + length;
    bool negative = false;
    if (*p == '+' || *p == '-') { negative = *p == '-'; ++p; }
    char digits[72];
    int n = 0;
    if (negative) digits[n++] = '-';
    int first = n;
    uint32_t value = 0;  // wraps; the write-back check below catches it
    for (; p < end; ++p) {
        if (*p == '\'') continue;
        if (!is_digit_char(*p)) return nullptr;
        // Leading zeros must go because the text is later compared with a printed number, which
        // has none. For 007 each zero is overwritten in turn and 7 remains.
        if (n == first + 1 && digits[first] == '0') n = first;  // a leading zero gives way
        digits[n++] = (char)*p;
        value = value * 10 + (*p - '0');
    }
    if (n == first) return nullptr;
    digits[n] = 0;
    int32_t result = (int32_t)(negative ? 0u - value : value);
    // Nine digits cannot exceed 32 bits, so only longer texts need the check. 4294967297 wraps to
    // 1, which prints as 1 and differs from the digits, so the result is a decimal!. -2147483648
    // prints back unchanged and stays an integer.
    if (n > 9) {
        char back[16];
        std::snprintf(back, sizeof back, "%d", result);
        if (std::strcmp(back, digits) != 0) {
            // Beyond 32 bits: the number is a decimal!.
            set_decimal(out, number_text_to_double(digits, (size_t)n));
            return end;
        }
    }
    set_integer(out, result);
    return end;
}

const uint8_t* scan_decimal(const uint8_t* text, uint32_t length, Value* out) {
    // The limit of 64 characters is what lets the copying below run without checking the 72-byte
    // buffer.
    if (length == 0 || length > 64) return nullptr;
    const uint8_t* p = text;
    const uint8_t* end = text + length;
    char buffer[72];
    int n = 0;
    int digits = 0;
    if (*p == '+' || *p == '-') buffer[n++] = (char)*p++;
    p = copy_separated_digits(p, end, buffer, &n, &digits);
    // A comma is accepted as the decimal point but stored as a dot, the only form from_chars
    // reads.
    if (p < end && (*p == '.' || *p == ',')) {
        buffer[n++] = '.';
        p = copy_separated_digits(p + 1, end, buffer, &n, &digits);
    }
    // Digits on both sides are counted together, so 1. and .5 are numbers while a lone point is
    // not.
    if (!digits) return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) {
        buffer[n++] = 'e';
        ++p;
        if (p < end && (*p == '+' || *p == '-')) buffer[n++] = (char)*p++;
        int exponent_digits = 0;
        for (; p < end && is_digit_char(*p); ++p, ++exponent_digits) buffer[n++] = (char)*p;
        if (!exponent_digits) return nullptr;
    }
    if (p != end) return nullptr;
    set_decimal(out, number_text_to_double(buffer, (size_t)n));
    return end;
}

const uint8_t* scan_money(const uint8_t* text, uint32_t length, Value* out) {
    const uint8_t* p = text;
    const uint8_t* end = text + length;
    char buffer[72];
    int n = 0;
    if (p < end && (*p == '+' || *p == '-')) {
        if (*p == '-') buffer[n++] = '-';
        ++p;
    }
    // One to three letters may stand before the $, folded to upper case so that usd$5 and USD$5
    // carry the same code. Unused places stay zero.
    char code[4] = {0, 0, 0, 0};
    int letters = 0;
    while (p < end && is_ascii_letter(*p)) {
        if (letters == 3) return nullptr;
        code[letters++] = (char)upper_case_map[*p++];
    }
    if (p >= end || *p != '$') return nullptr;
    ++p;
    int digits = 0;
    for (; p < end && (is_digit_char(*p) || *p == '\''); ++p) {
        if (*p == '\'') continue;
        // Nothing limits the length of the text here, so the digit count guards the buffer: a
        // sign, 64 digits and the point make 66 of its 72 bytes. Separators take no room and are
        // not counted.
        if (++digits > 64) return nullptr;
        buffer[n++] = (char)*p;
    }
    if (p < end && (*p == '.' || *p == ',')) {
        buffer[n++] = '.';
        for (++p; p < end && (is_digit_char(*p) || *p == '\''); ++p) {
            if (*p == '\'') continue;
            if (++digits > 64) return nullptr;
            buffer[n++] = (char)*p;
        }
    }
    if (!digits || p != end) return nullptr;
    double amount = number_text_to_double(buffer, (size_t)n);
    uint32_t currency;
    // The letters are copied as raw bytes, so they keep their written order in memory whatever the
    // byte order of the machine.
    std::memcpy(&currency, code, 4);
    set_money(out, amount, currency);
    return end;
}

// ---- time and date -----------------------------------------------------------------------

const uint8_t* scan_time(const uint8_t* text, uint32_t length, Value* out) {
    const uint8_t* p = text;
    const uint8_t* end = text + length;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) { negative = *p == '-'; ++p; }
    uint64_t hours, minutes, seconds = 0;
    uint32_t n;
    p = read_digits(p, end, &hours, &n);
    // The digits before the first colon may be missing and count as 0, so :30 is half a minute
    // short of nothing but thirty minutes. The limit keeps the hours alone within 32 bits of
    // seconds: 596522 * 3600 = 2147479200.
    if (hours >= 596523) return nullptr;
    if (p >= end || *p != ':') return nullptr;
    p = read_digits(p + 1, end, &minutes, &n);
    if (!n) return nullptr;
    bool have_seconds = false;
    if (p < end && *p == ':') {
        p = read_digits(p + 1, end, &seconds, &n);
        if (!n) return nullptr;
        have_seconds = true;
    }
    uint32_t nanos = 0;
    bool fraction = false;
    if (p < end && (*p == '.' || *p == ',')) {
        uint32_t count = 0;
        for (++p; p < end && is_digit_char(*p); ++p, ++count)
            if (count < 9) nanos = nanos * 10 + (*p - '0');
        // The fraction is scaled to nanoseconds: .5 leaves 5 after one digit, and eight more
        // multiplications give 500000000. Digits after the ninth are dropped.
        for (uint32_t i = count; i < 9; ++i) nanos *= 10;
        fraction = count > 0;
    }
    // Two fields with a fraction are minutes and seconds, so 2:30.5 is two minutes and 30.5
    // seconds, while 2:30 is two hours and thirty minutes.
    if (fraction && !have_seconds) {
        // m:s.fraction
        seconds = minutes;
        minutes = hours;
        hours = 0;
    }
    if (p + 1 < end && (p[1] == 'M' || p[1] == 'm')) {
        bool am = p[0] == 'A' || p[0] == 'a';
        bool pm = p[0] == 'P' || p[0] == 'p';
        if (am || pm) {
            // A time read as minutes and seconds has no hour for AM or PM to apply to.
            if (fraction && !have_seconds) return nullptr;
            if (hours > 12) return nullptr;
            // Twelve counts as zero before the PM shift: 12:15AM becomes 0:15, 12:15PM becomes
            // 12:15 and 1:00PM becomes 13:00.
            if (hours == 12) hours = 0;
            if (pm) hours += 12;
            p += 2;
        }
    }
    uint64_t total = hours * 3600 + minutes * 60 + seconds;
    // The sum is made in 64 bits, so large minutes or seconds are caught here before the narrowing
    // cast.
    if (total > 2147483647ull) return nullptr;
    int32_t secs = (int32_t)total;
    int32_t ns = (int32_t)nanos;
    // Both parts take the sign, since the seconds of -0:00:00.5 are 0 and cannot carry it.
    if (negative) { secs = -secs; ns = -ns; }
    set_time(out, secs, ns);
    return p;
}

const uint8_t* scan_date(const uint8_t* text, uint32_t length, Value* out) {
    const uint8_t* p = text;
    const uint8_t* end = text + length;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) { negative = *p == '-'; ++p; }
    uint64_t first;
    uint32_t n;
    p = read_digits(p, end, &first, &n);
    if (!n || negative) return nullptr;
    // Four or more characters before the first separator mean the year leads, as in 2024-5-1
    // against 1-5-2024.
    bool year_first = p - text >= 4;
    if (p >= end) return nullptr;
    uint8_t separator = *p;
    if (separator != '/' && separator != '-' && separator != '.' && separator != ' ') return nullptr;
    ++p;

    uint64_t month = 0;
    if (p < end && is_digit_char(*p)) {
        p = read_digits(p, end, &month, &n);
    } else {
        const uint8_t* word = p;
        while (p < end && is_ascii_letter(*p)) ++p;
        uint32_t letters = (uint32_t)(p - word);
        // Three letters are the least that tell all twelve months apart; Ju or Ma would fit more
        // than one.
        if (letters < 3) return nullptr;
        for (int m = 0; m < 12 && !month; ++m)
            if (match_month_name(month_names[m], word, letters)) month = (uint64_t)m + 1;
    }
    // This also catches a word that matched no month, since month is then still 0.
    if (month < 1 || month > 12) return nullptr;
    // Both separators must be the same character, so 1-5/2024 is not a date.
    if (p >= end || *p != separator) return nullptr;
    ++p;

    uint64_t third;
    p = read_digits(p, end, &third, &n);
    if (!n) return nullptr;
    uint64_t day, year;
    if (year_first) {
        year = first;
        day = third;
    } else {
        day = first;
        // The window applies to one or two digits only. A year written with three or more is taken
        // as it stands, so 024 means the year 24.
        year = n >= 3 ? third : window_year((uint32_t)third);
    }
    if (year > 16383) return nullptr;
    // days_in_month counts months from 0, hence the subtraction. It takes the year because
    // February's length depends on it.
    if (day < 1 || day > days_in_month((int)month - 1, (int64_t)year)) return nullptr;

    uint32_t seconds = DATE_NO_TIME;
    int32_t nanos = 0;
    int zone = 0;
    // Once a separator follows the date, a valid time must come after it; otherwise the whole date
    // is refused, not just cut short.
    if (p < end && (*p == '/' || *p == ' ')) {
        uint8_t time_separator = *p++;
        Value time;
        const uint8_t* after = scan_time(p, (uint32_t)(end - p), &time);
        if (!after) return nullptr;
        int32_t secs = val_time_secs(&time);
        // The time must lie within one day. The nanoseconds are tested too because -0:00:00.5 has
        // 0 seconds and shows its sign only there.
        if (secs < 0 || secs >= 86400 || val_time_nanos(&time) < 0) return nullptr;
        seconds = (uint32_t)secs;
        nanos = val_time_nanos(&time);
        p = after;
        // The character that led to the time may be repeated before the zone, so
        // 1-5-2024/10:00/+2:00 and 1-5-2024/10:00+2:00 read alike.
        if (p < end && *p == time_separator) ++p;
        if (p < end && (*p == '+' || *p == '-')) {
            p = read_zone(p, end, &zone);
            if (!p) return nullptr;
        }
    }
    set_date(out, seconds, nanos, pack_date((uint32_t)day, (uint32_t)month, zone, (uint32_t)year));
    return p;
}

// ---- characters, strings, binaries ----------------------------------------------------------

const uint8_t* scan_char_token(const uint8_t* text, uint32_t length, Value* out) {
    // The upper limit on the length also keeps the decoded bytes and their final zero inside the
    // 12-byte buffer.
    if (length < 3 || length > 10 || text[0] != '#' || text[1] != '"') return nullptr;
    uint8_t decoded[12];
    uint32_t n = 0;
    const uint8_t* end = scan_string_literal(text + 1, text + length, decoded, &n, nullptr);
    // More than one decoded character is refused; an empty #"" is allowed and gives character 0.
    if (end != text + length || n > 1) return nullptr;
    set_char(out, n ? decoded[0] : 0);
    return end;
}

const uint8_t* scan_string_token(const uint8_t* text, uint32_t length, Value* out) {
    if (length < 2 || (text[0] != '"' && text[0] != '{')) return nullptr;
    Series* s = decode_quoted_text(text, length);
    if (!s) return nullptr;
    set_series_value(out, T_STRING, s, 0);
    return text + length;
}

const uint8_t* scan_binary_token(const uint8_t* text, uint32_t length, Value* out) {
    const uint8_t* p = text;
    const uint8_t* end = text + length;
    uint64_t base = 16;
    uint32_t n;
    // Digits before the # name the base, as in 64#{...}; without them it stays 16.
    if (p < end && is_digit_char(*p)) p = read_digits(p, end, &base, &n);
    if (end - p < 3 || p[0] != '#' || p[1] != '{' || end[-1] != '}') return nullptr;
    if (base != 2 && base != 16 && base != 64) return nullptr;
    Series* s;
    const uint8_t* stopped;
    if (!decode_binary_base(p + 2, (uint32_t)(end - (p + 2)), (int)base, '}', &s, &stopped)) return nullptr;
    // Decoding stops at the first }, which must be the last character. The series already exists
    // at this point, so it has to be freed.
    if (stopped != end - 1) { free_series(s); return nullptr; }
    set_series_value(out, T_BINARY, s, 0);
    return end;
}

bool decode_binary_base(const uint8_t* text, uint32_t count, int base, int stop, Series** out,
                        const uint8_t** stopped_at) {
    uint32_t room;
    switch (base) {
    case 2: room = count / 8; break;
    case 16: room = count / 2; break;
    // Four digits give three bytes; the extra three leave room for a last group that the division
    // rounds away.
    case 64: room = count / 4 * 3 + 3; break;
    default: return false;
    }
    Series* s = make_string(nullptr, room);
    uint8_t* bytes = ser_bytes(s);
    uint32_t n = 0;
    const uint8_t* p = text;
    const uint8_t* end = text + count;
    uint32_t acc = 0;
    int pending = 0;  // digits of the byte (or group) being built
    bool done = false, need_pad = false;
    for (; p < end; ++p) {
        uint8_t c = *p;
        if (stop >= 0 && c == (uint8_t)stop) break;
        if (base == 64) {
            // The base-64 table has only 128 entries, so higher bytes must be settled before the
            // lookup. 0xA0 is skipped as white space.
            if (c >= 0x80) {
                if (c == 0xA0) continue;
                goto invalid;
            }
            uint8_t v = base64_decode_map[c];
            if (v == BASE64_SKIP) continue;
            // After the first = only skipped characters and, where one is owed, a second = may
            // follow.
            if (done) {
                if (need_pad && c == '=') { need_pad = false; continue; }
                goto invalid;
            }
            if (c == '=') {
                // Three digits hold 18 bits, of which the last two are dropped: digits 19, 22 and
                // 4 make 79236, giving bytes 77 and 97. Two digits hold 12 bits, give one byte and
                // need a second =.
                if (pending == 3) {
                    bytes[n++] = (uint8_t)(acc >> 10);
                    bytes[n++] = (uint8_t)(acc >> 2);
                } else if (pending == 2) {
                    bytes[n++] = (uint8_t)(acc >> 4);
                    need_pad = true;
                } else {
                    goto invalid;
                }
                done = true;
                continue;
            }
            if (v == BASE64_INVALID) goto invalid;
            acc = acc << 6 | v;
            if (++pending == 4) {
                bytes[n++] = (uint8_t)(acc >> 16);
                bytes[n++] = (uint8_t)(acc >> 8);
                bytes[n++] = (uint8_t)acc;
                acc = 0;
                pending = 0;
            }
            continue;
        }
        // Line breaks are named apart because the white space test leaves them out. Gaps may fall
        // even between the two digits of one byte.
        if (is_white_space_char(c) || c == '\n' || c == '\r') continue;
        if (base == 16) {
            if (!is_hex_digit_char(c)) goto invalid;
            acc = acc << 4 | digit_value(c);
            if (++pending == 2) { bytes[n++] = (uint8_t)acc; acc = 0; pending = 0; }
        } else {
            if (c != '0' && c != '1') goto invalid;
            acc = acc << 1 | (uint32_t)(c - '0');
            if (++pending == 8) { bytes[n++] = (uint8_t)acc; acc = 0; pending = 0; }
        }
    }
    // A byte or group left half built is an error, so #{ABC} fails. After = the pending count is
    // still set, and done excuses it.
    if (need_pad || (pending && !done)) goto invalid;
    bytes[n] = 0;
    s->tail = n;
    *out = s;
    if (stopped_at) *stopped_at = p;
    return true;
invalid:
    free_series(s);
    return false;
}

// ---- pair and tuple ---------------------------------------------------------------------------

const uint8_t* scan_pair_token(const uint8_t* text, uint32_t length, Value* out) {
    const uint8_t* p = text;
    const uint8_t* end = text + length;
    int32_t x, y;
    uint32_t n;
    bool fits_x, fits_y;
    p = read_signed(p, end, &x, &n, &fits_x);
    if (p >= end || (*p != 'x' && *p != 'X')) return nullptr;
    p = read_signed(p + 1, end, &y, &n, &fits_y);
    // The count now belongs to the second number, so y needs digits while x may leave them out: x5
    // reads as 0x5.
    if (!n || p != end || !fits_x || !fits_y) return nullptr;
    set_pair(out, x, y);
    return end;
}

const uint8_t* scan_tuple_token(const uint8_t* text, uint32_t length, Value* out) {
    if (length == 0) return nullptr;
    const uint8_t* p = text;
    const uint8_t* end = text + length;
    uint8_t parts[MAX_TUPLE];
    int count = 0;
    for (;;) {
        uint32_t part = 0;
        for (; p < end && is_digit_char(*p); ++p) {
            part = part * 10 + (*p - '0');
            // Testing after each digit keeps the part small, so a long run of digits cannot
            // overflow it.
            if (part > 255) return nullptr;
        }
        // The check comes before the store, so one part too many is refused without writing past
        // the array.
        if (count == MAX_TUPLE) return nullptr;
        parts[count++] = (uint8_t)part;
        // The end is tested only after a part is stored, so empty parts count as 0: 1..2 gives
        // 1.0.2, and 1. gives 1.0.
        if (p == end) break;
        if (*p != '.') return nullptr;
        ++p;
    }
    init_value(out, T_TUPLE);
    tuple_bytes(out)[0] = (uint8_t)count;
    std::memcpy(val_tuple(out), parts, (size_t)count);
    return end;
}

// ---- file, email, url --------------------------------------------------------------------------

const uint8_t* scan_file_token(const uint8_t* text, uint32_t length, Value* out) {
    if (length < 2 || text[0] != '%') return nullptr;
    const uint8_t* end = text + length;
    Series* s;
    // A quoted name follows the string rules with ^ escapes; its % and backslash characters are
    // kept as written.
    if (text[1] == '"') {
        s = decode_quoted_text(text + 1, length - 1);
        if (!s) return nullptr;
    } else {
        s = make_string(nullptr, length);
        uint8_t* o = ser_bytes(s);
        const uint8_t* p = text + 1;
        while (p < end) {
            uint32_t c = *p;
            switch (c) {
            case '%':
                // decode_url_char has already moved p, so continue skips the step below. It also
                // skips the tests on the character, so %3A can put a colon in the name and %5C
                // stays a backslash.
                c = decode_url_char(&p, end);
                if (!c) { free_series(s); return nullptr; }
                *o++ = (uint8_t)c;
                continue;
            case '\\':
                c = '/';
                break;
            case ':': case ';': case '(': case ')': case '[': case ']': case '"':
                free_series(s);
                return nullptr;
            }
            *o++ = (uint8_t)c;
            ++p;
        }
        *o = 0;
        s->tail = (uint32_t)(o - ser_bytes(s));
    }
    set_series_value(out, T_FILE, s, 0);
    return end;
}

const uint8_t* scan_email_token(const uint8_t* text, uint32_t length, Value* out) {
    uint32_t at_signs = 0;
    // The @ signs are counted before decoding, so %40 does not count as one.
    for (uint32_t i = 0; i < length; ++i) at_signs += text[i] == '@';
    if (at_signs != 1) return nullptr;
    Series* s = decode_url_text(text, length);
    if (!s) return nullptr;
    set_series_value(out, T_EMAIL, s, 0);
    return text + length;
}

// This only decodes and refuses bad escapes; whether the text has the shape of a URL is not tested
// here.
const uint8_t* scan_url_token(const uint8_t* text, uint32_t length, Value* out) {
    if (length == 0) return nullptr;
    Series* s = decode_url_text(text, length);
    if (!s) return nullptr;
    set_series_value(out, T_URL, s, 0);
    return text + length;
}

// The bytes are copied as they are, with no escapes decoded and no check against the datatype,
// unlike the token readers above.
void make_text_value(const uint8_t* text, uint32_t length, Value* out, uint8_t type) {
    Series* s = make_string(text, length);
    set_series_value(out, type, s, 0);
}
