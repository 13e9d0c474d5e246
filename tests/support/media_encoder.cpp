/*
 * Makes synthetic video for the suites and decodes it back as reference pictures. scene_frame
 * draws a limited-range 4:2:0 picture whose block moves with the frame index; make_nv21_stream
 * copies those pictures raw, while encode_frames converts each to the encoder's format, feeds
 * libavcodec and collects its packets. reference_decode splits a stream with libavcodec's parser,
 * decodes it, and to_bgr scales each picture into packed BGR with the right sample range, so a
 * suite can compare its own output using max_byte_difference.
 */
#include "tests/support/media_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

uint8_t clamp_byte(int value)
{
    // Values outside 0..255 are pinned to the nearer end instead of wrapping when narrowed to a
    // byte.
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Fills planar 4:2:0 planes (limited range) with the scene.
void draw_scene(int width, int height, int index, uint8_t* luma, int luma_stride, uint8_t* cb, int cb_stride,
                uint8_t* cr, int cr_stride)
{
    // The block is a sixth of the width but never under 8 pixels: a width of 176 gives 29.
    int block = std::max(8, width / 6);
    // Each frame moves the block 5 pixels right and 3 down, wrapping so it stays inside; max(1,
    // ...) keeps the modulo off zero when the picture is no larger than the block. With width 176
    // and block 29, index 40 puts it at x 200 % 147 = 53.
    int block_x = (index * 5) % std::max(1, width - block);
    int block_y = (index * 3) % std::max(1, height - block);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            // A horizontal luma ramp from 16 at the left column to 235 at the right, the
            // limited-range span.
            int value = 16 + (x * 219) / std::max(1, width - 1);
            // The bottom quarter becomes stripes two columns wide; the block, tested next,
            // overrides both and falls by 2 per row from 235.
            if (y > height * 3 / 4)
                value = ((x / 2) % 2) ? 235 : 16;  // fine bars
            if (x >= block_x && x < block_x + block && y >= block_y && y < block_y + block)
                value = 235 - (y - block_y) * 2;
            luma[y * luma_stride + x] = clamp_byte(value);
        }
    }
    // Chroma planes are half size, rounded up for odd sizes.
    for (int y = 0; y < (height + 1) / 2; y++) {
        for (int x = 0; x < (width + 1) / 2; x++) {
            cb[y * cb_stride + x] = clamp_byte(64 + (y * 128) / std::max(1, height / 2));
            // Cr also shifts by index % 7, so the colour changes slightly in a cycle of seven
            // frames.
            cr[y * cr_stride + x] = clamp_byte(200 - (x * 128) / std::max(1, width / 2) + (index % 7));
        }
    }
}

AVFrame* scene_frame(int width, int height, int index, const SceneOptions& options)
{
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    // Alignment 32 may pad each line, so rows are addressed through linesize, never width.
    av_frame_get_buffer(frame, 32);
    // From still_from on, every frame repeats the scene of frame still_from, block and tint both,
    // so the video stops changing: with still_from 10, frame 15 draws moment 10.
    int moment = std::min(index, options.still_from);
    draw_scene(width, height, moment, frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
               frame->data[2], frame->linesize[2]);
    return frame;
}

// Converts a picture of any format to another with sws (used to feed the encoders).
AVFrame* convert_frame(const AVFrame* source, AVPixelFormat format, int source_range, int target_range)
{
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = source->width;
    frame->height = source->height;
    av_frame_get_buffer(frame, 32);
    SwsContext* scaler = sws_getContext(source->width, source->height, static_cast<AVPixelFormat>(source->format),
                                        frame->width, frame->height, format, SWS_BICUBIC, nullptr, nullptr, nullptr);
    // Both sides use BT.601 coefficients, so only the sample range changes; 0 stands for limited
    // and 1 for full range.
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    // Brightness 0 and contrast and saturation of 1 << 16, which is 1.0 in 16.16 fixed point,
    // leave the picture otherwise as it is.
    sws_setColorspaceDetails(scaler, coefficients, source_range, coefficients, target_range, 0, 1 << 16, 1 << 16);
    sws_scale(scaler, source->data, source->linesize, 0, source->height, frame->data, frame->linesize);
    sws_freeContext(scaler);
    return frame;
}

