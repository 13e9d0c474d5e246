// Writes the starting corpus of every fuzz target into <folder>/<target>/: video streams and AMR-NB
// frames made by FFmpeg's encoders (tests/support), a saved settings text and adb listings. Run at
// build time; nothing it makes is kept in the sources.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "pipeline/chunk_decoding.h"
#include "pipeline/stream_state.h"
#include "shell/settings_file.h"
#include "tests/support/amr_encoder.h"
#include "tests/support/media_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns 1 only when the file opened, every byte was written and the close succeeded, and 0
// otherwise; the close is checked because a buffered write can fail only there. A folder that
// cannot be made throws instead of returning 0.
int write_seed(const std::filesystem::path& folder, const std::string& name, const Bytes& bytes)
{
    std::filesystem::create_directories(folder);
    FILE* file = std::fopen((folder / name).c_str(), "wb");
    if (!file)
        return 0;
    size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
    return std::fclose(file) == 0 && written == bytes.size();
}

// out_width and out_height become the target's session output size, and width, height and mode
// become the five header bytes.
struct VideoSeed {
    const char* name;
    int out_width;
    int out_height;
    int setting;  // rotation in the low three bits, 8 for the slow display
    int width;
    int height;
    int mode;
    Bytes stream;
};

// The video target's input: output size, setting byte, stream header, then the stream filled up to
// whole chunks (the target drops a chunk cut short, as the session does).
Bytes video_input(const VideoSeed& seed)
{
    // Each 16-bit value goes high byte first, as the target reads it, and only its low 16 bits
    // remain: 1280 gives 0x05, 0x00 and -8 gives 0xFF, 0xF8.
    Bytes bytes = {static_cast<uint8_t>(seed.out_width >> 8), static_cast<uint8_t>(seed.out_width),
                   static_cast<uint8_t>(seed.out_height >> 8), static_cast<uint8_t>(seed.out_height),
                   static_cast<uint8_t>(seed.setting),
                   static_cast<uint8_t>(seed.width >> 8), static_cast<uint8_t>(seed.width),
                   static_cast<uint8_t>(seed.height >> 8), static_cast<uint8_t>(seed.height),
                   static_cast<uint8_t>(seed.mode)};
    bytes.insert(bytes.end(), seed.stream.begin(), seed.stream.end());
    // 10 is the five prefix bytes plus the five header bytes built above.
    size_t stream_bytes = bytes.size() - 10;
    // Rounds up and pads with zeros so the tail of the stream is not dropped; with chunks of C
    // bytes, C + 1 stream bytes become two chunks, and an empty stream becomes none.
    size_t chunks = (stream_bytes + VIDEO_CHUNK_BYTES - 1) / VIDEO_CHUNK_BYTES;
    bytes.resize(10 + chunks * VIDEO_CHUNK_BYTES, 0);
    return bytes;
}

// The encoded images are joined into one stream of bytes for the MJPEG seeds.
Bytes jpegs(int width, int height, int frames, int format, int quality)
{
    return join_images(encode_jpeg_images(width, height, frames, format, quality));
}

