// The sound component: sound objects (system/standard/sound), WAV loading,
// format conversion and the sound:// device. Samples in a sound object are
// unsigned, 16-bit ones high byte first (32768 silence); the host output
// takes 16-bit samples signed, low byte first. Only one sound port is open.
#include "ports/port.h"
#include "ports/wait.h"
#include "core/boot.h"
#include "core/components.h"
#include "core/context.h"
#include "core/error.h"
#include "core/load.h"
#include "host/os_sound.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Fields of a sound object, by position.
enum SoundField { SF_TYPE = 1, SF_RATE, SF_CHANNELS, SF_BITS, SF_VOLUME, SF_DATA, SF_COUNT };
// Entry i - 1 names field i, because the sound fields start at position 1 of the frame.
const char* const sound_field_names[] = {"type", "rate", "channels", "bits", "volume", "data"};

// Tells whether a port is open, not whether the host output is: the output opens with the first
// insert, and clear closes it while the port stays open.
bool sound_port_open = false;
// Holds good only while the output is open; sound_play sets it after each successful open.
SoundFormat device_format{1, 16, 44100};  // of the open output

Frame* sound_frame(const Value* sound) { return frm(val_object_frame(sound)); }
// Answers the cell inside the object, not a copy, so writing through it changes the caller's
// sound.
Value* sound_field(const Value* sound, int field) { return frame_value(sound_frame(sound), (uint32_t)field); }

// An object with the six fields of system/standard/sound in their places.
bool is_sound_layout(const Value* v) {
    if (!is_type(v, T_OBJECT)) return false;
    Frame* f = sound_frame(v);
    // SF_COUNT is 7: cell 0 and the six fields. Further fields behind them are allowed.
    if (frame_length(f) < SF_COUNT) return false;
    for (int i = SF_TYPE; i < SF_COUNT; ++i)
        if (val_word_canon(frame_key(f, (uint32_t)i)) != symbol_canon(intern_word(sound_field_names[i - 1]))) return false;
    return true;
}

// ---- sample data ------------------------------------------------------------------------------

std::vector<uint8_t> data_bytes(const Value* sound) {
    // The bytes are copied, so conversions can work freely and the object's binary stays as it was
    // until set_data replaces it.
    const Value* data = sound_field(sound, SF_DATA);
    const uint8_t* b = val_bytes_at(data);
    return std::vector<uint8_t>(b, b + val_length(data));
}

void set_data(const Value* sound, const std::vector<uint8_t>& bytes) {
    // Keeps the length within what a signed 32-bit count can hold.
    if (bytes.size() > 0x7FFFFFF0u) raise_error_0(ERR_NO_MEMORY);
    // A fresh series is made rather than the old one overwritten, so another value sharing the old
    // binary keeps its bytes. The extra byte is for the closing zero.
    Series* s = make_series(bytes.size() + 1, 1, false);
    if (!bytes.empty()) std::memcpy(ser_bytes(s), bytes.data(), bytes.size());
    s->tail = (uint32_t)bytes.size();
    ser_bytes(s)[s->tail] = 0;
    set_series_value(sound_field(sound, SF_DATA), T_BINARY, s, 0);
}

// Sample i of a buffer of `bits`-bit samples, as an unsigned value.
uint32_t sample_at(const std::vector<uint8_t>& d, size_t i, int bits) {
    // The index counts samples, not bytes: 16-bit sample 1 lies in bytes 2 and 3, and 0x80 0x01
    // there gives 32769.
    return bits == 16 ? (uint32_t)d[2 * i] << 8 | d[2 * i + 1] : d[i];
}

// Appends in the same order sample_at reads: 0x1234 goes out as 0x12, then 0x34.
void put_sample(std::vector<uint8_t>& d, uint32_t v, int bits) {
    if (bits == 16) { d.push_back((uint8_t)(v >> 8)); d.push_back((uint8_t)v); }
    else d.push_back((uint8_t)v);
}

