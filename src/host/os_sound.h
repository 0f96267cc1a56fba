// Sound output: ALSA's default device, or a WAV file sink when
// ZAVIL_SOUND_FILE names a file (ZAVIL_SOUND_FORMAT "rate/channels/bits"
// then limits the formats it accepts, as a device would). Buffers play on
// a player thread, so queueing never blocks; each one that finishes posts
// MSG_SOUND_DONE. Main thread calls only; nothing here raises.
#pragma once

#include <cstdint>
#include <vector>

struct SoundFormat {
    int channels;  // 1 or 2
    int bits;      // 8 or 16
    int rate;      // frames per second
};

// The 12 standard formats the output can play, as bits 0-11 of the index
// (bit 0 16 bits, bit 1 stereo, bits 2-3 the rate 11025 << n); 0 when there
// is no output at all.
uint32_t sound_output_formats();
// Opens the output in this format; false when there is no device or it
// refuses the format.
bool sound_output_open(const SoundFormat& format);
bool sound_output_is_open();
// Queues samples in the device layout (8 bits unsigned, 16 bits signed low
// byte first) of the open format; false when the output is not open.
bool sound_output_queue(std::vector<uint8_t> samples);
// Buffers queued and not yet finished.
uint32_t sound_output_pending();
// Drops what is queued, stops and closes the output.
void sound_output_close();
// Device volume, 0-65535 per channel; remembered for the open device.
void sound_output_set_volume(uint32_t left, uint32_t right);
