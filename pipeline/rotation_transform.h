// The five values of a frame transform, as one record: what a rotation setting stores and what a
// drawing plan is made from. A plain value; any thread.
#pragma once

// The transform of one rotation setting: the frame point (u, v) goes to
// (x, y) = rotate(angle)(u * scale_x, v * scale_y) + (shift_x, shift_y), with angle in degrees
// (0, 90 or 270) and the shifts in pixels of the shared video memory.
struct RotationTransform {
    float scale_x = 1.0f;
    float scale_y = -1.0f;
    float shift_x = 0.0f;
    float shift_y = 0.0f;
    float angle = 0.0f;
};
