// Mold and form of text and byte data: strings and the other string types,
// binaries with the base-2/16/64 writers, bitsets and images. Each writer
// counts what it will write first and reserves the room once.
#include "mold_internal.h"
#include "boot.h"
#include "error.h"
#include "scan.h"

#include <cstdio>
#include <cstring>

// The letter written after "^" for characters 0-127 (0: written as it is).
static constexpr const char* const control_letters = "@ABCDEFGH-/KLMNOPQRSTUVWXYZ[\\]!_";
// The array sits in a struct because a function cannot return a bare array, and the table is built
// by one at compile time.
struct EscapeTable { char letter[128]; };
// Starts from zeros, so a byte not set here is written as it is. The control letters are indexed
// by the byte itself: 9 (tab) gives "-" and molds as ^-, 10 (LF) gives "/" and molds as ^/.
static constexpr EscapeTable make_escape_table() {
    EscapeTable t{};
    for (int c = 0; c < 32; ++c) t.letter[c] = control_letters[c];
    t.letter['"'] = '"';
    t.letter['^'] = '^';
    t.letter[0x7F] = '~';
    return t;
}
static constexpr EscapeTable escape_table = make_escape_table();
// The header promises a plain array, which cannot be initialised from another array, so the macros
// spell out the elements eight at a time. The sixteen E8 rows must cover 0 to 127. Their values
// are constants, so the table is ready before any start-up code runs.
const char mold_escape_letter[128] = {
#define E(i) escape_table.letter[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
    E8(0), E8(8), E8(16), E8(24), E8(32), E8(40), E8(48), E8(56),
    E8(64), E8(72), E8(80), E8(88), E8(96), E8(104), E8(112), E8(120)
#undef E8
#undef E
};

// The range test comes first because the table ends at 127; bytes from 128 up have no escape.
static bool has_escape(uint8_t c) { return c < 128 && mold_escape_letter[c]; }

static bool is_delimiter(uint8_t c) { return is_delimiter_char(c); }

// ---- string! --------------------------------------------------------------------------------

static bool use_quoted_form(const uint8_t* s, uint32_t n) {
    // Picks quotes for short, simple text: at most 50 bytes, no quote character and fewer than
    // three escapes. The longer or busier rest goes into braces, where line feeds and quotes stay
    // readable.
    if (n > 50) return false;
    uint32_t escapes = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (s[i] == '"') return false;
        // An escape in the last byte is not counted, so text ending in a line feed keeps its
        // quotes more easily: lines "a", "b" and "c", each ended by LF, count two escapes and stay
        // quoted, while one more character after the last LF makes it three and selects braces.
        if (i + 1 < n && has_escape(s[i])) escapes++;
    }
    return escapes < 3;
}

static void write_quoted(MoldOptions* o, const uint8_t* s, uint32_t n) {
    uint32_t escapes = 0;
    // This count includes the last byte, unlike the one that chose the form: each escape takes a
    // second byte of room, wherever it stands.
    for (uint32_t i = 0; i < n; ++i) escapes += has_escape(s[i]);
    char* p = mold_reserve(o->out, (uint64_t)n + escapes + 2);
    *p++ = '"';
    for (uint32_t i = 0; i < n; ++i) {
        if (has_escape(s[i])) {
            *p++ = '^';
            *p++ = mold_escape_letter[s[i]];
        } else {
            *p++ = (char)s[i];
        }
    }
    *p++ = '"';
    mold_commit(o->out, p);
}