// The bytes of value without its terminating zero.
Bytes text(const char* value)
{
    return Bytes(value, value + std::char_traits<char>::length(value));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    std::filesystem::path root = argv[1];
    // Failures are gathered with &= so that every other seed is still written after one fails; any
    // failure makes main return 1.
    int ok = 1;

    // The seeds spread over the three stream modes and several rotations, with outputs smaller,
    // equal and larger than the stream. They include an output of 1 by 1, one of 0 by -8, two
    // headers with mode numbers 1 and 7, and one slow display (8 | ROTATE_PLUS90_CROP).
    const VideoSeed video[] = {
        {"h263_128x96_gop4", 64, 48, 0, 128, 96, STREAM_H263, encode_h263_stream(128, 96, 12, {}, 4)},
        {"h263_128x96_slow_display", 176, 144, 8 | ROTATE_PLUS90_CROP, 128, 96, STREAM_H263,
         encode_h263_stream(128, 96, 16, {}, 12, nullptr, 12)},
        {"h263_176x144_fit", 33, 17, ROTATE_MINUS90_FIT, 176, 144, STREAM_H263, encode_h263_stream(176, 144, 6)},
        {"mjpeg_64x48_420", 64, 48, ROTATE_MINUS90_CROP, 64, 48, STREAM_MJPEG,
         jpegs(64, 48, 4, AV_PIX_FMT_YUVJ420P, 4)},
        {"mjpeg_33x17_422", 176, 144, ROTATE_NONE, 33, 17, STREAM_MJPEG, jpegs(33, 17, 3, AV_PIX_FMT_YUVJ422P, 8)},
        {"mjpeg_64x48_444", 1, 1, ROTATE_PLUS90_FIT, 64, 48, STREAM_MJPEG, jpegs(64, 48, 2, AV_PIX_FMT_YUVJ444P, 4)},
        {"mjpeg_160x120_420", 320, 240, ROTATE_PLUS90_CROP, 160, 120, STREAM_MJPEG,
         jpegs(160, 120, 3, AV_PIX_FMT_YUVJ420P, 10)},
        {"mjpeg_64x48_grey", 33, 17, ROTATE_MINUS90_FIT, 64, 48, STREAM_MJPEG, encode_grey_jpeg(64, 48)},
        {"raw_64x48", 64, 48, ROTATE_PLUS90_CROP, 64, 48, STREAM_RAW_NV21, make_nv21_stream(64, 48, 3)},
        {"raw_17x9_old_app", 33, 17, ROTATE_PLUS90_FIT, 17, 9, 1, make_nv21_stream(17, 9, 8)},
        {"raw_32x24_old_app", 64, 48, ROTATE_MINUS90_CROP, 32, 24, 7, make_nv21_stream(32, 24, 4)},
        {"raw_16x16_largest_output", 1280, 960, ROTATE_NONE, 16, 16, STREAM_RAW_NV21, make_nv21_stream(16, 16, 2)},
        {"raw_16x16_no_output", 0, -8, ROTATE_NONE, 16, 16, STREAM_RAW_NV21, make_nv21_stream(16, 16, 1)},
    };
    for (const VideoSeed& seed : video)
        ok &= write_seed(root / "fuzz_video_stream", seed.name, video_input(seed));

    struct AudioSeed {
        const char* name;
        int bit_rate;
        int frames;
        bool dtx;
    };
    const AudioSeed audio[] = {
        {"amr_12k2", 12200, 40, false},
        {"amr_4k75", 4750, 40, false},
        {"amr_7k95_silence", 7950, 60, true},
    };
    Bytes mixed;
    for (const AudioSeed& seed : audio) {
        // An encoding that yields no bytes counts as a failure, but its empty seed is still
        // written.
        Bytes frames = join_amr_frames(encode_amr_frames(seed.bit_rate, seed.frames, seed.dtx));
        ok &= !frames.empty();
        ok &= write_seed(root / "fuzz_audio_stream", seed.name, frames);
        // The first third of each rate's bytes are put one after another, so that one input holds
        // bytes of all three rates.
        mixed.insert(mixed.end(), frames.begin(), frames.begin() + static_cast<long>(frames.size() / 3));
    }
    ok &= write_seed(root / "fuzz_audio_stream", "amr_rates_mixed", mixed);

    ClientSettings settings;
    char saved[SETTINGS_TEXT_CHARS];
    // The size passed to Bytes is guarded, so a failed format writes an empty seed rather than a
    // negative length.
    int written = format_settings_text(settings, saved);
    ok &= written > 0;
    ok &= write_seed(root / "fuzz_settings_text", "defaults", Bytes(saved, saved + (written > 0 ? written : 0)));
    settings.connection_method = METHOD_USB_CLIENT;
    settings.phone_port = 65535;
    // Fifteen characters fill the 16-byte field with its terminator exactly.
    std::snprintf(settings.phone_ip, sizeof settings.phone_ip, "192.168.100.200");
    settings.output_width = 1280;
    settings.output_height = 960;
    written = format_settings_text(settings, saved);
    ok &= written > 0;
    ok &= write_seed(root / "fuzz_settings_text", "usb_largest", Bytes(saved, saved + (written > 0 ? written : 0)));

    // The listings cover CRLF and LF line ends, an empty list, and a daemon start-up line before a
    // device without permissions.
    ok &= write_seed(root / "fuzz_adb_listing", "ready", text("List of devices attached\r\n0123456789ABCDEF\tdevice\r\n\r\n"));
    ok &= write_seed(root / "fuzz_adb_listing", "offline", text("List of devices attached\nemulator-5554\toffline\n\n"));
    ok &= write_seed(root / "fuzz_adb_listing", "empty", text("List of devices attached\n\n"));
    ok &= write_seed(root / "fuzz_adb_listing", "no_permission",
                     text("* daemon started successfully\nList of devices attached\n????????????\tno permissions\n"));
    if (!ok)
        std::fprintf(stderr, "%s: could not make every seed\n", argv[0]);
    return ok ? 0 : 1;
}
