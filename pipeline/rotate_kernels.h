// Drawing kernels of the frame transform: a plan of per-row and per-column sampling taps, made once
// for a size and a set of transform values, and the passes that draw a BGR24 frame through it.
//
// A plan owns its tables and is kept by its user (the frame transform keeps one for the shared memory
// and one for the preview); it is rebuilt only when its key changes, so drawing allocates nothing.
// A plan is used by one thread at a time; the kernels keep no state of their own. Plans are made in
// rotate_plans.cpp; the kernels, and the table that chooses one, are in rotate_kernel_table.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pipeline/rotation_transform.h"

// Where a memory row or column samples the frame along one axis: pixels i0 and i1 (i1 is i0 or
// i0 + 1) mixed with weight w / 32768 of i1; covered is 0 when the sample point lies outside the frame.
struct AxisTap {
    int i0 = 0;
    int i1 = 0;
    int32_t w_pair = 0;  // w in both 16-bit halves, for the vector kernels
    int16_t w = 0;
    uint8_t covered = 0;
};

enum PlanKind {
    PLAN_EMPTY = 0,     // nothing to draw
    PLAN_ROW_COPY = 1,  // every covered row is one whole frame row, pixel for pixel
    PLAN_STRAIGHT = 2,  // unturned, resampled: rows follow frame rows, columns frame columns
    PLAN_TURNED = 3,    // turned by 90 or 270 degrees: memory rows follow frame columns
};

enum KernelLevel {
    KERNEL_PORTABLE = 0,
    KERNEL_AVX2 = 1,    // strips of 8 frame columns
    KERNEL_AVX512 = 2,  // strips of 21 frame columns (with the byte permutes)
};

constexpr int MAX_STRIP_ROWS = 16;

// Covered memory rows of a turned plan that one pass of the vector kernel draws together: their
// frame columns all lie in [base_column, base_column + span), the span being the kernel's strip
// width (rotate_kernel_table.h). Row rows[j] mixes strip columns first[j] and second[j] with weight
// w_pair[j] (w in both 16-bit halves, 0 for a single column).
struct TurnedStrip {
    int base_column = 0;
    int row_count = 0;
    int mixed = 0;  // some row mixes two columns
    int rows[MAX_STRIP_ROWS] = {};
    int first[MAX_STRIP_ROWS] = {};
    int second[MAX_STRIP_ROWS] = {};
    int32_t w_pair[MAX_STRIP_ROWS] = {};
    // AVX-512: byte indexes that put the first and second column of row j into 32-bit lane j.
    alignas(64) uint8_t spread_first[64] = {};
    alignas(64) uint8_t spread_second[64] = {};
};

struct TransformPlan {
    // Key: frame size, target size and the transform values (bit for bit) the plan was made for.
    int frame_width = 0;
    int frame_height = 0;
    int target_width = 0;
    int target_height = 0;
    RotationTransform transform;
    bool stretch = false;  // made by prepare_stretch_plan, whatever transform holds
    int allowed_kernel = KERNEL_PORTABLE;  // the best kernel the processor, the limit and the sizes allowed
    int valid = 0;

    // The kernel the plan is drawn with, for turned plans the one their strips are laid out for: the
    // allowed one, or the portable one where some memory columns are not covered.
    int kernel = KERNEL_PORTABLE;

    int kind = PLAN_EMPTY;
    // Straight plans: column_taps sample frame columns, row_taps frame rows. Turned plans:
    // column_taps (per memory column) sample frame rows, row_taps (per memory row) frame columns.
    std::unique_ptr<AxisTap[]> column_taps;  // target_width entries
    std::unique_ptr<AxisTap[]> row_taps;     // target_height entries
    std::unique_ptr<int[]> strip_rows;       // turned: covered memory rows in the order of their columns
    std::unique_ptr<TurnedStrip[]> strips;
    int strip_count = 0;
    int capacity_width = 0;   // allocated table sizes
    int capacity_height = 0;
};

// Prepares plan for drawing a frame_width x frame_height frame into a target_width x target_height
// picture through the transform (x, y) = rotate(angle)(u * scale_x, v * scale_y) + (shift_x, shift_y).
// Keeps the tables when the key is unchanged. 1 when the plan is ready (possibly PLAN_EMPTY); 0 when
// its tables could not be allocated (the plan is then empty).
int prepare_transform_plan(TransformPlan* plan, int frame_width, int frame_height, int target_width,
                           int target_height, const RotationTransform& transform);

// Prepares plan for stretching the frame untransformed over the whole target: target pixel (k, r)
// samples the frame at ((k + 1/2) * frame_width / target_width, (r + 1/2) * frame_height / target_height).
int prepare_stretch_plan(TransformPlan* plan, int frame_width, int frame_height, int target_width,
                         int target_height);

// Draws frame (frame_width x frame_height BGR24, rows without padding, top row first) into target
// (target_width x target_height BGR24) through a ready plan. Pixels the plan does not cover keep
// their bytes; nothing outside target_width * target_height * 3 bytes is written.
void draw_with_plan(const TransformPlan* plan, const uint8_t* frame, uint8_t* target);

// For the benchmark and the tests: the highest KernelLevel that plans made from now on may use (the
// processor's best by default); and the best that this processor has.
void limit_kernels(int level);
int best_kernel();