// The direction follows from the source count alone, so the caller must let through only one to
// two or two to one.
std::vector<uint8_t> convert_channels(const std::vector<uint8_t>& d, int from, int to, int bits) {
    size_t width = (size_t)bits / 8, samples = d.size() / width;
    std::vector<uint8_t> out;
    out.reserve(from == 1 ? d.size() * 2 : d.size() / 2 + 1);
    if (from == 2) {
        // Each pair becomes its average, 100 and 201 giving 150. The sum of two 16-bit samples
        // fits easily in 32 bits, and a last sample without a partner is dropped.
        for (size_t i = 0; i + 1 < samples; i += 2)
            put_sample(out, (sample_at(d, i, bits) + sample_at(d, i + 1, bits)) / 2, bits);
    } else {
        // Every mono sample is written twice, once for each channel.
        for (size_t i = 0; i < samples; ++i) {
            uint32_t v = sample_at(d, i, bits);
            put_sample(out, v, bits);
            put_sample(out, v, bits);
        }
    }
    (void)to;
    return out;
}

// Relies on the high byte coming first. Narrowing keeps every first byte, 0x80FF becoming 0x80;
// widening adds a zero low byte, 0x80 becoming 0x8000, so silence stays silence.
std::vector<uint8_t> convert_bits(const std::vector<uint8_t>& d, int from) {
    std::vector<uint8_t> out;
    if (from == 16) {
        out.reserve(d.size() / 2);
        for (size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(d[i]);
    } else {
        out.reserve(d.size() * 2);
        for (uint8_t b : d) { out.push_back(b); out.push_back(0); }
    }
    return out;
}

// Each channel of neighbouring frames averaged into one frame.
std::vector<uint8_t> halve_rate(const std::vector<uint8_t>& d, int channels, int bits) {
    // Division rounds down, so bytes of an unfinished last frame are left out.
    size_t frame = (size_t)channels, frames = d.size() / ((size_t)bits / 8) / frame;
    std::vector<uint8_t> out;
    // Two frames make one. With an odd count the last frame is averaged with itself and so kept: 5
    // frames become 3.
    for (size_t f = 0; f < frames; f += 2)
        for (size_t c = 0; c < frame; ++c) {
            uint32_t a = sample_at(d, f * frame + c, bits);
            uint32_t b = f + 1 < frames ? sample_at(d, (f + 1) * frame + c, bits) : a;
            put_sample(out, (a + b) / 2, bits);
        }
    return out;
}

// n frames become 2n - 1: each frame, then the average of it and the next.
std::vector<uint8_t> double_rate(const std::vector<uint8_t>& d, int channels, int bits) {
    size_t frame = (size_t)channels, frames = d.size() / ((size_t)bits / 8) / frame;
    std::vector<uint8_t> out;
    out.reserve(d.size() * 2);
    // Mono samples 10, 20, 30 become 10, 15, 20, 25, 30. The last frame has no successor to
    // average with, hence the early exit.
    for (size_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < frame; ++c) put_sample(out, sample_at(d, f * frame + c, bits), bits);
        if (f + 1 == frames) break;
        for (size_t c = 0; c < frame; ++c)
            put_sample(out, (sample_at(d, f * frame + c, bits) + sample_at(d, (f + 1) * frame + c, bits)) / 2, bits);
    }
    return out;
}

// Reads without a type test, so the field must be known to be an integer; insert_sound checks this
// before any conversion or playing.
int field_int(const Value* sound, int field) { return val_int(sound_field(sound, field)); }

// Converts the object's data to the format, in place: channels, then bits,
// then rate; 305 for a change no step makes.
void convert_sound_format(const Value* sound, const SoundFormat& to) {
    // All steps work on this copy. The integer fields follow along, and the data is stored once at
    // the end.
    std::vector<uint8_t> d = data_bytes(sound);
    int channels = field_int(sound, SF_CHANNELS), bits = field_int(sound, SF_BITS), rate = field_int(sound, SF_RATE);
    if (channels != to.channels) {
        if (!((channels == 1 && to.channels == 2) || (channels == 2 && to.channels == 1)))
            raise_error_1(ERR_INVALID_ARG, sound_field(sound, SF_CHANNELS));
        d = convert_channels(d, channels, to.channels, bits);
        // The local count has to follow the data, because the rate steps below use it to find the
        // frames.
        channels = to.channels;
        set_integer(sound_field(sound, SF_CHANNELS), channels);
    }
    if (bits != to.bits) {
        d = convert_bits(d, bits);
        bits = to.bits;
        set_integer(sound_field(sound, SF_BITS), bits);
    }
    // The rate changes only by factors of two: 44100 to 11025 halves twice. From 48000 to 44100
    // neither loop runs, as 24000 is too low and 96000 too high, and the error below follows.
    while (rate / 2 >= to.rate) { d = halve_rate(d, channels, bits); rate /= 2; }
    // Compared in 64 bits, so doubling a high rate cannot overflow; inside the loop the result is
    // at most the wanted rate.
    while ((int64_t)rate * 2 <= to.rate) { d = double_rate(d, channels, bits); rate *= 2; }
    set_integer(sound_field(sound, SF_RATE), rate);
    set_data(sound, d);
    // Raised after the data is stored, so the object is left changed but consistent: its fields
    // describe the data it now holds.
    if (rate != to.rate) raise_error_1(ERR_INVALID_ARG, sound_field(sound, SF_RATE));
}