std::vector<std::vector<uint8_t>> encode_frames(const char* encoder_name, int width, int height,
                                                AVPixelFormat format, int frames, int quality, int gop_frames,
                                                const SceneOptions& options, bool full_range_input)
{
    std::vector<std::vector<uint8_t>> packets;
    // The encoders' remarks (clipped coefficients) are no news to a suite.
    int log_level = av_log_get_level();
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name);
    // A missing encoder, or one that will not open, ends the process at once instead of returning
    // an empty stream a suite could misread.
    if (!codec)
        std::abort();
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->pix_fmt = format;
    context->time_base = AVRational{1, 25};
    context->framerate = AVRational{25, 1};
    // With no B-frames the packets follow the order of the frames sent, and gop_frames sets the
    // distance between key frames.
    context->gop_size = gop_frames;
    context->max_b_frames = 0;
    context->thread_count = 1;
    // A positive quality asks for a fixed quantiser, given in lambda units as FF_QP2LAMBDA times
    // the quantiser; 0 leaves the encoder's own rate control.
    if (quality > 0) {
        context->flags |= AV_CODEC_FLAG_QSCALE;
        context->global_quality = FF_QP2LAMBDA * quality;
    }
    if (full_range_input)
        context->color_range = AVCOL_RANGE_JPEG;
    if (avcodec_open2(context, codec, nullptr) < 0)
        std::abort();
    AVPacket* packet = av_packet_alloc();
    // Takes every packet the encoder has ready and copies its bytes, since the one AVPacket is
    // reused and unreferenced each time.
    auto drain = [&] {
        while (avcodec_receive_packet(context, packet) == 0) {
            packets.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    };
    for (int index = 0; index < frames; index++) {
        AVFrame* scene = scene_frame(width, height, index, options);
        AVFrame* input = scene;
        if (format != AV_PIX_FMT_YUV420P) {
            // The scaler wants the plain layout with the range apart; the encoder the JPEG tag.
            AVPixelFormat plain = format == AV_PIX_FMT_YUVJ420P   ? AV_PIX_FMT_YUV420P
                                  : format == AV_PIX_FMT_YUVJ422P ? AV_PIX_FMT_YUV422P
                                  : format == AV_PIX_FMT_YUVJ444P ? AV_PIX_FMT_YUV444P
                                                                  : format;
            // The scene is drawn in limited range (0); the target is full range (1) only for
            // full-range input.
            input = convert_frame(scene, plain, 0, full_range_input ? 1 : 0);
            input->format = format;
        }
        input->pts = index;
        // With the fixed-quantiser flag the encoder reads the quantiser from each frame's quality.
        if (quality > 0)
            input->quality = context->global_quality;
        avcodec_send_frame(context, input);
        drain();
        if (input != scene)
            av_frame_free(&input);
        av_frame_free(&scene);
    }
    // A null frame tells the encoder the input has ended, so the last drain collects whatever it
    // still held back.
    avcodec_send_frame(context, nullptr);
    drain();
    av_packet_free(&packet);
    avcodec_free_context(&context);
    av_log_set_level(log_level);
    return packets;
}

// JPEG samples are full range unless the picture says otherwise; other pictures are limited range
// unless they say otherwise.
BgrPicture to_bgr(const AVFrame* picture, int out_width, int out_height, bool jpeg)
{
    BgrPicture result;
    result.width = out_width;
    result.height = out_height;
    result.pixels.assign(static_cast<size_t>(out_width) * out_height * 3, 0);
    AVPixelFormat format = static_cast<AVPixelFormat>(picture->format);
    int full = jpeg ? picture->color_range != AVCOL_RANGE_MPEG : picture->color_range == AVCOL_RANGE_JPEG;
    // The J formats carry full range in their name; sws wants the plain format, so each is mapped
    // to it and full is forced whatever the tag says.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: format = AV_PIX_FMT_YUV420P; full = 1; break;
    case AV_PIX_FMT_YUVJ422P: format = AV_PIX_FMT_YUV422P; full = 1; break;
    case AV_PIX_FMT_YUVJ444P: format = AV_PIX_FMT_YUV444P; full = 1; break;
    case AV_PIX_FMT_YUVJ440P: format = AV_PIX_FMT_YUV440P; full = 1; break;
    default: break;
    }
    SwsContext* scaler = sws_getContext(picture->width, picture->height, format, out_width, out_height,
                                        AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    // Only the source range is switched to full; the tables and the rest of the settings read back
    // are kept.
    if (full) {
        int* inverse_table;
        int* table;
        int s_range, d_range, brightness, contrast, saturation;
        if (sws_getColorspaceDetails(scaler, &inverse_table, &s_range, &table, &d_range, &brightness, &contrast,
                                     &saturation) >= 0)
            sws_setColorspaceDetails(scaler, inverse_table, 1, table, d_range, brightness, contrast, saturation);
    }
    // BGR24 is one packed plane of 3 bytes a pixel, so a result row is out_width * 3 bytes.
    uint8_t* planes[4] = {result.pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {out_width * 3, 0, 0, 0};
    sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, planes, strides);
    sws_freeContext(scaler);
    return result;
}

}  // namespace

