// The frame transform of the five rotation settings and the presentation of a finished frame into
// the shared video memory and the preview.
// set_rotation: user-interface thread or video session thread. set_session_output_size: video
// session thread. present_frame: the drawing thread (video session thread for raw NV21 and MJPEG,
// display thread for H.263), one at a time. The transform values of StreamState are only ever
// written and read here, each time in one section under transform_lock.
#pragma once

#include <cstdint>

#include "pipeline/rotation_transform.h"

struct StreamState;


// Stores rotation unchanged and sets the five transform values for the current output size.
void set_rotation(StreamState* state, int rotation);

// A session start: stores the output size and its aspect and sets the transform of the stored
// rotation for that size, in one locked section, so a set_rotation from the rotation list, whether
// it comes before or after, is never undone.
void set_session_output_size(StreamState* state, int width, int height);

// Draws one out_width x out_height BGR24 frame (top row first) through the transform into
// video_out and, while the preview is visible, untransformed into the preview surface.
void present_frame(StreamState* state, const uint8_t* frame);

// A test may install an observer that is told, on the calling thread and before transform_lock is
// taken, that a section of this module under the lock is about to start, so that it can put a
// rotation change exactly between two steps of a thread. Null removes it; any thread.
using TransformLockObserver = void (*)(StreamState* state);
void set_transform_lock_observer(TransformLockObserver observer);
