// The image! datatype: a series of 32-bit pixels (image.h fixes the layout)
// with an ImageHeader series of its own in word 3 of the cell. Every copy gets
// a new header; insert, remove and clear recompute the height from the pixel
// count, so the pixels may pass width x height by less than a row.
#include "core/types/image.h"

#include "core/compare.h"
#include "core/context.h"
#include "core/error.h"
#include "core/natives.h"
#include "core/symbols.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"
#include "graphics/compositor.h"
#include "arg_slots.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// ---- constructors ------------------------------------------------------------------------

Value* make_image(int32_t width, int32_t height) {
    // Negative sides become 0 rather than an error, so the result may hold no pixels at all and
    // just the terminator unit.
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    // The product is formed in 64 bits. Even with both sides at 2147483647, (count + 1) * 4 stays
    // under 2^64, so the limit test below cannot be fooled by wrapping.
    uint64_t count = (uint64_t)width * (uint64_t)height;
    if ((count + 1) * 4 > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);
    // The header series must stay protected while the pixel series is made, because no cell refers
    // to it yet and that second allocation may collect garbage. The scope ends the protection on
    // return, when RESULT_VALUE holds both.
    GcProtectScope scope;
    Series* header = make_series(sizeof(ImageHeader), 1, false);
    ImageHeader fields{width, height, IMAGE_FLAGS_UNKNOWN};
    std::memcpy(ser_data(header), &fields, sizeof fields);
    protect_series(header);
    // One unit more than the pixel count is reserved for the terminator. The tail leaves it out,
    // and just that unit is zeroed here, so a caller has to clear or overwrite the pixels before
    // they are read.
    Series* pixels = make_series(count + 1, 4, false);
    pixels->tail = (uint32_t)count;
    std::memset(ser_data(pixels) + count * 4, 0, 4);
    set_series_value(RESULT_VALUE, T_IMAGE, pixels, 0);
    set_val_series_aux(RESULT_VALUE, ser_handle(header));
    return RESULT_VALUE;
}

// Entry point for dimensions read from encoded image data. Unlike make_image, a zero side is an
// error here, and the caller gets pixels that are already zeroed.
Value* make_decoded_image(uint64_t width, uint64_t height) {
    // The order matters: both sides are held to MAX_DECODED_SIDE before they are multiplied, so
    // the product is taken from bounded numbers, and the casts to int32_t come only after these
    // tests.
    if (width == 0 || height == 0 || width > MAX_DECODED_SIDE || height > MAX_DECODED_SIDE ||
        width * height > MAX_DECODED_PIXELS)
        raise_error_0(ERR_BAD_IMAGE);
    Value* image = make_image((int32_t)width, (int32_t)height);
    clear_image(image);
    return image;
}

// Zeroes whole rows from the head, whatever the cell's index is. Pixels beyond width x height are
// left as they were, and neither the header's size nor its flags change.
void clear_image(const Value* image) {
    ImageHeader* h = image_header(image);
    uint64_t n = (uint64_t)std::max(h->width, 0) * (uint64_t)std::max(h->height, 0);
    // The header can promise more than the series holds, so the smaller of the two counts bounds
    // the write.
    n = std::min<uint64_t>(n, image_pixel_count(image));
    std::memset(image_pixels(image), 0, n * 4);
}

// Coordinates are not clipped here: the caller must have fitted the rectangle into both images, as
// copy_rect does. Offsets are counted from each image's head, not from its position.
void copy_image_rect(const Value* dest, int32_t dx, int32_t dy, int32_t width, int32_t height,
                     const Value* source, int32_t sx, int32_t sy) {
    if (height <= 0 || width <= 0) return;
    uint32_t* d = image_pixels(dest);
    const uint32_t* s = image_pixels(source);
    // The widths are kept as int64_t so that row times width is computed in 64 bits.
    int64_t dw = image_header(dest)->width, sw = image_header(source)->width;
    for (int32_t row = 0; row < height; ++row)
        std::memmove(d + (dy + row) * dw + dx, s + (sy + row) * sw + sx, (size_t)width * 4);
}

// Answers from the header's flags when they are already decided, and scans the pixels only while
// they are unknown. With `store` the scan's result is written to the shared header, so the next
// call returns at once.
bool image_has_alpha(const Value* image, bool store) {
    ImageHeader* h = image_header(image);
    if (h->flags == IMAGE_OPAQUE) return false;
    if (h->flags == IMAGE_TRANSPARENT) return true;
    uint64_t n = (uint64_t)std::max(h->width, 0) * (uint64_t)std::max(h->height, 0);
    n = std::min<uint64_t>(n, image_pixel_count(image));
    const uint32_t* p = image_pixels(image);
    bool found = false;
    // A pixel above 0x00FFFFFF has a non-zero A byte: 0x01000000 counts, 0x00FFFFFF does not. The
    // loop stops at the first such pixel.
    for (uint64_t i = 0; i < n && !found; ++i) found = p[i] > 0x00FFFFFF;
    if (store) h->flags = found ? IMAGE_TRANSPARENT : IMAGE_OPAQUE;
    return found;
}

// Writes R, G, B from bits 16, 8 and 0, then A from bits 24 to 31 if asked, independent of the
// machine's byte order. `dest` needs count * 3 bytes, or count * 4 with alpha.
void image_to_rgb_bytes(uint8_t* dest, const uint32_t* pixels, uint32_t count, bool with_alpha) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t p = pixels[i];
        *dest++ = (uint8_t)(p >> 16);
        *dest++ = (uint8_t)(p >> 8);
        *dest++ = (uint8_t)p;
        if (with_alpha) *dest++ = (uint8_t)(p >> 24);
    }
}

// Takes the pixels from the cell's position to the tail as they lie in memory, four bytes each.
// The start is clamped to the tail, since the index can be left beyond it when the series shrinks
// through another cell.
Series* image_to_binary(const Value* image) {
    uint32_t n = val_length(image);
    return make_string(image_pixels(image) + std::min(val_index(image), image_pixel_count(image)), n * 4);
}

// ---- pixel routines -------------------------------------------------------------------------

void fill_pixels(uint32_t* p, uint32_t n, uint32_t colour, bool keep_alpha) {
    // The old A byte is ORed with the colour's own, so it survives unchanged only if the colour
    // has 0 there. An old A of 0x80 and a colour with 0x40 give 0xC0.
    if (keep_alpha)
        for (uint32_t i = 0; i < n; ++i) p[i] = colour | (p[i] & 0xFF000000u);
    else
        for (uint32_t i = 0; i < n; ++i) p[i] = colour;
}