// In braces: control characters (but LF), "^" and DEL are escaped; braces
// stay when they balance, a "}" with no "{" before it is escaped, and when
// more "{" open than close every brace is escaped.
static void write_braced(MoldOptions* o, const uint8_t* s, uint32_t n) {
    // Counts the "{" left without a partner. A "}" that comes too early is not held against a
    // later "{": "}{" ends with one open, so both are escaped, while "a}b" ends with none and only
    // its stray "}" gets a "^".
    uint32_t open = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (s[i] == '{') open++;
        else if (s[i] == '}' && open) open--;
    }
    bool escape_all_braces = open > 0;
    // Braces are not in the escape table, so both passes treat them separately, by depth.
    auto escaped = [](uint8_t c) { return c != '\n' && c != '"' && has_escape(c); };
    uint64_t room = (uint64_t)n + 2;
    // This pass measures and the next one writes. They must decide alike for each byte, or the
    // text would overrun the reserved room; a change to one belongs in the other too.
    uint32_t depth = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t c = s[i];
        if (escaped(c)) {
            room++;
        } else if (c == '{') {
            room += escape_all_braces;
            depth++;
        } else if (c == '}') {
            // Depth falls only for a "}" that has a partner, so it cannot drop below zero and
            // wrap. When every brace is escaped the depth no longer matters.
            if (escape_all_braces || !depth) room++;
            else depth--;
        }
    }
    char* p = mold_reserve(o->out, room);
    *p++ = '{';
    // The writing pass has to start from the same depth as the measuring pass to reach the same
    // choices.
    depth = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t c = s[i];
        if (escaped(c)) {
            *p++ = '^';
            *p++ = mold_escape_letter[c];
            continue;
        }
        if (c == '{') {
            if (escape_all_braces) *p++ = '^';
            depth++;
        } else if (c == '}') {
            if (escape_all_braces || !depth) *p++ = '^';
            else depth--;
        }
        *p++ = (char)c;
    }
    *p++ = '}';
    mold_commit(o->out, p);
}

// The one place where the two string forms are chosen; write_quoted relies on the checks made
// here.
static void mold_string_text(MoldOptions* o, const uint8_t* s, uint32_t n) {
    if (use_quoted_form(s, n)) write_quoted(o, s, n);
    else write_braced(o, s, n);
}

// ---- issue!, file!, email!, url!, tag! -----------------------------------------------------------

static void write_issue(MoldOptions* o, const uint8_t* s, uint32_t n) {
    // An upper bound: delimiters are left out of the text, and the commit sets the tail after the
    // bytes really written.
    char* p = mold_reserve(o->out, (uint64_t)n + 1);
    *p++ = '#';
    for (uint32_t i = 0; i < n; ++i)
        if (!is_delimiter(s[i])) *p++ = (char)s[i];
    mold_commit(o->out, p);
}

// Delimiters other than "/" become %XX, and so does "%" itself, which the
// scanner would otherwise read as the start of an escape. In a file ":" (which
// a file literal may not hold), a backslash (which it reads as "/") and "@" (which
// makes the token an e-mail address) are escaped too.
static bool needs_url_escape(uint8_t c, bool file) {
    return (is_delimiter(c) && c != '/') || c == '%' || (file && (c == ':' || c == '\\' || c == '@'));
}

static void write_url_escaped(MoldOptions* o, const char* prefix, const uint8_t* s, uint32_t n, bool file) {
    static const char hex[] = "0123456789ABCDEF";
    uint32_t escapes = 0;
    for (uint32_t i = 0; i < n; ++i) escapes += needs_url_escape(s[i], file);
    size_t prefix_length = std::strlen(prefix);
    // An escaped byte grows from one to three, hence two extra per escape. The file text a%b
    // becomes %a%25b: 1 for the prefix, 3 for the text and 2 for the escape make 6.
    char* p = mold_reserve(o->out, prefix_length + n + 2ull * escapes);
    std::memcpy(p, prefix, prefix_length);
    p += prefix_length;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t c = s[i];
        if (needs_url_escape(c, file)) {
            *p++ = '%';
            *p++ = hex[c >> 4];
            *p++ = hex[c & 15];
        } else {
            *p++ = (char)c;
        }
    }
    mold_commit(o->out, p);
}

// Writes n bytes in the literal syntax of the type; types without a case of their own get the
// quoted or braced string form.
static void write_string_type(MoldOptions* o, uint8_t type, const uint8_t* s, uint32_t n) {
    switch (type) {
    case T_ISSUE: write_issue(o, s, n); break;
    case T_FILE:
        // The general writer would leave a lone "%" for an empty name, so the empty file is
        // written with quotes.
        if (n == 0) mold_append(o, "%\"\"", 3);
        else write_url_escaped(o, "%", s, n, true);
        break;
    case T_EMAIL: case T_URL: write_url_escaped(o, "", s, n, false); break;
    case T_TAG:
        mold_append_char(o, '<');
        // Tag text goes out byte for byte, with neither "^" nor "%" escapes.
        mold_append(o, reinterpret_cast<const char*>(s), n);
        mold_append_char(o, '>');
        break;
    default: mold_string_text(o, s, n); break;
    }
}

