// Video streams for the suites and the benchmarks, made at run time with libavcodec's own encoders,
// and FFmpeg's own decoding of them (its stream parser, then send/receive) converted to BGR24 the
// way a session converts: fast bilinear scaling, each picture with its own range.
//
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One BGR24 picture, top row first, rows without padding.
struct BgrPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// Frame `index` of a moving test scene: gradients, a sliding block and fine bars, in planar YUV 4:2:0
// (limited range), for the encoders. From `still_from` on the scene stops moving.
struct SceneOptions {
    int still_from = 1 << 30;
};

// Frames of NV21 as a phone sends them back to back: luma, then V and U interleaved.
std::vector<uint8_t> make_nv21_stream(int width, int height, int frames, SceneOptions options = {});

// An H.263 elementary stream (the encoder's sizes: 128x96, 176x144, 352x288, 704x576, 1408x1152).
// The first frame is intra; gop_frames apart come further intra frames.
// frame_starts, when given, receives the offset of each frame in the stream. quality 0 lets the
// encoder's rate control choose; above 0 it is a fixed qscale.
std::vector<uint8_t> encode_h263_stream(int width, int height, int frames, SceneOptions options = {},
                                        int gop_frames = 12, std::vector<size_t>* frame_starts = nullptr,
                                        int quality = 0);

// JPEG images, one vector each. pixel_format is an AVPixelFormat the mjpeg encoder takes
// (AV_PIX_FMT_YUVJ420P, YUVJ422P, YUVJ444P). quality is the encoder's qscale (2 best .. 31).
std::vector<std::vector<uint8_t>> encode_jpeg_images(int width, int height, int frames, int pixel_format,
                                                     int quality = 4, SceneOptions options = {});

// One greyscale JPEG image (JPEG-LS coding, which the MJPEG decoder reads) of the scene's frame 0.
std::vector<uint8_t> encode_grey_jpeg(int width, int height);

// One JPEG of a uniform colour (full-range BGR given), for range checks.
std::vector<uint8_t> encode_flat_jpeg(int width, int height, uint8_t blue, uint8_t green, uint8_t red);

std::vector<uint8_t> join_images(const std::vector<std::vector<uint8_t>>& images);

// FFmpeg's own decoding of a whole stream (codec_id an AVCodecID: H263 or MJPEG), every picture
// converted to BGR24 at the output size. With flush, the picture the parser still holds at the end
// comes out too.
std::vector<BgrPicture> reference_decode(int codec_id, const std::vector<uint8_t>& stream, int out_width,
                                         int out_height, bool flush = true);

// The same conversion of raw NV21 frames.
std::vector<BgrPicture> reference_nv21(const std::vector<uint8_t>& stream, int width, int height, int out_width,
                                       int out_height);

// Largest difference of one byte between a and b (same size), or 256 when the sizes differ.
int max_byte_difference(const uint8_t* a, const uint8_t* b, size_t size);

// The picture as ROTATE_NONE lays it into the shared video memory: its rows in reverse order.
std::vector<uint8_t> rows_reversed(const BgrPicture& picture);
