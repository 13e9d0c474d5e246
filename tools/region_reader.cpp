// region_reader: reads the two shared regions by name, as the webcam and audio drivers do, and writes
// the picture to a PNG and the audio block to a WAV.
//
//   region_reader [--size WxH] [--png FILE] [--wav FILE] [--seconds N]
//
// The picture is the output size chosen in the client (default 320x240): width x height pixels of
// B, G, R from offset 0, rows without padding, the first row in memory being the picture's bottom row.
// The audio block is the 6,400 bytes at offset 0 of the audio region: 16-bit mono PCM at 8 kHz.
// Without --seconds the current picture and block are written once. With --seconds N the audio
// region is watched for N seconds and every new block is appended (the region has no counter, so a
// block counts as new when its bytes change); the picture written is the last one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/stream_state.h"

namespace {

constexpr size_t VIDEO_BYTES = VIDEO_REGION_BYTES;
constexpr size_t AUDIO_BYTES = AUDIO_REGION_BYTES;
constexpr size_t AUDIO_BLOCK_BYTES = 6400;

// A read-only view of a region by name (without its '/'); null (after a message) when it is not there
// or too small.
const uint8_t* open_region(const char* name, size_t bytes)
{
    std::string object = std::string("/") + name;
    int fd = shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd == -1) {
        std::fprintf(stderr, "region_reader: %s: %s (is the client running?)\n", object.c_str(), std::strerror(errno));
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_size < 0 || static_cast<size_t>(status.st_size) < bytes) {
        std::fprintf(stderr, "region_reader: %s is smaller than %zu bytes\n", object.c_str(), bytes);
        close(fd);
        return nullptr;
    }
    void* view = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) {
        std::fprintf(stderr, "region_reader: %s: %s\n", object.c_str(), std::strerror(errno));
        return nullptr;
    }
    return static_cast<const uint8_t*>(view);
}

void put_u32_be(std::vector<uint8_t>* out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

void put_u32_le(std::vector<uint8_t>* out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

void put_u16_le(std::vector<uint8_t>* out, uint16_t value)
{
    out->push_back(static_cast<uint8_t>(value));
    out->push_back(static_cast<uint8_t>(value >> 8));
}

uint32_t crc32(const uint8_t* data, size_t length, uint32_t crc = 0)
{
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        made = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < length; i++)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void put_chunk(std::vector<uint8_t>* out, const char* kind, const std::vector<uint8_t>& data)
{
    put_u32_be(out, static_cast<uint32_t>(data.size()));
    size_t start = out->size();
    out->insert(out->end(), kind, kind + 4);
    out->insert(out->end(), data.begin(), data.end());
    put_u32_be(out, crc32(out->data() + start, out->size() - start));
}

// A PNG of RGB rows, top row first, compressed with stored (uncompressed) deflate blocks.
std::vector<uint8_t> encode_png(int width, int height, const std::vector<uint8_t>& rgb)
{
    std::vector<uint8_t> filtered;
    for (int y = 0; y < height; y++) {
        filtered.push_back(0);  // filter type none
        filtered.insert(filtered.end(), rgb.begin() + static_cast<long>(y) * width * 3,
                        rgb.begin() + static_cast<long>(y + 1) * width * 3);
    }
    std::vector<uint8_t> deflated = {0x78, 0x01};
    for (size_t at = 0; at < filtered.size() || at == 0;) {
        size_t length = std::min<size_t>(65535, filtered.size() - at);
        bool last = at + length == filtered.size();
        deflated.push_back(last ? 1 : 0);
        put_u16_le(&deflated, static_cast<uint16_t>(length));
        put_u16_le(&deflated, static_cast<uint16_t>(~length));
        deflated.insert(deflated.end(), filtered.begin() + static_cast<long>(at),
                        filtered.begin() + static_cast<long>(at + length));
        at += length;
        if (last)
            break;
    }
    uint32_t a = 1, b = 0;
    for (uint8_t byte : filtered) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_u32_be(&deflated, (b << 16) | a);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put_u32_be(&header, static_cast<uint32_t>(width));
    put_u32_be(&header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter choice, no interlace
    put_chunk(&png, "IHDR", header);
    put_chunk(&png, "IDAT", deflated);
    put_chunk(&png, "IEND", {});
    return png;
}

std::vector<uint8_t> encode_wav(const std::vector<uint8_t>& pcm)
{
    std::vector<uint8_t> wav = {'R', 'I', 'F', 'F'};
    put_u32_le(&wav, static_cast<uint32_t>(36 + pcm.size()));
    wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_u32_le(&wav, 16);
    put_u16_le(&wav, 1);     // PCM
    put_u16_le(&wav, 1);     // mono
    put_u32_le(&wav, 8000);  // samples a second
    put_u32_le(&wav, 16000);
    put_u16_le(&wav, 2);
    put_u16_le(&wav, 16);
    wav.insert(wav.end(), {'d', 'a', 't', 'a'});
    put_u32_le(&wav, static_cast<uint32_t>(pcm.size()));
    wav.insert(wav.end(), pcm.begin(), pcm.end());
    return wav;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    bool written = file && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file && std::fclose(file) != 0)
        written = false;
    if (!written)
        std::fprintf(stderr, "region_reader: cannot write %s\n", path.c_str());
    return written;
}

// The picture as the driver takes it: bottom row first in memory, B, G, R.
std::vector<uint8_t> picture_rgb(const uint8_t* video, int width, int height)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; y++) {
        const uint8_t* row = video + static_cast<size_t>(height - 1 - y) * width * 3;
        uint8_t* out = rgb.data() + static_cast<size_t>(y) * width * 3;
        for (int x = 0; x < width; x++) {
            out[x * 3 + 0] = row[x * 3 + 2];
            out[x * 3 + 1] = row[x * 3 + 1];
            out[x * 3 + 2] = row[x * 3 + 0];
        }
    }
    return rgb;
}

}  // namespace