// The bytes from the index; past the tail raises past-end.
static const uint8_t* string_at(const Value* v, uint32_t* length) {
    Series* s = val_series(v);
    // An index equal to the tail is allowed and gives length 0; the check also keeps the
    // subtraction below from wrapping.
    if (val_index(v) > s->tail) raise_error_0(ERR_PAST_END);
    *length = s->tail - val_index(v);
    // Points into the series' own storage, so it holds only while that storage stays where it is.
    return ser_bytes(s) + val_index(v);
}

static void mold_string_construct(MoldOptions* o, const Value* v, bool binary);

void mold_any_string(const Value* v, MoldOptions* o) {
    // A plain literal can show just the part from the index on. The serialised form therefore
    // switches to the construct, which keeps the text before the index and the position; at the
    // head the plain literal already says everything.
    if (o->all && val_index(v) != 0) {
        mold_string_construct(o, v, false);
        return;
    }
    uint32_t n;
    const uint8_t* s = string_at(v, &n);
    write_string_type(o, val_type(v), s, n);
}

// Gives the bytes without escapes or prefix, so a file loses its "%", but a tag keeps its angle
// brackets.
void form_any_string(const Value* v, MoldOptions* o) {
    uint32_t n;
    const uint8_t* s = string_at(v, &n);
    if (val_type(v) == T_TAG) mold_append_char(o, '<');
    mold_append(o, reinterpret_cast<const char*>(s), n);
    if (val_type(v) == T_TAG) mold_append_char(o, '>');
}

// ---- binaries --------------------------------------------------------------------------------------

static const char upper_hex[] = "0123456789ABCDEF";

static char* line_break_unless_there(char* p, char* start) {
    // Testing for the start first keeps p[-1] from looking at a byte this writer did not produce.
    // The caller must have reserved room for the extra byte.
    if (p == start || p[-1] != '\n') *p++ = '\n';
    return p;
}

void write_binary_base16(Series* out, const uint8_t* data, uint32_t n, bool breaks) {
    bool long_data = breaks && n >= 32;
    // Room for one break per full 32 bytes plus the opening and closing ones. With 40 bytes that
    // is 80 digits and 3 breaks, exactly 2 * 40 + 40 / 32 + 2 = 83.
    char* start = mold_reserve(out, 2ull * n + (breaks ? n / 32 + 2 : 0));
    char* p = start;
    if (long_data) *p++ = '\n';
    for (uint32_t i = 0; i < n; ++i) {
        *p++ = upper_hex[data[i] >> 4];
        *p++ = upper_hex[data[i] & 15];
        if (breaks && (i + 1) % 32 == 0) *p++ = '\n';
    }
    // When the length is a multiple of 32 the loop has just written a break, and a second one
    // would leave an empty line.
    if (long_data) p = line_break_unless_there(p, start);
    mold_commit(out, p);
}

void write_binary_base2(Series* out, const uint8_t* data, uint32_t n, bool breaks) {
    char* start = mold_reserve(out, 8ull * n + (breaks ? n / 8 + 2 : 0));
    char* p = start;
    // The breaks have separate thresholds. With 8 bytes there is just the one after the eighth;
    // with 9 there is also an opening one, and the text ends right after the last digits; from 10
    // on it ends with a break as well.
    if (breaks && n > 8) *p++ = '\n';
    for (uint32_t i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) *p++ = (char)('0' + ((data[i] >> bit) & 1));
        if (breaks && (i + 1) % 8 == 0) *p++ = '\n';
    }
    if (breaks && n > 9) p = line_break_unless_there(p, start);
    mold_commit(out, p);
}

