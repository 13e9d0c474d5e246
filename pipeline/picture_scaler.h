// The session's scaler: conversion of a source picture of some format and size to BGR24 at the
// output size, made anew only when a picture's real format, size or range differs from the last.
//
// Video session thread only (set-up, chunk decoding, teardown).
#pragma once

struct AVFrame;
struct StreamState;

// Makes sure state->scaler converts pictures of this format (an AVPixelFormat), size and range
// (1 full, 0 limited) to state's output size. 1 when it does; 0 when no scaler can be made for
// them (the attempt is remembered, so a picture of the same kind is skipped without a new try).
int prepare_scaler(StreamState* state, int format, int width, int height, int full_range);

// prepare_scaler for a picture, with its own range: the JPEG pixel formats and a full colour range
// are full range, a limited colour range is limited, and an untagged picture takes `untagged_full`
// (JPEG samples are full range by definition, H.263 and NV21 samples limited).
int prepare_scaler_for(StreamState* state, const AVFrame* picture, int untagged_full);

// Converts the whole picture into the BGR24 frame at out (output size, rows without padding),
// through state->output_picture. 1 when converted, 0 when the picture cannot be converted.
int convert_picture(StreamState* state, const AVFrame* picture, int untagged_full, unsigned char* out);

// Releases the scaler and forgets what it was made for.
void release_scaler(StreamState* state);
