// Sound output through one player thread per open output: the main thread
// queues buffers and the thread plays them, so neither insert nor the wait
// loop ever blocks on the device. The WAV sink writes each buffer to its file
// and then takes as long as playing it would, so waits behave as with a
// device. Only the player thread touches an open PCM; the main thread opens
// and closes it around the thread's life.
#include "os_sound.h"
#include "event_loop.h"
#include "os_process.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Bits 2-3 of a format index choose the rate by doubling: index 7 has 1 there, giving 11025 << 1 =
// 22050. This must stay the inverse of format_index.
constexpr int standard_rate(int index) { return 11025 << ((index >> 2) & 3); }

// Packs a format into its bit number for sound_output_formats, or -1 when it is not one of the
// twelve. 22050 Hz, stereo, 16 bits gives 1 | 2 | 1 << 2 = 7.
int format_index(const SoundFormat& f) {
    int rate = f.rate == 11025 ? 0 : f.rate == 22050 ? 1 : f.rate == 44100 ? 2 : -1;
    if (rate < 0 || (f.channels != 1 && f.channels != 2) || (f.bits != 8 && f.bits != 16)) return -1;
    return (f.bits == 16 ? 1 : 0) | (f.channels == 2 ? 2 : 0) | rate << 2;
}

// ---- the WAV sink -----------------------------------------------------------------------------

const char* sink_path() {
    const char* path = host_env("ZAVIL_SOUND_FILE");
    return path && *path ? path : nullptr;
}

// The sink's one format (ZAVIL_SOUND_FORMAT), or false when it takes any.
bool sink_format(SoundFormat* f) {
    const char* text = host_env("ZAVIL_SOUND_FORMAT");
    // All three numbers must parse; text with fewer counts as no limit, though f may then be
    // partly filled.
    return text && std::sscanf(text, "%d/%d/%d", &f->rate, &f->channels, &f->bits) == 3;
}