void write_binary_base64(Series* out, const uint8_t* data, uint32_t n, bool breaks) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t groups = n / 3;
    // The added group holds the padded one that 1 or 2 leftover bytes need.
    char* start = mold_reserve(out, 4ull * (groups + 1) + (breaks ? n / 48 + 2 : 0));
    char* p = start;
    // Testing groups first keeps the unsigned subtraction from wrapping at zero. The opening break
    // starts at 18 groups: 17 * 4 = 68 is above 64, while 17 groups give just 64.
    if (breaks && groups > 0 && (groups - 1) * 4 > 64) *p++ = '\n';
    for (uint32_t g = 0; g < groups; ++g) {
        const uint8_t* b = data + 3 * g;
        uint32_t x = (uint32_t)b[0] << 16 | (uint32_t)b[1] << 8 | b[2];
        *p++ = alphabet[x >> 18];
        *p++ = alphabet[(x >> 12) & 63];
        *p++ = alphabet[(x >> 6) & 63];
        *p++ = alphabet[x & 63];
        // 48 bytes make 16 groups, so a line holds 64 characters.
        if (breaks && (3 * (g + 1)) % 48 == 0) *p++ = '\n';
    }
    uint32_t rest = n - 3 * groups;
    if (rest) {
        const uint8_t* b = data + 3 * groups;
        // With one byte left, b[1] would lie past the data, so its bits are taken as zero and "="
        // marks the gap. A single byte FF gives /w==, two bytes give three letters and one "=".
        uint32_t x = (uint32_t)b[0] << 16 | (rest > 1 ? (uint32_t)b[1] << 8 : 0);
        *p++ = alphabet[x >> 18];
        *p++ = alphabet[(x >> 12) & 63];
        *p++ = rest > 1 ? alphabet[(x >> 6) & 63] : '=';
        *p++ = '=';
    }
    if (breaks && 3 * groups > 49) p = line_break_unless_there(p, start);
    mold_commit(out, p);
}

// system/options/binary-base, 16 when it cannot be read.
static int binary_base_option() {
    // Each step is checked before the next is followed, so binaries can be molded even while the
    // system object or its options are not in place.
    if (!system_frame || !system_frame->values || frame_length(system_frame) <= SYS_OPTIONS) return 16;
    const Value* options = system_field(SYS_OPTIONS);
    if (val_type(options) != T_OBJECT || !val_object_frame(options)) return 16;
    Frame* f = frm(val_object_frame(options));
    constexpr uint32_t BINARY_BASE_SLOT = 15;
    if (!f->values || frame_length(f) <= BINARY_BASE_SLOT) return 16;
    const Value* base = frame_value(f, BINARY_BASE_SLOT);
    // The number is passed on unchecked; write_binary_literal treats values other than 64 and 2 as
    // 16.
    return val_type(base) == T_INTEGER ? val_int(base) : 16;
}

// The prefix names the base so the scanner can tell the digits apart; base 16 has none. The
// writers append straight to the output string, so prefix, digits and closing brace must go out in
// this order.
static void write_binary_literal(MoldOptions* o, const uint8_t* data, uint32_t n) {
    int base = binary_base_option();
    if (base == 64) {
        mold_append(o, "64#{", 4);
        write_binary_base64(o->out, data, n, true);
    } else if (base == 2) {
        mold_append(o, "2#{", 3);
        write_binary_base2(o->out, data, n, true);
    } else {
        mold_append(o, "#{", 2);
        write_binary_base16(o->out, data, n, true);
    }
    mold_append_char(o, '}');
}

void mold_binary(const Value* v, MoldOptions* o) {
    if (o->all && val_index(v) != 0) {
        mold_string_construct(o, v, true);
        return;
    }
    uint32_t n;
    const uint8_t* data = string_at(v, &n);
    write_binary_literal(o, data, n);
}

// #[type! "whole text" position]
static void mold_string_construct(MoldOptions* o, const Value* v, bool binary) {
    // Writes from the head up to the tail, whatever the index; the index appears only as the
    // position at the end.
    Series* s = val_series(v);
    mold_append(o, "#[", 2);
    mold_write_type_name(o, val_type(v));
    mold_append(o, "! ", 2);
    if (binary) write_binary_literal(o, ser_bytes(s), s->tail);
    else mold_string_text(o, ser_bytes(s), s->tail);
    char position[16];
    // Positions count from 1: "abc" at index 2 becomes #[string! "abc" 3].
    int length = std::snprintf(position, sizeof position, " %u]", (unsigned)val_index(v) + 1);
    mold_append(o, position, (size_t)length);
}

void mold_bitset(const Value* v, MoldOptions* o) {
    Series* s = val_series(v);
    mold_append_text(o, o->all ? "#[bitset! " : "make bitset! ");
    // A bitset is written whole, from the head, in the base the option selects.
    write_binary_literal(o, ser_bytes(s), s->tail);
    if (o->all) mold_append_char(o, ']');
}

// ---- images -------------------------------------------------------------------------------------

static constexpr int32_t IMAGE_OPAQUE = 0x01000000;
// A header flag that equals neither constant leaves the question open, and the pixels are scanned.
static constexpr int32_t IMAGE_TRANSPARENT = 0x02000000;