std::vector<uint8_t> make_nv21_stream(int width, int height, int frames, SceneOptions options)
{
    std::vector<uint8_t> stream;
    // A frame is a full luma plane plus half as much chroma: 176x144 gives 25344 + 12672 = 38016
    // bytes.
    size_t frame_bytes = static_cast<size_t>(width) * height * 3 / 2;
    stream.reserve(frame_bytes * frames);
    for (int index = 0; index < frames; index++) {
        AVFrame* scene = scene_frame(width, height, index, options);
        // Copied row by row to leave out the padding that linesize may add past width.
        for (int y = 0; y < height; y++)
            stream.insert(stream.end(), scene->data[0] + y * scene->linesize[0],
                          scene->data[0] + y * scene->linesize[0] + width);
        // NV21 keeps chroma as one plane of interleaved pairs, V before U, at half resolution in
        // each direction.
        for (int y = 0; y < height / 2; y++)
            for (int x = 0; x < width / 2; x++) {
                stream.push_back(scene->data[2][y * scene->linesize[2] + x]);  // V first
                stream.push_back(scene->data[1][y * scene->linesize[1] + x]);
            }
        av_frame_free(&scene);
    }
    return stream;
}

std::vector<uint8_t> encode_h263_stream(int width, int height, int frames, SceneOptions options, int gop_frames,
                                        std::vector<size_t>* frame_starts, int quality)
{
    auto packets =
        encode_frames("h263", width, height, AV_PIX_FMT_YUV420P, frames, quality, gop_frames, options, false);
    // Each entry is where a packet begins in the joined stream: packets of 1200 and 300 bytes give
    // offsets 0 and 1200.
    if (frame_starts) {
        frame_starts->clear();
        size_t at = 0;
        for (const auto& packet : packets) {
            frame_starts->push_back(at);
            at += packet.size();
        }
    }
    return join_images(packets);
}

std::vector<std::vector<uint8_t>> encode_jpeg_images(int width, int height, int frames, int pixel_format,
                                                     int quality, SceneOptions options)
{
    // A group of one makes every image a key frame, and the scene is converted to full range as
    // JPEG expects.
    return encode_frames("mjpeg", width, height, static_cast<AVPixelFormat>(pixel_format), frames, quality, 1,
                         options, true);
}

std::vector<uint8_t> encode_grey_jpeg(int width, int height)
{
    // One frame of the scene in 8-bit grey through the JPEG-LS encoder at its default quality;
    // empty when no packet came out.
    auto images = encode_frames("jpegls", width, height, AV_PIX_FMT_GRAY8, 1, 0, 1, SceneOptions{}, true);
    return images.empty() ? std::vector<uint8_t>{} : images[0];
}

