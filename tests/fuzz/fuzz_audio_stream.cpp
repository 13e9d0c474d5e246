// Any bytes from the phone after a good answer, through the audio session's decoding in pieces as
// the session thread reads them. Besides the sanitizers it checks that nothing is written behind the
// block, that the waiting bytes and the PCM fill stay in their bounds, and that the end clears all.
extern "C" {
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pipeline/audio_session.h"
#include "pipeline/stream_state.h"

namespace {

// The region is its own allocation of exactly its size, so a write past its end is seen at once.
std::vector<uint8_t>* audio_region = nullptr;
std::vector<uint8_t>* video_region = nullptr;
const std::vector<uint8_t>* zero_block = nullptr;

void check(bool holds)
{
    if (!holds)
        std::abort();
}

// One comparison of the whole range: a byte loop here would cost more than the decoding it checks.
bool zero_from(int offset)
{
    return std::memcmp(audio_region->data() + offset, zero_block->data(), AUDIO_REGION_BYTES - offset) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    audio_region = new std::vector<uint8_t>(AUDIO_REGION_BYTES);
    video_region = new std::vector<uint8_t>(1);
    zero_block = new std::vector<uint8_t>(AUDIO_REGION_BYTES);
    stream_state = new StreamState(video_region->data(), audio_region->data());
    check(init_media() == 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (begin_audio_session()) {
        // A piece cut short by the end of the stream is dropped, as the session does.
        for (size_t at = 0; at + AUDIO_PIECE_BYTES <= size; at += AUDIO_PIECE_BYTES) {
            if (!decode_audio_chunk(data + at))
                break;
            check(stream_state->audio_in_fill >= 0 && stream_state->audio_in_fill < AUDIO_PIECE_BYTES);
            check(stream_state->pcm_fill >= 0 && stream_state->pcm_fill < AUDIO_BLOCK_BYTES);
            check(zero_from(AUDIO_BLOCK_BYTES));
        }
    }
    end_audio_session();
    check(zero_from(0));
    return 0;
}