namespace {
// A reading view over an image value: it points at the pixels without copying them, so it must not
// outlive the series. Without a header of at least 12 bytes the size and flags stay 0.
struct ImageView {
    int32_t width = 0, height = 0, flags = 0;
    const uint32_t* pixels = nullptr;
    uint32_t count = 0;  // pixels in the series
    explicit ImageView(const Value* v) {
        Series* s = val_series(v);
        pixels = reinterpret_cast<const uint32_t*>(ser_data(s));
        // A series whose elements are not 4 bytes wide counts as having no pixels, so none is read
        // through the 32-bit pointer.
        count = ser_width(s) == 4 ? s->tail : 0;
        if (val_series_aux(v)) {
            Series* header = ser(val_series_aux(v));
            if (header->size >= 12) {
                std::memcpy(&width, ser_bytes(header), 4);
                std::memcpy(&height, ser_bytes(header) + 4, 4);
                std::memcpy(&flags, ser_bytes(header) + 8, 4);
            }
        }
    }
    // Some pixel has a non-zero transparency byte; the header's flag answers when known.
    bool has_alpha() const {
        if (flags == IMAGE_OPAQUE) return false;
        if (flags == IMAGE_TRANSPARENT) return true;
        // Negative sides count as 0, and the product is taken in 64 bits because 70000 x 70000
        // would not fit in 32. It is then cut to the pixels the series holds, so a header that
        // claims more cannot lead the scan past the end.
        uint64_t n = (uint64_t)(width > 0 ? width : 0) * (uint64_t)(height > 0 ? height : 0);
        if (n > count) n = count;
        for (uint64_t i = 0; i < n; ++i)
            if (pixels[i] > 0x00FFFFFF) return true;
        return false;
    }
};
}  // namespace

// One byte per pixel as hex digits, a line break before every tenth pixel
// starting with the first.
template <typename Digits>
static void write_pixel_rows(MoldOptions* o, uint32_t first, uint32_t n, int digits, Digits pixel_digits) {
    // A break precedes pixels 0, 10, 20 and so on, at most n / 10 + 1 of them: 25 pixels take 3.
    // The callback must write exactly `digits` characters and answer the position after them, or
    // this sum no longer holds.
    char* p = mold_reserve(o->out, (uint64_t)n * digits + n / 10 + 1);
    for (uint32_t i = 0; i < n; ++i) {
        // Rows are counted from the first pixel written, not from the head of the image.
        if (i % 10 == 0) *p++ = '\n';
        p = pixel_digits(p, first + i);
    }
    mold_commit(o->out, p);
}

void mold_image(const Value* v, MoldOptions* o) {
    ImageView image(v);
    char size[40];
    int length = std::snprintf(size, sizeof size, "%dx%d #{", (int)image.width, (int)image.height);
    // Each opening has one "[" still to close, so the same ending serves both forms.
    mold_append_text(o, o->all ? "#[image! " : "make image! [");
    mold_append(o, size, (size_t)length);
    uint32_t first = val_index(v);
    // An index at or past the end leaves n at 0, and the pixel data is then empty.
    uint32_t n = first < image.count ? image.count - first : 0;
    const uint32_t* pixels = image.pixels;
    write_pixel_rows(o, first, n, 6, [pixels](char* p, uint32_t i) {
        uint32_t x = pixels[i];
        // Takes the low 24 bits, highest digit first, and leaves the top byte to the second block:
        // pixel 80FF0010 gives FF0010 here and 80 there.
        for (int shift = 20; shift >= 0; shift -= 4) *p++ = upper_hex[(x >> shift) & 15];
        return p;
    });
    // The test looks at the image from its head, not from the index. An image without transparency
    // gets no second block. Both blocks are hexadecimal whatever the binary-base option says.
    if (image.has_alpha()) {
        // Closes the colour block and opens the transparency block, which runs over the same
        // pixels in the same order.
        mold_append(o, "\n} #{", 5);
        write_pixel_rows(o, first, n, 2, [pixels](char* p, uint32_t i) {
            uint32_t alpha = pixels[i] >> 24;
            *p++ = upper_hex[alpha >> 4];
            *p++ = upper_hex[alpha & 15];
            return p;
        });
    }
    mold_append(o, "\n}]", 3);
}
