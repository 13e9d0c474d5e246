// StreamState: the one record of the running streams, and the media initialisation.
//
// The shell creates the one instance, `stream_state`, once both shared regions are mapped, runs
// `init_media` once on the user-interface thread, and destroys the record after every session thread
// has been stopped. The record owns the two picture records, the two packet records and the drawing
// start-up for its whole life; a session owns its decoder context, parser, scaler, buffers and
// display thread from its set-up to its teardown. `video_out` and `audio_out` are borrowed from the
// shell. Fields are grouped below by the threads that may touch them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

extern "C" {
struct AVCodec;
struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
}

struct ThreadHandle;

enum Rotation {
    ROTATE_NONE = 0,
    ROTATE_PLUS90_CROP = 1,
    ROTATE_MINUS90_CROP = 2,
    ROTATE_PLUS90_FIT = 3,
    ROTATE_MINUS90_FIT = 4,
};

enum StreamMode {
    STREAM_RAW_NV21 = 13,
    STREAM_H263 = 14,
    STREAM_MJPEG = 15,
};

// The largest output size; a larger one in the settings is taken as this.
constexpr int OUTPUT_WIDTH_MAX = 1280;
constexpr int OUTPUT_HEIGHT_MAX = 960;

// Names (without the leading '/') and sizes of the two shared regions, as the drivers know them:
// the video region holds one picture of the largest output size, 3 bytes a pixel.
constexpr const char* VIDEO_REGION_NAME = "Quillvex_vcd_mmap";
constexpr const char* AUDIO_REGION_NAME = "Quillvex_vad_mmap";
constexpr int VIDEO_REGION_BYTES = OUTPUT_WIDTH_MAX * OUTPUT_HEIGHT_MAX * 3;
constexpr int AUDIO_REGION_BYTES = 8192;

struct StreamState {
    StreamState(uint8_t* video_out, uint8_t* audio_out);
    ~StreamState();
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    // Borrowed views of the shared regions; never change.
    uint8_t* const video_out;  // VIDEO_REGION_BYTES
    uint8_t* const audio_out;  // AUDIO_REGION_BYTES

    // Audio session thread only.
    uint8_t* audio_in = nullptr;  // 1,024 bytes, ordinary allocator
    uint8_t* pcm_buf = nullptr;   // 8,192 bytes, ordinary allocator
    int audio_in_fill = 0;
    int pcm_fill = 0;
    AVPacket* audio_packet = nullptr;     // held for the record's life
    const AVCodec* amr_decoder = nullptr;  // not owned
    AVCodecContext* audio_ctx = nullptr;
    AVFrame* audio_frame = nullptr;  // the session's decoded frame, from its set-up to its teardown

    // Video session thread; the display thread of an H.263 session reads `frame_out` (null stops it),
    // `video_in`, `video_in_fill`, `frame_bytes` and `frames_made`, and writes `frames_shown`.
    std::atomic<uint8_t*> frame_out{nullptr};
    std::atomic<uint8_t*> video_in{nullptr};
    // Both mean something else for each stream kind:
    //   raw NV21: video_in_fill is the bytes waiting in video_in; frame_bytes the bytes of one NV21
    //             frame (video_in holds one frame and one chunk).
    //   MJPEG:    video_in_fill is the bytes waiting in video_in; frame_bytes the decode threshold, a
    //             quarter of one NV21 frame (video_in holds one NV21 frame's worth and one chunk).
    //   H.263:    video_in_fill is the ring's size in bytes, fixed for the session; frame_bytes the
    //             bytes of one ring slot, one output frame.
    int video_in_fill = 0;
    int frame_bytes = 0;
    std::atomic<int> frames_made{0};   // video thread writes (release), display thread reads (acquire)
    std::atomic<int> frames_shown{0};  // display thread writes (release), video thread reads (acquire)
    ThreadHandle* display_thread_handle = nullptr;
    AVPacket* video_packet = nullptr;  // held for the record's life
    const AVCodec* h263_decoder = nullptr;   // not owned
    const AVCodec* mjpeg_decoder = nullptr;  // not owned
    AVCodecContext* video_ctx = nullptr;
    AVCodecParserContext* video_parser = nullptr;  // cuts the H.263 and MJPEG streams into pictures
    SwsContext* scaler = nullptr;
    int scaler_format = -1;  // source pixel format, width and height the scaler was made for
    int scaler_width = 0;
    int scaler_height = 0;
    int scaler_range = 0;  // 1 when the scaler takes its source as full range
    int parser_held = 0;   // H.263: bytes the parser holds of a frame whose end has not come
    AVFrame* decoded_picture = nullptr;  // owned for the record's life
    AVFrame* output_picture = nullptr;   // owned for the record's life
    int src_width = 0;
    int src_height = 0;
    std::atomic<int> stream_mode{0};  // the user-interface thread reads it for the shortcuts

    // Written by the video session thread at a session start, under transform_lock.
    int out_width = 320;
    int out_height = 240;
    float aspect = 320.0f / 240.0f;

    // The rotation and the five values of its transform (a RotationTransform, rotation_transform.h):
    // written by set_rotation (user-interface thread) and by the session start (video thread), and
    // read by present_frame as one set, all under transform_lock.
    std::mutex transform_lock;
    int rotation = ROTATE_NONE;
    float scale_x = 1.0f;
    float scale_y = -1.0f;
    float shift_x = 0.0f;
    float shift_y = 240.0f;
    float angle = 0.0f;

    // User-interface thread writes, drawing thread reads once per frame.
    std::atomic<int> preview_visible{0};

    // User-interface thread only: construction, init_media, destruction.
    uintptr_t gdiplus_token = 0;
};

// The one record; null until the shell creates it.
extern StreamState* stream_state;

// Once per run, before the dialog exists: decoders, drawing start-up, packet and picture records.
// 1 when ready; 0 after its own message box.
int init_media();
