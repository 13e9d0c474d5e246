/*
 * Portable drawing passes: a whole-row copy, a straight bilinear resample and a turned bilinear
 * resample. Each resampled target pixel mixes up to four frame pixels with the Q15 weights in the
 * plan's taps. Rows and columns that are not covered are skipped, so their target bytes keep what
 * they held. The turned pass also draws turned plans in which some memory columns are not covered.
 */
#include <cstring>

#include "pipeline/rotate_kernel_table.h"

// One pixel at a time: the mix along the frame's vertical first, then along its horizontal.

void draw_row_copy(const TransformPlan* plan, const uint8_t* frame, uint8_t* target)
{
    // One stride serves both frame and target, because finish_plan picks row copy only when
    // frame_width equals target_width.
    size_t stride = static_cast<size_t>(plan->target_width) * PIXEL_BYTES;
    for (int r = 0; r < plan->target_height; r++) {
        const AxisTap& tap = plan->row_taps[r];
        // Only covered rows are copied; the source is frame row i0 in full.
        if (tap.covered)
            std::memcpy(target + r * stride, frame + tap.i0 * stride, stride);
    }
}

void draw_straight_portable(const TransformPlan* plan, const uint8_t* frame, uint8_t* target)
{
    // The strides are size_t, so r * stride and i0 * stride are computed in size_t rather than
    // int.
    size_t frame_stride = static_cast<size_t>(plan->frame_width) * PIXEL_BYTES;
    size_t target_stride = static_cast<size_t>(plan->target_width) * PIXEL_BYTES;
    for (int r = 0; r < plan->target_height; r++) {
        const AxisTap& row = plan->row_taps[r];
        if (!row.covered)
            continue;
        // When i1 equals i0, w is 0, so both pointers name the same row and the mix takes that row
        // alone.
        const uint8_t* top = frame + row.i0 * frame_stride;
        const uint8_t* bottom = frame + row.i1 * frame_stride;
        uint8_t* out = target + r * target_stride;
        for (int k = 0; k < plan->target_width; k++) {
            const AxisTap& column = plan->column_taps[k];
            if (!column.covered)
                continue;
            const uint8_t* left_top = top + column.i0 * PIXEL_BYTES;
            const uint8_t* right_top = top + column.i1 * PIXEL_BYTES;
            const uint8_t* left_bottom = bottom + column.i0 * PIXEL_BYTES;
            const uint8_t* right_bottom = bottom + column.i1 * PIXEL_BYTES;
            for (int c = 0; c < PIXEL_BYTES; c++) {
                // Frame rows are mixed first with row.w, and the two results are then mixed across
                // columns with column.w. Under the AxisTap rule, a weight of 0 takes pixel i0
                // alone.
                int left = mix_q15(left_top[c], left_bottom[c], row.w);
                int right = mix_q15(right_top[c], right_bottom[c], row.w);
                out[k * PIXEL_BYTES + c] = static_cast<uint8_t>(mix_q15(left, right, column.w));
            }
        }
    }
}

void draw_turned_portable(const TransformPlan* plan, const uint8_t* frame, uint8_t* target)
{
    size_t frame_stride = static_cast<size_t>(plan->frame_width) * PIXEL_BYTES;
    size_t target_stride = static_cast<size_t>(plan->target_width) * PIXEL_BYTES;
    for (int r = 0; r < plan->target_height; r++) {
        // The tables swap roles here: row_taps give frame columns and column_taps give frame rows.
        const AxisTap& column = plan->row_taps[r];  // a frame column (or two) per memory row
        if (!column.covered)
            continue;
        uint8_t* out = target + r * target_stride;
        for (int k = 0; k < plan->target_width; k++) {
            const AxisTap& row = plan->column_taps[k];  // a frame row (or two) per memory column
            if (!row.covered)
                continue;
            // Each memory column reads a different frame row, so one memory row walks down frame
            // columns with a stride of one frame row.
            const uint8_t* top = frame + row.i0 * frame_stride;
            const uint8_t* bottom = frame + row.i1 * frame_stride;
            for (int c = 0; c < PIXEL_BYTES; c++) {
                // The mix order matches the straight pass, vertical first and then horizontal.
                int left = mix_q15(top[column.i0 * PIXEL_BYTES + c], bottom[column.i0 * PIXEL_BYTES + c], row.w);
                int right = mix_q15(top[column.i1 * PIXEL_BYTES + c], bottom[column.i1 * PIXEL_BYTES + c], row.w);
                out[k * PIXEL_BYTES + c] = static_cast<uint8_t>(mix_q15(left, right, column.w));
            }
        }
    }
}