// `stride` is the image width in pixels, not bytes, and each row starts `stride` pixels after the
// last. The caller makes sure that the rows lie inside the series; modify uses rows_that_fit for
// this.
void fill_pixel_rect(uint32_t* p, uint32_t width, uint32_t height, uint32_t stride, uint32_t colour, bool keep_alpha) {
    for (uint32_t row = 0; row < height; ++row) fill_pixels(p + (size_t)row * stride, width, colour, keep_alpha);
}

// R, G and B are masked out and kept, and only the top byte is replaced. modify, store_pixel and
// path_set use it to write a transparency.
void set_pixel_alpha(uint32_t* p, uint32_t n, uint8_t alpha) {
    for (uint32_t i = 0; i < n; ++i) p[i] = (p[i] & 0x00FFFFFFu) | (uint32_t)alpha << 24;
}

void set_pixel_alpha_rect(uint32_t* p, uint32_t width, uint32_t height, uint32_t stride, uint8_t alpha) {
    for (uint32_t row = 0; row < height; ++row) set_pixel_alpha(p + (size_t)row * stride, width, alpha);
}

// Returns n, not a special value, when nothing matches; find_pixel relies on this to recognise a
// miss. With `rgb_only` the mask is applied to both sides, so the A byte of the searched colour is
// ignored too.
uint32_t find_pixel_colour(const uint32_t* p, uint32_t n, uint32_t colour, bool rgb_only) {
    uint32_t mask = rgb_only ? 0x00FFFFFFu : 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; ++i)
        if ((p[i] & mask) == (colour & mask)) return i;
    return n;
}

// Same convention as find_pixel_colour: an offset from `p`, or n for no match.
uint32_t find_pixel_alpha(const uint32_t* p, uint32_t n, uint8_t alpha) {
    for (uint32_t i = 0; i < n; ++i)
        if ((p[i] >> 24) == alpha) return i;
    return n;
}

// Reads 3 * n bytes and leaves each pixel's A byte alone, so on a cleared image the result has A =
// 0 until bytes_to_alpha or set_pixel_alpha runs.
void rgb_bytes_to_pixels(uint32_t* p, const uint8_t* rgb, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i, rgb += 3)
        p[i] = (p[i] & 0xFF000000u) | (uint32_t)rgb[0] << 16 | (uint32_t)rgb[1] << 8 | rgb[2];
}

// Without keep_alpha the ranges may overlap, as memmove allows. With it the pixels are merged one
// at a time, front to back, taking colour from the source and A from the destination.
void copy_pixels_raw(uint32_t* dest, const uint32_t* source, uint32_t n, bool keep_alpha) {
    if (!keep_alpha) {
        std::memmove(dest, source, (size_t)n * 4);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) dest[i] = (source[i] & 0x00FFFFFFu) | (dest[i] & 0xFF000000u);
}

void alpha_to_bytes(uint8_t* dest, const uint32_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dest[i] = (uint8_t)(p[i] >> 24);
}

void bytes_to_alpha(uint32_t* p, const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) p[i] = (p[i] & 0x00FFFFFFu) | (uint32_t)bytes[i] << 24;
}

// The length byte is set to 4, so a pixel read back is always a four-part tuple in the order R, G,
// B, A: 0x40FF8000 becomes 255.128.0.64.
void pixel_to_tuple(Value* out, uint32_t pixel) {
    init_value(out, T_TUPLE);
    tuple_bytes(out)[0] = 4;
    uint8_t* parts = val_tuple(out);
    parts[0] = (uint8_t)(pixel >> 16);
    parts[1] = (uint8_t)(pixel >> 8);
    parts[2] = (uint8_t)pixel;
    parts[3] = (uint8_t)(pixel >> 24);
}

uint32_t tuple_to_pixel(const Value* tuple, uint32_t old_pixel) {
    const uint8_t* t = val_tuple(tuple);
    uint32_t alpha = val_tuple_len(tuple) > 3 ? (uint32_t)t[3] << 24 : (old_pixel & 0xFF000000u);
    return alpha | (uint32_t)t[0] << 16 | (uint32_t)t[1] << 8 | t[2];
}

// A tuple as a fill colour: its fourth part (0 when it has three) as the A byte.
static uint32_t tuple_colour(const Value* tuple) { return tuple_to_pixel(tuple, 0); }

// ---- make from a spec -----------------------------------------------------------------------

Value* make_image_from_spec(const Value* spec, Value* out) {
    // A spec that does not start with a non-negative size pair is reported by nullptr, so the
    // caller can choose the error. Problems found later in the spec raise from here.
    if (val_type(spec) != T_PAIR || val_pair_x(spec) < 0 || val_pair_y(spec) < 0) return nullptr;
    // The cell is copied out of RESULT_VALUE and protected on its own, and `out` is written only
    // once the whole spec has been accepted. `out` may therefore be RESULT_VALUE, as it is in
    // make_or_convert.
    Value image = *make_image(val_pair_x(spec), val_pair_y(spec));
    clear_image(&image);
    GcProtectScope scope;
    push_gc_protect(&image);
    uint32_t n = image_pixel_count(&image);
    uint32_t* pixels = image_pixels(&image);
    const Value* v = spec + 1;
    switch (val_type(v)) {
    case T_BINARY: {
        // Three bytes make a pixel. A trailing part of a triple is dropped, surplus bytes are
        // ignored, and pixels without data stay 0: 10 bytes for a 2x2 image fill three pixels and
        // leave the fourth clear.
        uint32_t count = std::min(val_length(v) / 3, n);
        rgb_bytes_to_pixels(pixels, val_bytes_at(v), count);
        ++v;
        if (val_type(v) == T_BINARY) {
            // A second binary gives one A byte for each pixel, in the same order. The image is
            // then marked transparent without a scan, even if those bytes are all 0.
            bytes_to_alpha(pixels, val_bytes_at(v), std::min(val_length(v), n));
            image_header(&image)->flags = IMAGE_TRANSPARENT;
            ++v;
        }
        break;
    }
    case T_TUPLE:
        fill_pixels(pixels, n, tuple_colour(v), false);
        ++v;
        if (val_type(v) == T_INTEGER) {
            set_pixel_alpha(pixels, n, (uint8_t)val_int(v));
            image_header(&image)->flags = IMAGE_TRANSPARENT;
            ++v;
        }
        break;
    case T_BLOCK: {
        uint32_t i = 0;
        // One tuple for each pixel, in row order. Reading stops when the image is full, so tuples
        // beyond width x height are not even type-checked, and missing ones leave cleared pixels.
        for (const Value* t = val_block_at(v); !is_end(t) && i < n; ++t, ++i) {
            if (val_type(t) != T_TUPLE) raise_error_1(ERR_INVALID_ARG, v);
            pixels[i] = tuple_colour(t);
        }
        ++v;
        break;
    }
    default:
        break;
    }
    // Each accepted part has moved `v` on, so anything but the end here is a part that was not
    // understood.
    if (!is_end(v)) raise_error_1(ERR_INVALID_ARG, v);
    *out = image;
    return out;
}