std::vector<uint8_t> encode_flat_jpeg(int width, int height, uint8_t blue, uint8_t green, uint8_t red)
{
    const AVCodec* codec = avcodec_find_encoder_by_name("mjpeg");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->time_base = AVRational{1, 25};
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA * 2;
    context->color_range = AVCOL_RANGE_JPEG;
    avcodec_open2(context, codec, nullptr);

    // Full-range BT.601, as JPEG defines it.
    double y_value = 0.299 * red + 0.587 * green + 0.114 * blue;
    // For pure red (blue 0, green 0, red 255): Y 76.2 rounds to 76, Cb 84.97 to 85, and Cr 255.5
    // to 256, which clamp_byte pins to 255.
    double cb_value = 128 - 0.168736 * red - 0.331264 * green + 0.5 * blue;
    double cr_value = 128 + 0.5 * red - 0.418688 * green - 0.081312 * blue;
    AVFrame* yuv = av_frame_alloc();
    yuv->format = AV_PIX_FMT_YUV420P;
    yuv->width = width;
    yuv->height = height;
    av_frame_get_buffer(yuv, 32);
    for (int y = 0; y < height; y++)
        std::memset(yuv->data[0] + y * yuv->linesize[0], clamp_byte(static_cast<int>(y_value + 0.5)), width);
    for (int y = 0; y < (height + 1) / 2; y++) {
        std::memset(yuv->data[1] + y * yuv->linesize[1], clamp_byte(static_cast<int>(cb_value + 0.5)), (width + 1) / 2);
        std::memset(yuv->data[2] + y * yuv->linesize[2], clamp_byte(static_cast<int>(cr_value + 0.5)), (width + 1) / 2);
    }
    yuv->format = AV_PIX_FMT_YUVJ420P;
    yuv->quality = context->global_quality;
    yuv->pts = 0;
    std::vector<uint8_t> image;
    AVPacket* packet = av_packet_alloc();
    avcodec_send_frame(context, yuv);
    // The end of input follows the single frame at once, so the loop below collects every packet
    // of the image.
    avcodec_send_frame(context, nullptr);
    while (avcodec_receive_packet(context, packet) == 0) {
        image.insert(image.end(), packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&yuv);
    avcodec_free_context(&context);
    return image;
}

std::vector<uint8_t> join_images(const std::vector<std::vector<uint8_t>>& images)
{
    std::vector<uint8_t> stream;
    for (const auto& image : images)
        stream.insert(stream.end(), image.begin(), image.end());
    return stream;
}

std::vector<BgrPicture> reference_decode(int codec_id, const std::vector<uint8_t>& stream, int out_width,
                                         int out_height, bool flush)
{
    std::vector<BgrPicture> pictures;
    auto id = static_cast<AVCodecID>(codec_id);
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_count = 1;
    // Low delay asks the decoder to hand each frame out as soon as it is decoded instead of
    // holding it back.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context, codec, nullptr);
    AVCodecParserContext* parser = av_parser_init(id);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // libavcodec expects AV_INPUT_BUFFER_PADDING_SIZE readable bytes after the data, so the copy
    // is extended with zeros while size below counts only the real stream.
    std::vector<uint8_t> padded(stream);
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);

    // A size of 0 sends a null packet, the decoder's end-of-stream signal; every picture it gives
    // back is converted to BGR.
    auto decode = [&](uint8_t* data, int size) {
        packet->data = data;
        packet->size = size;
        avcodec_send_packet(context, size ? packet : nullptr);
        while (avcodec_receive_frame(context, frame) == 0)
            pictures.push_back(to_bgr(frame, out_width, out_height, id == AV_CODEC_ID_MJPEG));
    };
    const uint8_t* data = padded.data();
    int size = static_cast<int>(stream.size());
    // The parser hands out a whole frame only once it sees where that frame ends, so the last
    // frame can stay inside it after this loop.
    while (size > 0) {
        uint8_t* out = nullptr;
        int out_size = 0;
        int used = av_parser_parse2(parser, context, &out, &out_size, data, size, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        data += used;
        size -= used;
        if (out_size > 0)
            decode(out, out_size);
    }
    // Flushing makes the parser give up a held last frame and then drains the decoder; without it
    // a suite sees only what the stream so far has produced.
    if (flush) {
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse2(parser, context, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (out_size > 0)
            decode(out, out_size);
        decode(nullptr, 0);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    av_parser_close(parser);
    avcodec_free_context(&context);
    return pictures;
}

std::vector<BgrPicture> reference_nv21(const std::vector<uint8_t>& stream, int width, int height, int out_width,
                                       int out_height)
{
    std::vector<BgrPicture> pictures;
    size_t frame_bytes = static_cast<size_t>(width) * height * 3 / 2;
    AVFrame* frame = av_frame_alloc();
    // Only whole frames are converted; trailing bytes short of a frame are ignored.
    for (size_t at = 0; at + frame_bytes <= stream.size(); at += frame_bytes) {
        frame->format = AV_PIX_FMT_NV21;
        frame->width = width;
        frame->height = height;
        // The frame borrows the stream's bytes without copying: luma first, then the interleaved
        // chroma, each line width bytes long.
        frame->data[0] = const_cast<uint8_t*>(stream.data() + at);
        frame->linesize[0] = width;
        frame->data[1] = const_cast<uint8_t*>(stream.data() + at + static_cast<size_t>(width) * height);
        frame->linesize[1] = width;
        pictures.push_back(to_bgr(frame, out_width, out_height, false));
    }
    av_frame_free(&frame);
    return pictures;
}

int max_byte_difference(const uint8_t* a, const uint8_t* b, size_t size)
{
    int largest = 0;
    // The largest absolute difference of any byte pair, 0 for an empty range.
    for (size_t i = 0; i < size; i++)
        largest = std::max(largest, std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])));
    return largest;
}

std::vector<uint8_t> rows_reversed(const BgrPicture& picture)
{
    std::vector<uint8_t> rows(picture.pixels.size());
    size_t row_bytes = static_cast<size_t>(picture.width) * 3;
    // Row r of the result is row height-1-r of the picture: with height 3, rows 2, 1, 0.
    for (int row = 0; row < picture.height; row++)
        std::memcpy(rows.data() + row * row_bytes, picture.pixels.data() + (picture.height - 1 - row) * row_bytes,
                    row_bytes);
    return rows;
}
