// The frame transform of the five rotation settings and the presentation of a finished frame into
// the shared video memory and the preview.
// set_rotation: user-interface thread or video session thread. present_frame: the drawing thread
// (video session thread for raw NV21 and MJPEG, display thread for H.263), one at a time.
#pragma once

#include <cstdint>

struct StreamState;

// Stores rotation unchanged and sets the five transform values for the current output size.
void set_rotation(StreamState* state, int rotation);

// Draws one out_width x out_height BGR24 frame (top row first) through the transform into
// video_out and, while the preview is visible, untransformed into the preview surface.
void present_frame(StreamState* state, const uint8_t* frame);
