#include "pipeline/chunk_decoding.h"

// Placeholder until the decoders are built: every chunk is taken.
int decode_video_chunk(const uint8_t*)
{
    return 1;
}

int display_thread(void*)
{
    return 1;
}