int main(int argc, char** argv)
{
    int width = 320, height = 240, seconds = 0;
    std::string png_path = "frame.png", wav_path = "audio.wav";
    for (int i = 1; i < argc; i += 2) {
        std::string key = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (ok && key == "--size")
            ok = std::sscanf(value, "%dx%d", &width, &height) == 2;
        else if (ok && key == "--png")
            png_path = value;
        else if (ok && key == "--wav")
            wav_path = value;
        else if (ok && key == "--seconds")
            seconds = std::atoi(value);
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "usage: region_reader [--size WxH] [--png FILE] [--wav FILE] [--seconds N]\n");
            return 2;
        }
    }
    if (width <= 0 || height <= 0 || static_cast<size_t>(width) * height * 3 > VIDEO_BYTES || seconds < 0) {
        std::fprintf(stderr, "region_reader: the size must be positive and at most %dx%d pixels\n", OUTPUT_WIDTH_MAX,
                     OUTPUT_HEIGHT_MAX);
        return 2;
    }

    const uint8_t* video = open_region(VIDEO_REGION_NAME, VIDEO_BYTES);
    const uint8_t* audio = open_region(AUDIO_REGION_NAME, AUDIO_BYTES);
    if (!video || !audio)
        return 1;

    std::vector<uint8_t> pcm;
    if (seconds == 0) {
        pcm.assign(audio, audio + AUDIO_BLOCK_BYTES);
    } else {
        std::vector<uint8_t> last(audio, audio + AUDIO_BLOCK_BYTES);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int blocks = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (std::memcmp(last.data(), audio, AUDIO_BLOCK_BYTES) == 0)
                continue;
            // A block being copied in may be read half-new; the next look takes the rest.
            last.assign(audio, audio + AUDIO_BLOCK_BYTES);
            pcm.insert(pcm.end(), last.begin(), last.end());
            blocks++;
        }
        std::printf("%d audio blocks in %d seconds\n", blocks, seconds);
    }

    bool written = write_file(png_path, encode_png(width, height, picture_rgb(video, width, height)));
    written = write_file(wav_path, encode_wav(pcm)) && written;
    if (written)
        std::printf("wrote %s (%dx%d) and %s (%zu bytes of PCM)\n", png_path.c_str(), width, height, wav_path.c_str(),
                    pcm.size());
    return written ? 0 : 1;
}