// ---- the playback format ----------------------------------------------------------------------

const int fallback[12] = {0, 0, 0, 1, 0, 1, 4, 5, 4, 5, 8, 9};

SoundFormat pick_device_format(const SoundFormat& wanted) {
    // An open output fixes the format, and further sounds are converted to it.
    if (sound_output_is_open()) return device_format;
    int rate_bits = wanted.rate == 11025 ? 0 : wanted.rate == 22050 ? 1 : wanted.rate == 44100 ? 2 : -1;
    // Other rates have no index in the table; the wanted format goes back unchanged, and opening
    // the output decides whether it works.
    if (rate_bits < 0) return wanted;
    uint32_t supported = sound_output_formats();
    // Bit 0 means 16-bit, bit 1 stereo, and the bits above give the rate: 16-bit stereo at 22050
    // is 1 + 2 + 4 = 7. The fallbacks from there are 5, 1 and 0: first mono, then half the rate,
    // then 8 bits. Each entry is below its index, so the walk ends.
    int index = (wanted.bits == 16 ? 1 : 0) | (wanted.channels == 2 ? 2 : 0) | rate_bits << 2;
    while (!(supported & (1u << index)) && index != 0) index = fallback[index];
    // With nothing on that path supported, any supported format will do, searched from 11 down. If
    // there is none, the wanted one is returned.
    if (!(supported & (1u << index))) {
        index = 11;
        while (index >= 0 && !(supported & (1u << index))) --index;
        if (index < 0) return wanted;
    }
    // Undoes the packing: 7 gives two channels, 16 bits and 11025 shifted left once, 22050.
    return SoundFormat{index & 2 ? 2 : 1, index & 1 ? 16 : 8, 11025 << (index >> 2)};
}

// ---- playing ----------------------------------------------------------------------------------

bool sound_node_ready(WaitNode*) { return sound_output_pending() == 0; }

// Used by wait_until_played and by the port's wait hook, so both end when no buffer is pending.
void make_sound_node(WaitNode* node) {
    node->kind = WAIT_SOUND;
    node->ready_test = sound_node_ready;
}

// Waits in the wait loop until every queued buffer has played.
void wait_until_played() {
    WaitList list = {nullptr, nullptr};
    WaitNode* node = wait_node_alloc();
    make_sound_node(node);
    wait_list_append(&list, node);
    WaitNode* escape = wait_node_alloc();
    escape->kind = WAIT_ESCAPE;
    wait_list_append(&list, escape);
    try {
        // The answer is not needed: without a timer in the list, either the buffers have played or
        // escape was pressed, and the flag below tells which.
        wait_for_events(&list);
    } catch (...) {
        wait_list_free_all(&list);
        throw;
    }
    // The node is released with the list, so its flag is saved first.
    bool escaped = escape->flags & WAIT_READY;
    wait_list_free_all(&list);
    if (escaped) halt_on_console_interrupt();
}

// The object's samples in the output's layout.
std::vector<uint8_t> device_samples(const Value* sound) {
    std::vector<uint8_t> d = data_bytes(sound);
    // 8-bit samples go out unchanged. For 16 bits the bytes swap places and the top bit flips,
    // which turns unsigned into signed: silence 0x8000 becomes 00 00, and 0xFFFF becomes FF 7F.
    if (field_int(sound, SF_BITS) == 16)
        for (size_t i = 0; i + 1 < d.size(); i += 2) {
            uint8_t high = d[i];
            d[i] = d[i + 1];
            d[i + 1] = high ^ 0x80;
        }
    return d;
}

[[noreturn]] void raise_cannot_open(const Value* port) { raise_error_1(ERR_CANNOT_OPEN, port_field(port, PF_SCHEME)); }

