#include "pipeline/video_setup.h"

#include "pipeline/stream_state.h"
#include "platform/message_box.h"

// Placeholder: reads the sizes and the mode; the decoders come with the stream set-up.
int begin_video_session(const uint8_t* header)
{
    StreamState* state = stream_state;
    state->src_width = (header[0] << 8) | header[1];
    state->src_height = (header[2] << 8) | header[3];
    if (state->src_width == 0 || state->src_height == 0) {
        show_message_box("Invalid data stream!", "Error", MESSAGE_ICON_WARNING);
        return 0;
    }
    state->stream_mode.store(static_cast<int8_t>(header[4]));
    return 1;
}

void end_video_session()
{
}
