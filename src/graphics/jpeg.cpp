// JPEG decoding over libjpeg: a memory source, an error manager, and the
// library writing scanlines straight into the image's pixel rows. No C++
// exception may cross the library's frames: its error exit long-jumps back
// into run_decompress (which holds nothing with a destructor), the object is
// destroyed there, and 516 is raised only after the library has returned.
#include "core/load.h"
#include "graphics/codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

namespace {

struct MemorySource {
    jpeg_source_mgr pub;
    const JOCTET* data;
    size_t length;
    boolean start_of_file;
    bool* truncated;
};

const JOCTET END_OF_IMAGE[2] = {0xFF, JPEG_EOI};

void init_source(j_decompress_ptr cinfo) {
    reinterpret_cast<MemorySource*>(cinfo->src)->start_of_file = TRUE;
}

// The first call hands over all the data; a later one means it ran out.
boolean fill_input_buffer(j_decompress_ptr cinfo) {
    MemorySource* src = reinterpret_cast<MemorySource*>(cinfo->src);
    if (src->start_of_file && src->length > 0) {
        src->pub.next_input_byte = src->data;
        src->pub.bytes_in_buffer = src->length;
    } else {
        if (src->start_of_file) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        WARNMS(cinfo, JWRN_JPEG_EOF);
        *src->truncated = true;
        src->pub.next_input_byte = END_OF_IMAGE;
        src->pub.bytes_in_buffer = 2;
    }
    src->start_of_file = FALSE;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    if ((size_t)count > src->bytes_in_buffer) {
        // Past the end: what the next fill hands over (the end marker) follows.
        src->bytes_in_buffer = 0;
        fill_input_buffer(cinfo);
        return;
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= (size_t)count;
}

void term_source(j_decompress_ptr) {}

void install_memory_source(j_decompress_ptr cinfo, const uint8_t* data, size_t length, bool* truncated) {
    MemorySource* src = static_cast<MemorySource*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(MemorySource)));
    src->pub.init_source = init_source;
    src->pub.fill_input_buffer = fill_input_buffer;
    src->pub.skip_input_data = skip_input_data;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = term_source;
    src->pub.next_input_byte = nullptr;
    src->pub.bytes_in_buffer = 0;
    src->data = data;
    src->length = length;
    src->start_of_file = TRUE;
    src->truncated = truncated;
    cinfo->src = &src->pub;
}

struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void error_exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }
void emit_message(j_common_ptr, int) {}
void output_message(j_common_ptr) {}
void format_message(j_common_ptr, char* buffer) { buffer[0] = 0; }
void reset_error_mgr(j_common_ptr cinfo) {
    cinfo->err->num_warnings = 0;
    cinfo->err->msg_code = 0;
}

// Grey bytes or R, G, B triples at the start of a pixel row become pixel
// words, from the last so that no unread byte is overwritten.
void expand_row(uint8_t* row, uint32_t width, int components) {
    uint32_t* pixels = reinterpret_cast<uint32_t*>(row);
    for (uint32_t i = width; i-- > 0;) {
        uint32_t word = components == 1 ? row[i] * 0x010101u
                                         : (uint32_t)row[3 * i] << 16 | (uint32_t)row[3 * i + 1] << 8 | row[3 * i + 2];
        std::memcpy(pixels + i, &word, 4);
    }
}

// One pass over the data: the header only when `pixels` is null (the size is
// stored), else a full decode into width x height pixels. False when the
// library reported a fatal error or the output does not fit the pixels.
bool run_decompress(const uint8_t* data, size_t length, uint32_t* pixels, uint32_t* width, uint32_t* height,
                    bool* truncated) {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit;
    err.pub.emit_message = emit_message;
    err.pub.output_message = output_message;
    err.pub.format_message = format_message;
    err.pub.reset_error_mgr = reset_error_mgr;
    err.pub.trace_level = 0;
    err.pub.num_warnings = 0;
    err.pub.msg_code = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);
    install_memory_source(&cinfo, data, length, truncated);
    jpeg_read_header(&cinfo, TRUE);
    if (!pixels) {
        *width = cinfo.image_width;
        *height = cinfo.image_height;
        jpeg_destroy_decompress(&cinfo);
        return true;
    }
    jpeg_start_decompress(&cinfo);
    int components = cinfo.output_components;
    if (cinfo.output_width != *width || cinfo.output_height != *height || (components != 1 && components != 3)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[4];
        uint32_t first = cinfo.output_scanline;
        uint32_t wanted = cinfo.output_height - first < 4 ? cinfo.output_height - first : 4;
        for (uint32_t k = 0; k < wanted; ++k) rows[k] = reinterpret_cast<JSAMPROW>(pixels + (size_t)(first + k) * *width);
        JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, wanted);
        for (uint32_t k = 0; k < got; ++k) expand_row(rows[k], *width, components);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace

Value* decode_jpeg(const Value* binary) {
    Series* s = val_series(binary);
    const uint8_t* data = ser_bytes(s);
    size_t length = s->tail;
    uint32_t width = 0, height = 0;
    bool truncated = false;
    if (!run_decompress(data, length, nullptr, &width, &height, &truncated)) raise_bad_image();
    Value* image = make_decoded_image(width, height);
    // A cut-off stream would come back partly filled by the library: refused.
    if (!run_decompress(data, length, image_pixels(image), &width, &height, &truncated) || truncated)
        raise_bad_image();
    return image;
}