void sound_play(const Value* port, const Value* sound) {
    // A sound still playing is waited for and the output then closed, to be opened again below. An
    // open output with nothing pending is used again as it is.
    if (sound_output_is_open() && sound_output_pending() > 0) {
        wait_until_played();
        sound_output_close();
    }
    // When an open output is reused this equals device_format, because insert_sound has already
    // converted the sound to it.
    SoundFormat format{field_int(sound, SF_CHANNELS), field_int(sound, SF_BITS), field_int(sound, SF_RATE)};
    if (!sound_output_is_open()) {
        if (!sound_output_open(format)) raise_cannot_open(port);
        // Recorded only after the open succeeded, so a failed open does not change it.
        device_format = format;
    }
    const Value* volume = sound_field(sound, SF_VOLUME);
    // With a volume of none or below zero the output keeps its level.
    if (is_type(volume, T_DECIMAL) && val_decimal(volume) >= 0) {
        // Scales to the range 0 to 65535: 0.5 gives 32767.5, rounded down to 32767. Both channels
        // get the same level.
        double v = std::floor(val_decimal(volume) * 65535);
        uint32_t level = v > 65535 ? 65535 : (uint32_t)v;
        sound_output_set_volume(level, level);
    }
    if (!sound_output_queue(device_samples(sound))) raise_cannot_open(port);
}

// insert (58): plays a sound object and answers its frame count.
Value* insert_sound(Value* port) {
    Value* sound = port + 1;
    // The layout is tested first, because reading a field of a shorter object would go past its
    // frame.
    if (!is_sound_layout(sound) || !is_any_word_type(val_type(sound_field(sound, SF_TYPE))) ||
        val_word_canon(sound_field(sound, SF_TYPE)) != symbol_canon(intern_word("sound")))
        raise_error_1(ERR_INVALID_ARG, sound);
    Value* volume = sound_field(sound, SF_VOLUME);
    // An integer volume is turned into a decimal in the caller's own object, so the checks and
    // sound_play have one type to deal with.
    if (is_type(volume, T_INTEGER)) set_decimal(volume, (double)val_int(volume));
    const Value* rate = sound_field(sound, SF_RATE);
    const Value* channels = sound_field(sound, SF_CHANNELS);
    const Value* bits = sound_field(sound, SF_BITS);
    const Value* data = sound_field(sound, SF_DATA);
    // Later steps lean on these checks: they read the fields without type tests and divide by the
    // channel count and the sample width. A negative volume is let through.
    bool valid = is_type(rate, T_INTEGER) && val_int(rate) > 0 &&
                 is_type(channels, T_INTEGER) && (val_int(channels) == 1 || val_int(channels) == 2) &&
                 is_type(bits, T_INTEGER) && (val_int(bits) == 8 || val_int(bits) == 16) &&
                 (is_none(volume) || (is_type(volume, T_DECIMAL) && val_decimal(volume) <= 1.0)) &&
                 is_type(data, T_BINARY) && val_length(data) > 0;
    if (!valid) raise_error_1(ERR_INVALID_ARG, sound);
    GcProtectScope protect;
    // Conversion allocates and playing may enter the wait loop, so the object has to be kept from
    // collection until the count is taken.
    push_gc_protect(sound);
    SoundFormat wanted{val_int(channels), val_int(bits), val_int(rate)};
    SoundFormat chosen = pick_device_format(wanted);
    if (chosen.channels != wanted.channels || chosen.bits != wanted.bits || chosen.rate != wanted.rate)
        convert_sound_format(sound, chosen);
    sound_play(port, sound);
    const Value* played = sound_field(sound, SF_DATA);
    // Counts frames of the data as played, after any conversion: 44100 bytes of 16-bit stereo are
    // 44100 / 2 / 2 = 11025.
    set_integer(RESULT_VALUE, (int32_t)(val_length(played) / (uint32_t)field_int(sound, SF_CHANNELS) /
                                        (uint32_t)(field_int(sound, SF_BITS) / 8)));
    return RESULT_VALUE;
}

// ---- WAV data ---------------------------------------------------------------------------------

uint32_t le16(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
// Put together byte by byte, so neither the alignment of the data nor the byte order of the
// machine matters.
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

}  // namespace

