/*
 * Converts decoded pictures into BGR24 frames at the session's output size through one cached
 * swscale context. convert_picture gets the picture's range from prepare_scaler_for, which calls
 * prepare_scaler. That rebuilds the context through release_scaler only when format, size or range
 * change; sws_scale then writes into the caller's buffer through output_picture.
 */
#include "pipeline/picture_scaler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "pipeline/stream_state.h"

namespace {

// The deprecated JPEG formats lie in memory as their plain counterparts; the scaler wants the plain
// format with the range set apart.
AVPixelFormat plain_format(AVPixelFormat format, int* full_range)
{
    // Only the five JPEG formats raise *full_range; any other format leaves it as the caller set
    // it.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        *full_range = 1;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        *full_range = 1;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        *full_range = 1;
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        *full_range = 1;
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        *full_range = 1;
        return AV_PIX_FMT_YUV411P;
    default:
        return format;
    }
}

}  // namespace

void release_scaler(StreamState* state)
{
    if (state->scaler) {
        sws_freeContext(state->scaler);
        state->scaler = nullptr;
    }
    // The cleared key makes the next prepare_scaler for a real picture build a new context.
    state->scaler_format = -1;
    state->scaler_width = 0;
    state->scaler_height = 0;
    state->scaler_range = 0;
}

int prepare_scaler(StreamState* state, int format, int width, int height, int full_range)
{
    if (format == state->scaler_format && width == state->scaler_width && height == state->scaler_height &&
        full_range == state->scaler_range)
        return state->scaler ? 1 : 0;
    release_scaler(state);
    // The key is stored before the attempt, so a failed attempt is remembered and the same kind of
    // picture returns 0 at once. The output size is not part of the key, so a new output size
    // takes effect only after release_scaler.
    state->scaler_format = format;
    state->scaler_width = width;
    state->scaler_height = height;
    state->scaler_range = full_range;

    // The local range takes the JPEG format's raise; the stored key keeps the caller's value.
    int range = full_range;
    AVPixelFormat source = plain_format(static_cast<AVPixelFormat>(format), &range);
    if (width < 1 || height < 1 || !sws_isSupportedInput(source))
        return 0;
    state->scaler = sws_getContext(width, height, source, state->out_width, state->out_height, AV_PIX_FMT_BGR24,
                                   SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!state->scaler)
        return 0;
    if (range) {
        // Full-range pictures converted with limited-range coefficients lose their darkest and
        // brightest levels; give the scaler the picture's own range.
        int* inverse_table;
        int* table;
        int source_range, destination_range, brightness, contrast, saturation;
        // Only the source range is set to full; the coefficients, destination range and picture
        // adjustments are written back as read.
        if (sws_getColorspaceDetails(state->scaler, &inverse_table, &source_range, &table, &destination_range,
                                     &brightness, &contrast, &saturation) >= 0)
            sws_setColorspaceDetails(state->scaler, inverse_table, 1, table, destination_range, brightness, contrast,
                                     saturation);
    }
    return 1;
}

int prepare_scaler_for(StreamState* state, const AVFrame* picture, int untagged_full)
{
    int full_range = picture->color_range == AVCOL_RANGE_JPEG   ? 1
                     : picture->color_range == AVCOL_RANGE_MPEG ? 0
                                                                : untagged_full;
    // A JPEG format overrides the tag: YUVJ420P tagged limited gets 0 from the tag, then 1 here.
    // The returned plain format is discarded.
    plain_format(static_cast<AVPixelFormat>(picture->format), &full_range);
    return prepare_scaler(state, picture->format, picture->width, picture->height, full_range);
}

int convert_picture(StreamState* state, const AVFrame* picture, int untagged_full, unsigned char* out)
{
    if (!prepare_scaler_for(state, picture, untagged_full))
        return 0;
    AVFrame* output = state->output_picture;
    // Alignment 1 makes the BGR24 linesize exactly out_width * 3, so the rows lie in out without
    // padding.
    av_image_fill_arrays(output->data, output->linesize, out, AV_PIX_FMT_BGR24, state->out_width, state->out_height,
                         1);
    sws_scale(state->scaler, picture->data, picture->linesize, 0, picture->height, output->data, output->linesize);
    return 1;
}