// ---- the handler --------------------------------------------------------------------------

namespace {

// Negative header sizes read as 0, so the unsigned arithmetic in the handler never starts from a
// huge number. A width of 0 is still possible and has to be tested before dividing.
uint32_t width_of(const Value* image) { return (uint32_t)std::max(image_header(image)->width, 0); }
uint32_t height_of(const Value* image) { return (uint32_t)std::max(image_header(image)->height, 0); }
// Cells share the pixel series but each has its own index, so removing through one can leave
// another beyond the tail. Clamping keeps `count - position` from wrapping below zero.
uint32_t position_of(const Value* image) { return std::min(val_index(image), image_pixel_count(image)); }

// Must follow any step that changes the pixel count. The division rounds down: 25 pixels in a
// width of 10 give height 2, and the last 5 stay in the series outside the counted rows.
void recompute_height(const Value* image) {
    uint32_t w = width_of(image);
    image_header(image)->height = w ? (int32_t)(image_pixel_count(image) / w) : 0;
}

int64_t clamp_decimal(double d) {
    // The negated comparisons also catch NaN, which fails both tests and so ends at the lower
    // bound. The bounds keep the cast to int64_t defined and leave room for adding a position
    // afterwards.
    if (!(d > -1e12)) return -1000000000000LL;
    if (!(d < 1e12)) return 1000000000000LL;
    return (int64_t)std::trunc(d);
}

// A selector as a pixel offset; a pair counts rows of the image's width, and
// one more for pick, poke and paths (which are 1-based).
int64_t selector_offset(const Value* image, const Value* selector, bool one_based, int bad_code) {
    switch (val_type(selector)) {
    case T_INTEGER: return val_int(selector);
    case T_DECIMAL: return clamp_decimal(val_decimal(selector));
    case T_PAIR:
        // Pairs count from 0x0. In an image 10 wide, 3x2 gives 2 * 10 + 3 = 23, or 24 when
        // one_based, which pick_position turns back into 23 pixels past the position.
        return (int64_t)val_pair_y(selector) * width_of(image) + val_pair_x(selector) + (one_based ? 1 : 0);
    // True selects the first pixel and false the second, in 1-based terms; navigate takes 1 off
    // where it needs a distance instead.
    case T_LOGIC: return val_logic(selector) ? 1 : 2;
    default: raise_error_1(bad_code, selector);
    }
}

// The pixel position of a 1-based pick or poke, or -1 for none.
int64_t pick_position(const Value* image, int64_t a) {
    // There is no pixel 0: 1 is the one at the position and -1 the one before it. At index 5, a =
    // 1 gives 5 and a = -1 gives 4.
    if (a == 0) return -1;
    int64_t p = (int64_t)position_of(image) + (a > 0 ? a - 1 : a);
    return p >= 0 && p < image_pixel_count(image) ? p : -1;
}

Value* answer_pixel(uint32_t pixel) {
    pixel_to_tuple(RESULT_VALUE, pixel);
    return RESULT_VALUE;
}

Value* answer_integer(int64_t n) {
    set_integer(INT_RESULT, (int32_t)n);
    return INT_RESULT;
}

// Moves the given cell itself and returns it, so no new cell is made. The index is clamped to
// between 0 and the tail, which lets callers pass any signed sum.
Value* with_index(Value* image, int64_t index) {
    int64_t n = image_pixel_count(image);
    set_val_index(image, (uint32_t)std::clamp<int64_t>(index, 0, n));
    return image;
}

Value* navigate(Value* args, int action) {
    Value* image = args;
    uint32_t n = image_pixel_count(image), h = position_of(image);
    switch (action) {
    case A_HEAD: return with_index(image, 0);
    case A_TAIL: return with_index(image, n);
    case A_HEADQ: return logic_value(h == 0);
    case A_TAILQ: return logic_value(h >= n);
    case A_NEXT: return h < n ? with_index(image, (int64_t)h + 1) : image;
    case A_BACK: return h > 0 ? with_index(image, (int64_t)h - 1) : image;
    case A_SKIP: case A_AT: {
        const Value* selector = args + skip_args::offset;
        int64_t a = selector_offset(image, selector, false, ERR_INVALID_ARG);
        // A pair is already a 0-based distance, so `at` treats it just as `skip` does. A logic
        // value is 1 or 2 and is brought down to 0 or 1.
        if (action == A_SKIP || val_type(selector) == T_PAIR) {
            if (val_type(selector) == T_LOGIC) a -= 1;
            return with_index(image, (int64_t)h + a);
        }
        // For `at`, 1 means the current position, so positive numbers lose one. From index 5, both
        // 1 and 0 stay at 5, 3 goes to 7 and -1 goes to 4.
        return with_index(image, (int64_t)h + (a > 0 ? a - 1 : a));
    }
    case A_INDEXQ:
        if (ref(args, indexq_args::xy)) {
            uint32_t w = width_of(image);
            // The pair is 0-based, column then row, and so matches pair selectors: index 23 in a
            // width of 10 gives 3x2, and `at` with 3x2 from the head returns there. A width of 0
            // answers 0x0 instead of dividing.
            set_pair(RESULT_VALUE, w ? (int32_t)(h % w) : 0, w ? (int32_t)(h / w) : 0);
            return RESULT_VALUE;
        }
        return answer_integer((int64_t)h + 1);
    default:  // A_LENGTHQ
        return answer_integer(n - h);
    }
}

// Unlike pick, which answers none, a missing pixel raises an error here. `last` also fails when
// the position is at the tail, even if there are pixels before it.
Value* ordinal(Value* image, int action) {
    uint32_t n = image_pixel_count(image), h = position_of(image);
    uint64_t p;
    if (action == A_LAST) {
        if (h >= n) raise_error_0(ERR_PAST_END);
        p = n - 1;
    } else {
        // Relies on the action codes from A_FIRST to A_TENTH being consecutive, so their
        // difference is the distance from the position.
        p = (uint64_t)h + (uint64_t)(action - A_FIRST);
        if (p >= n) raise_error_0(ERR_PAST_END);
    }
    return answer_pixel(image_pixels(image)[p]);
}

// Writes a tuple (colour, and the A byte when it has four parts) or a
// transparency (an integer 0-255 or a char) into one pixel.
void store_pixel(uint32_t* pixel, const Value* value) {
    switch (val_type(value)) {
    case T_TUPLE: *pixel = tuple_to_pixel(value, *pixel); return;
    case T_INTEGER:
        // An integer outside 0 to 255 breaks out to the same error as an unsupported type, so the
        // pixel is unchanged.
        if (val_int(value) < 0 || val_int(value) > 255) break;
        set_pixel_alpha(pixel, 1, (uint8_t)val_int(value));
        return;
    case T_CHAR: set_pixel_alpha(pixel, 1, (uint8_t)val_char(value)); return;
    default: break;
    }
    raise_error_1(ERR_INVALID_ARG, value);
}

// Finds the pixel as pick does, but a position outside the image is an error rather than none. The
// stored value is returned, not the image.
Value* poke_pixel(Value* image, const Value* selector, const Value* value) {
    int64_t p = pick_position(image, selector_offset(image, selector, true, ERR_INVALID_ARG));
    if (p < 0) raise_error_1(ERR_OUT_OF_RANGE, selector);
    store_pixel(image_pixels(image) + p, value);
    return const_cast<Value*>(value);
}

// An integer 0-255 for a transparency or grey level, else 314.
uint8_t byte_value(const Value* v) {
    if (val_int(v) < 0 || val_int(v) > 255) raise_error_1(ERR_OUT_OF_RANGE, v);
    return (uint8_t)val_int(v);
}

enum class PathWord { None, Size, Rgb, Alpha };

PathWord path_word(const Value* selector) {
    // None means that the selector is not a word and is to be taken as a position. A word other
    // than the three known ones raises, so callers never see it.
    if (val_type(selector) != T_WORD) return PathWord::None;
    uint32_t canon = val_word_canon(selector);
    if (canon == symbol_canon(intern_word("size"))) return PathWord::Size;
    if (canon == symbol_canon(intern_word("rgb"))) return PathWord::Rgb;
    if (canon == symbol_canon(intern_word("alpha"))) return PathWord::Alpha;
    raise_error_1(ERR_INVALID_PATH, selector);
}

Value* answer_binary(Series* bytes) {
    set_series_value(RESULT_VALUE, T_BINARY, bytes, 0);
    return RESULT_VALUE;
}

// The rgb and alpha words answer for the pixels from the position to the tail, while size
// describes the whole image. The binaries are new series, so changing them does not touch the
// image.
Value* path_get(Value* image, const Value* selector, PathWord word) {
    uint32_t h = position_of(image), n = val_length(image);
    uint32_t* pixels = image_pixels(image) + h;
    switch (word) {
    case PathWord::Size:
        set_pair(RESULT_VALUE, (int32_t)width_of(image), (int32_t)height_of(image));
        return RESULT_VALUE;
    case PathWord::Rgb: {
        // make_string gets only a size here; the bytes are written afterwards, and then the tail
        // and terminator are set to make the series complete.
        Series* out = make_string(nullptr, n * 3);
        image_to_rgb_bytes(ser_bytes(out), image_pixels(image) + h, n, false);
        out->tail = n * 3;
        terminate_series(out);
        return answer_binary(out);
    }
    case PathWord::Alpha: {
        Series* out = make_string(nullptr, n);
        alpha_to_bytes(ser_bytes(out), image_pixels(image) + h, n);
        out->tail = n;
        terminate_series(out);
        return answer_binary(out);
    }
    default: {
        // A position outside the image answers none, where path_set raises for the same selector
        // through poke_pixel.
        int64_t p = pick_position(image, selector_offset(image, selector, true, ERR_INVALID_PATH));
        (void)pixels;
        return p < 0 ? NONE_VALUE : answer_pixel(image_pixels(image)[p]);
    }
    }
}

Value* path_set(Value* image, const Value* selector, const Value* value, PathWord word) {
    uint32_t h = position_of(image), n = val_length(image);
    uint32_t* pixels = image_pixels(image) + h;
    switch (word) {
    case PathWord::Size: {
        // A negative size would make every row computation meaningless.
        if (val_type(value) != T_PAIR || val_pair_x(value) <= 0 || val_pair_y(value) < 0)
            raise_error_1(ERR_INVALID_ARG, value);
        int32_t w = val_pair_x(value);
        ImageHeader* header = image_header(image);
        header->width = w;
        // Changing the size never adds or drops pixels; it only regroups them into rows. The
        // height is capped by what the series holds: 100 pixels set to 30x10 become 30 wide and 3
        // high. The positive width checked above also makes this division possible.
        header->height = (int32_t)std::min<int64_t>(val_pair_y(value), image_pixel_count(image) / (uint32_t)w);
        return const_cast<Value*>(value);
    }
    case PathWord::Rgb:
        // Colours are written from the position to the tail with keep_alpha set. The colour from a
        // three-part tuple has an A byte of 0, so the pixels' own A bytes stay as they are.
        if (val_type(value) == T_TUPLE) {
            const uint8_t* t = val_tuple(value);
            uint32_t colour = (uint32_t)t[0] << 16 | (uint32_t)t[1] << 8 | t[2];
            if (val_tuple_len(value) > 3) colour |= (uint32_t)t[3] << 24;
            fill_pixels(pixels, n, colour, true);
        } else if (val_type(value) == T_INTEGER) {
            // Multiplying by 0x010101 repeats the grey level in R, G and B: 128, or 0x80, becomes
            // 0x808080.
            fill_pixels(pixels, n, byte_value(value) * 0x010101u, true);
        } else if (val_type(value) == T_BINARY) {
            // Writes as many whole triples as the binary has, up to the tail; pixels after those
            // keep their colour.
            rgb_bytes_to_pixels(pixels, val_bytes_at(value), std::min(n, val_length(value) / 3));
        } else {
            raise_error_1(ERR_INVALID_ARG, value);
        }
        return const_cast<Value*>(value);
    case PathWord::Alpha:
        if (val_type(value) == T_INTEGER) set_pixel_alpha(pixels, n, byte_value(value));
        else if (val_type(value) == T_BINARY) bytes_to_alpha(pixels, val_bytes_at(value), std::min(n, val_length(value)));
        else raise_error_1(ERR_INVALID_ARG, value);
        return const_cast<Value*>(value);
    default:
        return poke_pixel(image, selector, value);
    }
}

Value* path_step(Value* slots) {
    Value* image = slots;
    const Value* selector = slots + path_args::selector;
    const Value* value = slots + 2;
    uint8_t st = val_type(selector);
    // Types that can never select are refused before path_word, which would report them as None,
    // the same as a number.
    if (st != T_WORD && st != T_INTEGER && st != T_DECIMAL && st != T_LOGIC && st != T_PAIR)
        raise_error_1(ERR_INVALID_PATH, selector);
    PathWord word = path_word(selector);
    // An unset or end cell in the value slot means the path is being read; anything else there is
    // a value to store.
    if (is_unset(value) || is_end(value)) return path_get(image, selector, word);
    return path_set(image, selector, value, word);
}

// Rows of `stride` pixels from pixel `first` that hold `columns` pixels, so a
// rectangle never runs past the pixel series.
uint32_t rows_that_fit(uint32_t count, uint32_t first, uint32_t stride, uint32_t columns, uint32_t rows) {
    // Tested in this order so that neither subtraction can go below zero. `stride` must not be 0,
    // which is why callers pass at least 1.
    if (columns == 0 || first >= count || count - first < columns) return 0;
    // The last row needs only `columns` pixels, not a full stride. With 95 pixels, first 12,
    // stride 10 and 5 columns, 78 / 10 + 1 = 8 rows fit; the eighth covers 82 to 86, and a ninth
    // would need 92 to 96.
    uint64_t fit = (uint64_t)(count - first - columns) / stride + 1;
    return (uint32_t)std::min<uint64_t>(fit, rows);
}

// A new image holding `count` pixels of the source from `from`, shaped as copy
// shapes it: one row when they fit in the source width, else full rows.
Value* copy_pixels_shaped(const Value* source, uint32_t from, uint32_t count) {
    // `source` must not be RESULT_VALUE: make_image below overwrites that cell, and the source's
    // pixels are read after it. `from` and `count` must already lie within the series, as nothing
    // is clipped here.
    ImageHeader fields = *image_header(source);
    uint32_t w = std::max<uint32_t>(width_of(source), 1);
    int32_t width, height;
    // In a source 10 wide, 0 pixels give 10x0, 7 give 7x1, and 25 give 10x2. In the last case 5
    // pixels are left out, since the copy holds full rows only.
    if (count == 0) { width = (int32_t)w; height = 0; }
    else if (count <= w) { width = (int32_t)count; height = 1; }
    else { width = (int32_t)w; height = (int32_t)(count / w); }
    Value* copy = make_image(width, height);
    std::memcpy(image_pixels(copy), image_pixels(source) + from, (size_t)width * height * 4);
    // The pixels keep their A bytes, so the flags are carried over instead of the unknown state
    // that make_image sets.
    image_header(copy)->flags = fields.flags;
    return copy;
}

// Copies a rectangle whose top left corner is the position, clipped at the right and bottom edges.
// In a 10x10 image at index 23, the corner is column 3, row 2, so a request for 20x20 gives 7x8.
Value* copy_rect(const Value* source, const Value* size) {
    uint32_t w = width_of(source), hgt = height_of(source), h = position_of(source);
    int32_t column = w ? (int32_t)(h % w) : 0, row = w ? (int32_t)(h / w) : 0;
    int64_t x = std::min<int64_t>(std::max(val_pair_x(size), 0), (int64_t)w - column);
    int64_t y = std::min<int64_t>(std::max(val_pair_y(size), 0), (int64_t)hgt - row);
    // A position in an unfinished last row lies below the counted height, which makes the space
    // left 0 or less; the result is then an image without rows.
    x = std::max<int64_t>(x, 0);
    y = std::max<int64_t>(y, 0);
    // After a removal the pixels may hold fewer rows than the height says.
    y = rows_that_fit(image_pixel_count(source), (uint32_t)row * w + column, std::max(w, 1u), (uint32_t)x, (uint32_t)y);
    int32_t flags = image_header(source)->flags;
    Value* copy = make_image((int32_t)x, (int32_t)y);
    copy_image_rect(copy, 0, 0, (int32_t)x, (int32_t)y, source, column, row);
    image_header(copy)->flags = flags;
    return copy;
}

Value* copy_image(Value* args) {
    Value* image = args;
    uint32_t n = image_pixel_count(image), h = position_of(image);
    int64_t count = n - h;
    if (ref(args, copy_args::part)) {
        const Value* range = args + copy_args::range;
        switch (val_type(range)) {
        case T_INTEGER: count = val_int(range); break;
        case T_PAIR: return copy_rect(image, range);
        case T_IMAGE:
            // The difference of two indexes only means something within one pixel series, so an
            // image with another series is refused. A range that ends before the position gives a
            // negative count, which is clamped to 0 below.
            if (val_series_handle(range) != val_series_handle(image)) raise_error_1(ERR_INVALID_ARG, range);
            count = (int64_t)val_index(range) - (int64_t)val_index(image);
            break;
        default: raise_error_1(ERR_INVALID_ARG, range);
        }
    }
    count = std::clamp<int64_t>(count, 0, (int64_t)(n - h));
    return copy_pixels_shaped(image, h, (uint32_t)count);
}

Value* remove_pixels(Value* args) {
    Value* image = args;
    int64_t count = 1;
    if (ref(args, remove_args::part)) {
        const Value* range = args + remove_args::range;
        if (val_type(range) == T_INTEGER) count = val_int(range);
        else if (val_type(range) == T_IMAGE && width_of(range) != 0) count = (int64_t)val_index(range) - (int64_t)val_index(image);
        else raise_error_1(ERR_INVALID_ARG, range);
    }
    // With nothing to remove, at the tail or with a count of 0 or less, the pixels are left alone,
    // but the height is still brought into line with them.
    if (val_index(image) < image_pixel_count(image) && count > 0)
        remove_series_units(val_series(image), val_index(image), count);
    recompute_height(image);
    return image;
}

Value* clear_pixels(Value* image) {
    // Cuts the tail at the position and writes a new terminator there. Clearing from index 25 in a
    // width of 10 leaves 25 pixels and a height of 2.
    uint32_t h = position_of(image);
    Series* s = val_series(image);
    if (h < s->tail) {
        s->tail = h;
        terminate_series(s);
    }
    recompute_height(image);
    return image;
}

// insert and change share one engine; `insert` opens the room first.
Value* modify(Value* args, bool insert) {
    using namespace insert_args;
    Value* image = args;
    const Value* value = args + insert_args::value;
    uint32_t w = width_of(image);
    // Without a width there are no rows to place anything in, and the divisions below would fail,
    // so the image is returned as it is, before the value's type is checked.
    if (w == 0) return image;
    uint32_t H = height_of(image);
    uint8_t vt = val_type(value);
    if (vt != T_INTEGER && vt != T_TUPLE && vt != T_BINARY && vt != T_IMAGE) raise_error_1(ERR_INVALID_ARG, value);
    if (vt == T_INTEGER && (val_int(value) < 0 || val_int(value) > 255)) raise_error_1(ERR_INVALID_ARG, value);
    bool keep = ref(args, only);
    uint32_t h = position_of(image);
    uint32_t column = h % w, row = h / w;
    // A change must stay within the existing rows, whereas an insert makes its own, so its limit
    // is in effect absent. In an unfinished last row a change has no room, and row counts come out
    // as 0 or less.
    int64_t room_rows = insert ? INT64_MAX : (int64_t)H - row;  // rows a change may reach

    int64_t repeat = 1;
    bool rect = false;
    int64_t rect_x = 0, rect_y = 0;
    if (ref(args, dup)) {
        const Value* times = args + count;
        if (val_type(times) == T_INTEGER) {
            if (val_int(times) <= 0) return image;
            repeat = val_int(times);
        } else if (val_type(times) == T_PAIR) {
            // A pair repeats the value over a rectangle starting at the position, clipped at the
            // right edge so that it cannot spill into the next row.
            rect_x = std::min<int64_t>(std::max(val_pair_x(times), 0), (int64_t)w - column);
            rect_y = std::min<int64_t>(std::max(val_pair_y(times), 0), room_rows);
            if (rect_x <= 0 || rect_y <= 0) return image;
            rect = true;
            // An insert opens whole rows even for a narrow rectangle, so that the pixels after it
            // keep their columns. In a width of 10, 3x2 opens 20 pixels and then fills 6 of them.
            if (insert) repeat = rect_y * w;
        } else {
            raise_error_1(ERR_INVALID_ARG, times);
        }
    }

    int64_t run = 1, columns = 0, rows = 0;
    if (vt == T_IMAGE) {
        columns = std::min<int64_t>(width_of(value), (int64_t)w - column);
        rows = std::min<int64_t>(height_of(value), room_rows);
    } else if (vt == T_BINARY) {
        // A binary supplies whole pixels of four bytes; one to three bytes left over are not used.
        run = val_length(value) / 4;
    }
    // The part limit measures the value, not the image being changed, so it applies only to a
    // binary or an image. With an integer or a tuple it is an error.
    if (ref(args, part)) {
        const Value* limit = args + range;
        if (vt == T_BINARY) {
            if (val_type(limit) == T_INTEGER) run = val_int(limit);
            else if (val_type(limit) == T_BINARY && val_series_handle(limit) == val_series_handle(value))
                run = ((int64_t)val_index(limit) - (int64_t)val_index(value)) / 4;
            else raise_error_1(ERR_INVALID_ARG, limit);
        } else if (vt == T_IMAGE) {
            if (val_type(limit) == T_INTEGER) {
                columns = val_int(limit);
                rows = 1;
            } else if (val_type(limit) == T_IMAGE && val_series_handle(limit) == val_series_handle(value)) {
                if (width_of(limit) == 0) raise_error_1(ERR_INVALID_ARG, limit);
                // The distance between the two positions in the source is turned into a shape. A
                // distance of 25 with a source 10 wide gives rows = 2, and a distance shorter than
                // one row still counts as one.
                int64_t d = (int64_t)val_index(limit) - (int64_t)val_index(value);
                columns = std::min<int64_t>(d, w);
                rows = std::max<int64_t>(d / width_of(limit), 1);
            } else if (val_type(limit) == T_PAIR) {
                columns = val_pair_x(limit);
                rows = val_pair_y(limit);
            } else {
                raise_error_1(ERR_INVALID_ARG, limit);
            }
            columns = std::min<int64_t>(std::max<int64_t>(columns, 0), (int64_t)w - column);
            rows = std::min<int64_t>(std::max<int64_t>(rows, 0), room_rows);
            if (columns == 0 || rows == 0) return image;
        } else {
            raise_error_1(ERR_INVALID_ARG, limit);
        }
    }
    // As with a rectangle, an inserted image takes up whole rows of the target, however narrow it
    // is.
    if (vt == T_IMAGE) run = rows * w;
    // A limit may be negative or ask for more than the binary holds, so the run is brought back to
    // the pixels that are really there.
    if (vt == T_BINARY) run = std::clamp<int64_t>(run, 0, val_length(value) / 4);

    Series* pixels_series = val_series(image);
    if (insert) {
        int64_t total = repeat * std::max<int64_t>(run, 0);
        // The errors this function raises for its arguments or for size come before the series is
        // expanded, so a refused insert leaves the image unchanged. The 1 stands for the
        // terminator unit, as in make_image.
        if ((uint64_t)total + pixels_series->tail + 1 > MAX_SERIES_BYTES / 4) raise_error_0(ERR_NO_MEMORY);
        if (total > 0) {
            expand_series(pixels_series, h, (uint64_t)total);
            // The opened room must be cleared because it may not be filled completely: columns to
            // the right of a narrow image or rectangle are never written and stay 0.
            std::memset(ser_data(pixels_series) + (size_t)h * 4, 0, (size_t)total * 4);
        }
        recompute_height(image);
        // New pixels have no A byte worth keeping, so an insert stores the value's own, whatever
        // the refinement says.
        keep = false;
    }

    // The tail and the data address are read only after a possible expand_series, so that they
    // belong to the series in its enlarged state.
    uint32_t n = pixels_series->tail;
    uint32_t* pixels = reinterpret_cast<uint32_t*>(ser_data(pixels_series));
    if (vt == T_INTEGER || vt == T_TUPLE) {
        uint8_t alpha = vt == T_INTEGER ? (uint8_t)val_int(value) : 0;
        uint32_t colour = vt == T_TUPLE ? tuple_colour(value) : 0;
        if (rect) {
            // The rectangle was clipped against the header's size; this fits it to the pixels
            // actually present, which is what the two rectangle routines depend on.
            uint32_t fit = rows_that_fit(n, h, w, (uint32_t)rect_x, (uint32_t)rect_y);
            if (vt == T_INTEGER) set_pixel_alpha_rect(pixels + h, (uint32_t)rect_x, fit, w, alpha);
            else fill_pixel_rect(pixels + h, (uint32_t)rect_x, fit, w, colour, keep);
        } else {
            // Without a pair the value runs on across row ends and stops at the tail.
            uint32_t span = (uint32_t)std::min<int64_t>(repeat, n - h);
            if (vt == T_INTEGER) set_pixel_alpha(pixels + h, span, alpha);
            else fill_pixels(pixels + h, span, colour, keep);
        }
    } else if (vt == T_BINARY) {
        const uint32_t* source = reinterpret_cast<const uint32_t*>(val_bytes_at(value));
        uint32_t at = h;
        // Lays the run down `repeat` times in succession. The last copy is cut at the tail, and an
        // empty run ends the loop at once instead of spinning through the count.
        for (int64_t k = 0; k < repeat && at < n && run > 0; ++k) {
            uint32_t span = (uint32_t)std::min<int64_t>(run, n - at);
            uint32_t word[1];
            for (uint32_t i = 0; i < span; ++i) {  // the binary's bytes need not be aligned
                std::memcpy(word, source + i, 4);
                copy_pixels_raw(pixels + at + i, word, 1, keep);
            }
            at += span;
        }
    } else {
        // From the source's first pixel, clipped to both images.
        uint32_t sw = width_of(value);
        // The columns were clipped to the target before; here they are clipped to the source, so
        // that a row never reads on into the source's next one.
        uint32_t cols = (uint32_t)std::min<int64_t>(columns, sw);
        uint32_t fit = rows_that_fit(n, h, w, cols, (uint32_t)std::min<int64_t>(rows, height_of(value)));
        // The first call bounds the rows by the target's pixels and this one by the source's,
        // whose series may also hold less than its header says.
        fit = std::min(fit, rows_that_fit(image_pixel_count(value), 0, std::max(sw, 1u), cols, fit));
        const uint32_t* source = image_pixels(value);
        for (uint32_t y = 0; y < fit; ++y)
            std::memmove(pixels + h + (size_t)y * w, source + (size_t)y * sw, (size_t)cols * 4);
    }
    recompute_height(image);
    // The cell's index has not moved, so both insert and change answer the image at the position
    // where they started.
    return image;
}

[[noreturn]] void raise_refinement_unusable(const char* name) {
    Value word, type;
    init_word_cell(&word, intern_word(name), T_REFINEMENT);
    make_datatype_value(&type, T_IMAGE);
    raise_error_2(ERR_CANNOT_USE, &word, &type);
}

Value* find_pixel(Value* args) {
    using namespace find_args;
    Value* image = args;
    const Value* value = args + find_args::value;
    static const struct { int slot; const char* name; } unusable[] = {
        {case_, "case"}, {any, "any"}, {with, "with"}, {skip, "skip"}, {last, "last"}, {reverse, "reverse"}};
    for (auto& u : unusable)
        if (ref(args, u.slot)) raise_refinement_unusable(u.name);
    // The index is taken unclamped, so each search tests it against n before forming n - h.
    uint32_t n = image_pixel_count(image), h = val_index(image);
    uint32_t found;
    const uint32_t* pixels = image_pixels(image);
    switch (val_type(value)) {
    case T_INTEGER:
        if (val_int(value) < 0 || val_int(value) > 255) raise_error_1(ERR_OUT_OF_RANGE, value);
        if (h >= n) return NONE_VALUE;
        found = h + find_pixel_alpha(pixels + h, n - h, (uint8_t)val_int(value));
        break;
    case T_TUPLE:
        if (h >= n) return NONE_VALUE;
        found = h + find_pixel_colour(pixels + h, n - h, tuple_colour(value),
                                      val_tuple_len(value) <= 3 || ref(args, only));
        break;
    case T_BINARY: case T_IMAGE: return NONE_VALUE;
    default: raise_error_1(ERR_INVALID_ARG, value);
    }
    // The pixel searches return their length on a miss, so h + (n - h) = n marks not found.
    if (found >= n) return NONE_VALUE;
    if (ref(args, match)) {
        // A match counts only at the position itself, and the answer is then the place just after
        // it.
        if (found != h) return NONE_VALUE;
        return with_index(image, (int64_t)found + 1);
    }
    return with_index(image, (int64_t)found + (ref(args, tail) ? 1 : 0));
}

// to image! of a binary: the bytes as stored pixels, a width chosen by size.
Value* image_from_binary(const Value* binary) {
    uint32_t bytes = val_length(binary);
    // Incomplete pixels at the end are dropped. Under 100 pixels make a single row, under 10000 a
    // width of 100, and more a width of 500.
    uint32_t u = bytes / 4;
    uint32_t w = u < 100 ? std::max(u, 1u) : u < 10000 ? 100 : 500;
    // Rounds up so that no pixel is lost: 250 pixels give 100x3, of which the last 50 stay at the
    // 0 written by clear_image. Fewer than 4 bytes give 1x0.
    uint32_t hgt = (u + w - 1) / w;
    Value* image = make_image((int32_t)w, (int32_t)hgt);
    clear_image(image);
    std::memcpy(image_pixels(image), val_bytes_at(binary), (size_t)u * 4);
    return image;
}

Value* make_or_convert(Value* args, int action) {
    const Value* spec = args + make_args::spec;
    bool from_image = val_type(args) == T_IMAGE;
    // Making from an existing image with none or an empty block copies that image from its
    // position on. It is tested first because an empty block would otherwise go to
    // make_image_from_spec.
    if (from_image && action == A_MAKE &&
        (is_none(spec) || (val_type(spec) == T_BLOCK && val_length(spec) == 0)))
        return copy_pixels_shaped(args, position_of(args), val_length(args));
    switch (val_type(spec)) {
    case T_IMAGE: return copy_pixels_shaped(spec, position_of(spec), val_length(spec));
    case T_OBJECT: return face_to_image(spec);
    case T_PAIR:
        // A pair or a block describes a new image and is valid for `make` alone, while a binary is
        // raw pixels and valid for `to` alone. The other combinations leave the switch and raise.
        if (action == A_MAKE) {
            Value* image = make_image(std::max(val_pair_x(spec), 0), std::max(val_pair_y(spec), 0));
            clear_image(image);
            return image;
        }
        break;
    case T_BLOCK:
        if (action == A_MAKE) {
            if (!make_image_from_spec(val_block_at(spec), RESULT_VALUE)) raise_error_1(ERR_INVALID_ARG, spec);
            return RESULT_VALUE;
        }
        break;
    case T_BINARY:
        if (action == A_TO) return image_from_binary(spec);
        break;
    default: break;
    }
    raise_error_1(ERR_INVALID_ARG, spec);
}

// The result is as wide as the wider image and as high as the higher one. Where both have a pixel
// the operation applies; where one has, that pixel is copied; elsewhere it stays 0. Both are read
// from their heads, whatever their positions.
Value* combine(Value* args, int action) {
    const Value* a = args;
    const Value* b = args + and_args::value2;
    if (val_type(b) != T_IMAGE) raise_action_not_supported(T_IMAGE, action);
    uint32_t aw = width_of(a), ah = height_of(a), bw = width_of(b), bh = height_of(b);
    uint32_t w = std::max(aw, bw), hgt = std::max(ah, bh);
    Value* out = make_image((int32_t)w, (int32_t)hgt);
    clear_image(out);
    uint32_t* o = image_pixels(out);
    const uint32_t* pa = image_pixels(a);
    const uint32_t* pb = image_pixels(b);
    uint32_t na = image_pixel_count(a), nb = image_pixel_count(b);
    for (uint32_t y = 0; y < hgt; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Each image has its own width, so the same column and row give different offsets.
            // They are also checked against the pixel counts, since a height may cover more than
            // the series holds.
            uint64_t ia = (uint64_t)y * aw + x, ib = (uint64_t)y * bw + x;
            bool in_a = x < aw && y < ah && ia < na, in_b = x < bw && y < bh && ib < nb;
            uint32_t& p = o[(size_t)y * w + x];
            if (in_a && in_b) p = action == A_AND ? pa[ia] & pb[ib] : action == A_OR ? pa[ia] | pb[ib] : pa[ia] ^ pb[ib];
            else if (in_a) p = pa[ia];
            else if (in_b) p = pb[ib];
        }
    return out;
}

Value* complement_image(const Value* image) {
    uint32_t w = width_of(image), hgt = height_of(image), h = position_of(image);
    Value* out = make_image((int32_t)w, (int32_t)hgt);
    clear_image(out);
    // The result has the full size but is filled from the position: a 10x2 image at index 5 gives
    // 15 inverted pixels followed by 5 zeros.
    uint32_t count = std::min<uint64_t>((uint64_t)w * hgt, image_pixel_count(image) - h);
    uint32_t* o = image_pixels(out);
    const uint32_t* s = image_pixels(image) + h;
    // The inversion covers all 32 bits, so the A byte flips too: 0x00FF0000 becomes 0xFF00FFFF.
    for (uint32_t i = 0; i < count; ++i) o[i] = ~s[i];
    return out;
}

Value* compare_images(Value* args, int action) {
    const Value* a = args;
    const Value* b = args + equalq_args::value2;
    // Equality questions have an answer for a value of any type, while the ordering ones need a
    // second image and raise a type error without it.
    if (val_type(b) != T_IMAGE) {
        if (is_equality_action(action)) return logic_value(unlike_equality_answer(action));
        raise_type_error(ERR_EXPECT_SET, T_IMAGE, val_type(b));
    }
    if (val_index(b) > image_pixel_count(b)) raise_error_0(ERR_PAST_END);
    // Sameness means one pixel series and one index; two images with equal contents but separate
    // series are not the same.
    if (action == A_SAMEQ)
        return logic_value(val_series_handle(a) == val_series_handle(b) && val_index(a) == val_index(b));
    // Images have no order at this level, so greater, lesser, minimum and maximum are refused even
    // between two images.
    if (!is_equality_action(action)) raise_action_not_supported(T_IMAGE, action);
    // The sizes are compared first, because equal pixels in other rows are another picture: 2x3
    // and 3x2 differ whatever they hold. The pixels are then compared from each position.
    bool equal = width_of(a) == width_of(b) && height_of(a) == height_of(b) && compare_binaries(a, b, true) == 0;
    // Depends on the order of the action codes: the two not-equal actions must be numbered from
    // A_NOT_EQUALQ upwards, and the equal ones below it.
    return logic_value(action >= A_NOT_EQUALQ ? !equal : equal);
}

}  // namespace