Value* sound_device(Value* frame, int action) {
    switch (action) {
    case A_INIT:
        *RESULT_VALUE = frame[0];
        return RESULT_VALUE;
    case A_OPEN:
        // Tested before anything is changed, so a refused second open leaves that port as it was.
        if (sound_port_open) raise_error_1(ERR_CANNOT_OPEN, port_field(frame, PF_SCHEME));
        set_port_flags(frame, port_flags(frame) | PORT_DIRECT | PORT_PASS_THRU | PORT_DEVICE_CLEAR);
        set_port_state_int(frame, PS_TAIL, 0);
        sound_port_open = true;
        return UNSET_VALUE;
    case A_INSERT: return insert_sound(frame);
    case A_CLEAR:
        // The port stays open without an output, so the next insert chooses a format afresh.
        sound_output_close();
        return UNSET_VALUE;
    case A_CLOSE:
        // The output is closed before the flag is cleared, so the next port starts without the
        // format of this one.
        sound_output_close();
        sound_port_open = false;
        return UNSET_VALUE;
    case A_AWAKE: return NONE_VALUE;
    default: raise_bad_port_action(action);
    }
}

// The port is not looked at, because there is just one output to wait for.
int sound_wait_hook(WaitNode* node, Value* port) {
    (void)port;
    make_sound_node(node);
    return WAIT_NODE_FILLED;
}

bool init_sound_component() {
    register_device(intern_word("sound"), sound_device, sound_wait_hook);
    return true;
}

// RIFF WAVE data as a new sound object: "fmt " at 12, "data" right after
// it, 8- or 16-bit samples; anything else, or a size past the data, 516.
Value* decode_wav_sound(const Value* binary) {
    // Reads from the start of the series, whatever the index of the value is.
    Series* s = val_series(binary);
    const uint8_t* b = ser_bytes(s);
    uint64_t n = s->tail;
    // 36 bytes reach to the end of the bits field at 34, so the fixed offsets read below lie
    // within the data.
    if (n < 36 || std::memcmp(b + 12, "fmt ", 4) != 0) raise_error_0(ERR_BAD_IMAGE);
    uint64_t format_size = le32(b + 16);
    // The chunk's contents start at 20. The smallest size, 16, puts "data" at 36, its length at 40
    // and the samples at 44. In 64 bits a huge size cannot wrap round past the test.
    uint64_t data_at = 20 + format_size;
    // The fields read below lie inside the format chunk, never in what follows.
    if (format_size < 16 || data_at + 8 > n || std::memcmp(b + data_at, "data", 4) != 0) raise_error_0(ERR_BAD_IMAGE);
    uint32_t channels = le16(b + 22), rate = le32(b + 24), bits = le16(b + 34);
    uint64_t length = le32(b + data_at + 4);
    // The rate must fit a signed integer field. More than two channels are accepted here, though
    // insert_sound refuses to play such a sound.
    if (channels == 0 || rate == 0 || rate > 0x7FFFFFFF || (bits != 8 && bits != 16) || length == 0 ||
        data_at + 8 + length > n)
        raise_error_0(ERR_BAD_IMAGE);
    const uint8_t* samples = b + data_at + 8;
    std::vector<uint8_t> d(samples, samples + length);
    // The reverse of device_samples: signed low byte first becomes unsigned high byte first, so 00
    // 00 becomes 80 00 and the lowest value, 00 80, becomes 00 00. 8-bit WAV samples are already
    // unsigned.
    if (bits == 16)
        for (size_t i = 0; i + 1 < d.size(); i += 2) {
            uint8_t low = d[i];
            d[i] = d[i + 1] ^ 0x80;
            d[i + 1] = low;
        }
    // The copied frame and the new data are held only by local variables until the result is set,
    // so no collection may run.
    GcDisableScope no_collection;
    Frame* f = copy_frame(frm(val_object_frame(standard_object_cell(STD_SOUND))), false);
    Value sound;
    set_object_value(&sound, f);
    // Cell 0 refers to the object itself and would otherwise still point to the standard sound
    // object.
    if (is_type(frame_value(f, 0), T_OBJECT)) set_object_value(frame_value(f, 0), f);
    // Tested before the writes below, which need all six fields in place.
    if (frame_length(f) < SF_COUNT) raise_error_0(ERR_BAD_IMAGE);
    set_integer(frame_value(f, SF_RATE), (int32_t)rate);
    set_integer(frame_value(f, SF_CHANNELS), (int32_t)channels);
    set_integer(frame_value(f, SF_BITS), (int32_t)bits);
    set_decimal(frame_value(f, SF_VOLUME), 0.5);
    set_data(&sound, d);
    *RESULT_VALUE = sound;
    return RESULT_VALUE;
}