// Writes byte by byte from the low end, so the file comes out the same on a machine of either byte
// order.
void put_le(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

void write_wav_header(FILE* file, const SoundFormat& f, uint64_t data_bytes) {
    // The header's sizes are 32 bits wide and the outer one counts 36 bytes more than the data, so
    // the data size is capped where that sum is still 0xFFFFFFFF.
    uint32_t size = data_bytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : (uint32_t)data_bytes;
    uint8_t h[44];
    std::memcpy(h, "RIFF", 4);
    put_le(h + 4, 36 + size, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);
    put_le(h + 22, (uint32_t)f.channels, 2);
    put_le(h + 24, (uint32_t)f.rate, 4);
    // Bytes per second: 44100 Hz, stereo, 16 bits gives 44100 * 2 * 16 / 8 = 176400.
    put_le(h + 28, (uint32_t)(f.rate * f.channels * f.bits / 8), 4);
    put_le(h + 32, (uint32_t)(f.channels * f.bits / 8), 2);
    put_le(h + 34, (uint32_t)f.bits, 2);
    std::memcpy(h + 36, "data", 4);
    put_le(h + 40, size, 4);
    std::fseek(file, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file);
    // Back to the end, so that the next buffer is appended instead of overwriting what follows the
    // header.
    std::fseek(file, 0, SEEK_END);
    std::fflush(file);
}

// ---- ALSA -------------------------------------------------------------------------------------

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

snd_pcm_t* open_alsa() {
    static bool silenced = false;
    // ALSA prints its errors to standard error by default; the empty handler keeps a failed probe
    // from writing into the program's output.
    if (!silenced) { snd_lib_error_set_handler(quiet_alsa); silenced = true; }
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so a device held by another program fails at once instead of making the main
    // thread wait.
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return nullptr;
    return pcm;
}

// Each property is tested alone against the device's full range of configurations; nothing is set
// on the PCM.
bool alsa_accepts(snd_pcm_t* pcm, const SoundFormat& f) {
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    if (snd_pcm_hw_params_any(pcm, params) < 0) return false;
    return snd_pcm_hw_params_test_format(pcm, params, f.bits == 16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_U8) == 0 &&
           snd_pcm_hw_params_test_channels(pcm, params, (unsigned)f.channels) == 0 &&
           snd_pcm_hw_params_test_rate(pcm, params, (unsigned)f.rate, 0) == 0;
}

// ---- the player ------------------------------------------------------------------------------

struct Player {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::vector<uint8_t>> queue;
    std::atomic<uint32_t> pending{0};
    bool stop = false;
    bool open = false;
    SoundFormat format{1, 16, 44100};
    std::thread thread;
    FILE* file = nullptr;     // the WAV sink
    uint64_t data_bytes = 0;
    snd_pcm_t* pcm = nullptr;  // or ALSA
    uint32_t volume_left = 65535, volume_right = 65535;
    // A program that ends with sound still playing stops the thread first.
    ~Player() {
        // Destroying a std::thread that is still joinable would terminate the program. When it is
        // not joinable, nothing was opened or sound_output_close has already joined it.
        if (!thread.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        wake.notify_one();
        thread.join();
    }
};
Player player;
uint64_t* sink_bytes = nullptr;  // where the sink keeps its length between opens

// Takes the lock itself, and the mutex is not recursive, so it must not be called with the lock
// held.
bool stopping() {
    std::lock_guard<std::mutex> guard(player.lock);
    return player.stop;
}

void play_to_file(const std::vector<uint8_t>& samples) {
    std::fwrite(samples.data(), 1, samples.size(), player.file);
    player.data_bytes += samples.size();
    // Rewriting the header after each buffer keeps its sizes in step with the data, so the file is
    // readable even if the program ends without closing the output.
    write_wav_header(player.file, player.format, player.data_bytes);
    // As long as a device would take to play it; close cuts it short.
    uint64_t bytes_per_second = (uint64_t)player.format.rate * (uint64_t)player.format.channels * (uint64_t)(player.format.bits / 8);
    // At 176400 bytes per second, 17640 bytes wait 17640 * 1000 / 176400 = 100 ms.
    auto duration = std::chrono::milliseconds(bytes_per_second ? samples.size() * 1000 / bytes_per_second : 0);
    std::unique_lock<std::mutex> guard(player.lock);
    // Queueing another buffer notifies the same condition; the predicate makes the wait go on for
    // the rest of its time unless stop is set.
    player.wake.wait_for(guard, duration, [] { return player.stop; });
}

void play_to_alsa(const std::vector<uint8_t>& samples, bool last) {
    snd_pcm_t* pcm = player.pcm;
    size_t frame_bytes = (size_t)player.format.channels * (size_t)(player.format.bits / 8);
    // Whole frames only: bytes left over at the end of a buffer are not played.
    snd_pcm_uframes_t frames = samples.size() / frame_bytes;
    // About a twentieth of a second (2206 frames at 44100), so that a close is noticed between
    // chunks rather than after the whole buffer.
    snd_pcm_uframes_t chunk = (snd_pcm_uframes_t)player.format.rate / 20 + 1;
    // A drain leaves the PCM in the SETUP state, where it accepts no samples until it is prepared
    // again.
    if (snd_pcm_state(pcm) == SND_PCM_STATE_SETUP) snd_pcm_prepare(pcm);
    snd_pcm_uframes_t done = 0;
    while (done < frames && !stopping()) {
        snd_pcm_uframes_t n = frames - done < chunk ? frames - done : chunk;
        snd_pcm_sframes_t r = snd_pcm_writei(pcm, samples.data() + done * frame_bytes, n);
        if (r < 0) {
            // Recovers from an underrun or a suspend and tries the same frames again, since done
            // has not moved; any other error gives up the rest of the buffer.
            if (snd_pcm_recover(pcm, (int)r, 1) < 0) break;
            continue;
        }
        done += (snd_pcm_uframes_t)r;
    }
    // With nothing queued behind it, the buffer counts as finished only once it has been heard.
    // Draining between queued buffers would put gaps in the sound.
    if (last && !stopping()) snd_pcm_drain(pcm);
}

void player_loop() {
    for (;;) {
        std::vector<uint8_t> samples;
        bool last;
        {
            std::unique_lock<std::mutex> guard(player.lock);
            player.wake.wait(guard, [] { return player.stop || !player.queue.empty(); });
            // stop is looked at before the queue, so buffers still waiting at a close are left
            // unplayed.
            if (player.stop) return;
            samples = std::move(player.queue.front());
            player.queue.pop_front();
            last = player.queue.empty();
        }
        if (player.file) play_to_file(samples);
        else play_to_alsa(samples, last);
        // A buffer cut short is neither counted down nor reported here; sound_output_close resets
        // pending and posts one message itself.
        if (stopping()) return;
        // The count goes down before the message is posted, so whoever handles it already sees the
        // new value.
        player.pending--;
        post_host_message(MSG_SOUND_DONE, 0);
    }
}

}  // namespace

uint32_t sound_output_formats() {
    uint32_t bits = 0;
    if (sink_path()) {
        SoundFormat only;
        // Without a set format the sink takes all twelve, hence twelve one bits.
        if (!sink_format(&only)) return 0xFFF;
        int index = format_index(only);
        return index < 0 ? 0 : 1u << index;
    }
    snd_pcm_t* pcm = open_alsa();
    if (!pcm) return 0;
    for (int i = 0; i < 12; ++i)
        if (alsa_accepts(pcm, SoundFormat{i & 2 ? 2 : 1, i & 1 ? 16 : 8, standard_rate(i)})) bits |= 1u << i;
    snd_pcm_close(pcm);
    return bits;
}

bool sound_output_open(const SoundFormat& format) {
    if (player.open) sound_output_close();
    if (const char* path = sink_path()) {
        SoundFormat only;
        if (sink_format(&only) && (only.rate != format.rate || only.channels != format.channels || only.bits != format.bits))
            return false;
        // The file holds the whole run: reopened in the format it was
        // started with, the output goes on after what it holds.
        static std::string started_path;
        static SoundFormat started{0, 0, 0};
        static uint64_t started_bytes = 0;
        bool same = started_path == path && started.rate == format.rate && started.channels == format.channels &&
                    started.bits == format.bits;
        player.file = same ? std::fopen(path, "r+b") : nullptr;
        if (player.file) {
            player.data_bytes = started_bytes;
            std::fseek(player.file, 0, SEEK_END);
        } else {
            player.file = std::fopen(path, "wb");
            if (!player.file) return false;
            player.data_bytes = 0;
            write_wav_header(player.file, format, 0);
        }
        started_path = path;
        started = format;
        sink_bytes = &started_bytes;
    } else {
        snd_pcm_t* pcm = open_alsa();
        if (!pcm) return false;
        // The open was non-blocking, but the player thread relies on writes that wait for room.
        // The last two arguments turn software resampling off and ask for a latency of 100000
        // microseconds.
        if (snd_pcm_nonblock(pcm, 0) < 0 ||
            snd_pcm_set_params(pcm, format.bits == 16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_U8,
                               SND_PCM_ACCESS_RW_INTERLEAVED, (unsigned)format.channels, (unsigned)format.rate,
                               0, 100000) < 0) {
            snd_pcm_close(pcm);
            return false;
        }
        player.pcm = pcm;
    }
    player.format = format;
    player.stop = false;
    player.pending = 0;
    player.open = true;
    // Started last, because the thread reads format, file, pcm and stop without waiting for the
    // main thread to finish setting them.
    player.thread = std::thread(player_loop);
    return true;
}

bool sound_output_is_open() { return player.open; }

bool sound_output_queue(std::vector<uint8_t> samples) {
    if (!player.open) return false;
    {
        std::lock_guard<std::mutex> guard(player.lock);
        player.queue.push_back(std::move(samples));
        // Counted under the lock, so the player cannot take the buffer and count it down first,
        // which would wrap the unsigned count below zero.
        player.pending++;
    }
    player.wake.notify_one();
    return true;
}

uint32_t sound_output_pending() { return player.pending; }

void sound_output_close() {
    if (!player.open) return;
    {
        std::lock_guard<std::mutex> guard(player.lock);
        player.stop = true;
        player.queue.clear();
    }
    player.wake.notify_one();
    // The lock must be free by now, as the thread needs it to see stop. Only after the join may
    // the PCM and the file be touched here.
    if (player.thread.joinable()) player.thread.join();
    if (player.pcm) {
        // Discards what the device still holds, so closing is not held up by sound left to play.
        snd_pcm_drop(player.pcm);
        snd_pcm_close(player.pcm);
        player.pcm = nullptr;
    }
    if (player.file) {
        // Kept for the next open, which continues the count when path and format are the same.
        if (sink_bytes) *sink_bytes = player.data_bytes;
        std::fclose(player.file);
        player.file = nullptr;
    }
    player.pending = 0;
    player.open = false;
    player.stop = false;
    // Dropped buffers post nothing of their own, so this message tells the event loop that pending
    // has fallen to 0.
    post_host_message(MSG_SOUND_DONE, 0);
}

void sound_output_set_volume(uint32_t left, uint32_t right) {
    player.volume_left = left;
    player.volume_right = right;
}