// `args` is the row of argument cells, with the image first and refinements and operands at the
// offsets from arg_slots.h. Many branches move or return that first cell itself, so the caller
// must expect it to change.
Value* image_actions(Value* args, int action) {
    Value* image = args;
    switch (action) {
    case A_AND: case A_OR: case A_XOR:
        return combine(args, action);
    case A_SAMEQ: case A_EQUALQ: case A_STRICT_EQUALQ: case A_NOT_EQUALQ: case A_STRICT_NOT_EQUALQ:
    case A_GREATERQ: case A_LESSERQ: case A_GREATER_OR_EQUALQ: case A_LESSER_OR_EQUALQ:
    case A_MINIMUM: case A_MAXIMUM:
        return compare_images(args, action);
    case A_COMPLEMENT:
        return complement_image(image);
    case A_HEAD: case A_TAIL: case A_HEADQ: case A_TAILQ: case A_NEXT: case A_BACK:
    case A_SKIP: case A_AT: case A_INDEXQ: case A_LENGTHQ:
        return navigate(args, action);
    case A_PICK: {
        // Shares its selector rules with poke and paths; a position outside the image answers
        // none.
        int64_t p = pick_position(image, selector_offset(image, args + pick_args::index, true, ERR_INVALID_ARG));
        return p < 0 ? NONE_VALUE : answer_pixel(image_pixels(image)[p]);
    }
    case A_FIRST: case A_SECOND: case A_THIRD: case A_FOURTH: case A_FIFTH: case A_SIXTH:
    case A_SEVENTH: case A_EIGHTH: case A_NINTH: case A_TENTH: case A_LAST:
        return ordinal(image, action);
    case A_POKE:
        return poke_pixel(image, args + poke_args::index, args + poke_args::data);
    case A_PATH:
        return path_step(args);
    case A_FIND:
        return find_pixel(args);
    case A_INSERT:
        return modify(args, true);
    case A_CHANGE:
        return modify(args, false);
    case A_REMOVE:
        return remove_pixels(args);
    case A_CLEAR:
        return clear_pixels(image);
    case A_COPY:
        return copy_image(args);
    case A_MAKE: case A_TO:
        return make_or_convert(args, action);
    default:
        break;
    }
    raise_action_not_supported(T_IMAGE, action);
}

// ---- the slot row ------------------------------------------------------------------

// compare_values' order of two images: their pixels from the positions.
static int order_images(const Value* a, const Value* b, bool) { return compare_binaries(a, b, true); }

// Connects the datatype to the rest of the interpreter. mold and form share one routine, so both
// produce the same text for an image, and the mark layout names how the collector walks such a
// cell.
extern constinit const TypeSlots image_slots = {
    .actions = image_actions,
    .mold = mold_image,
    .form = mold_image,
    .compare = order_images,
    .hash = hash_image,
    .mark = MarkLayout::image,
};
