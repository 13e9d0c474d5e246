#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "pipeline/rotate_kernel_table.h"
#include "pipeline/rotate_kernels.h"

namespace {

// Fills taps for indices 0..count-1 along an axis of the frame of length size: index i samples the
// frame at c = (i + 1/2 - offset) * numerator / denominator, bilinear between pixel centres, clamped
// to the outermost pixels.
void fill_taps(AxisTap* taps, int count, int size, double offset, double numerator, double denominator)
{
    for (int i = 0; i < count; i++) {
        double c = (i + 0.5 - offset) * numerator / denominator;
        AxisTap tap;
        tap.covered = (c >= 0.0 && c < size) ? 1 : 0;
        double s = std::clamp(c - 0.5, 0.0, static_cast<double>(size - 1));
        int i0 = static_cast<int>(std::floor(s));
        long w = std::lround((s - i0) * static_cast<double>(MIX_ONE));
        if (w >= MIX_ONE) {
            i0++;
            w = 0;
        }
        i0 = std::min(i0, size - 1);
        tap.i0 = i0;
        tap.i1 = std::min(i0 + 1, size - 1);
        tap.w = tap.i1 == i0 ? 0 : static_cast<int16_t>(w);
        tap.w_pair = weight_pair(tap.w);
        taps[i] = tap;
    }
}

int reserve_tables(TransformPlan* plan, int width, int height)
{
    if (width > plan->capacity_width) {
        plan->column_taps.reset(new (std::nothrow) AxisTap[width]);
        plan->capacity_width = plan->column_taps ? width : 0;
    }
    if (height > plan->capacity_height) {
        plan->row_taps.reset(new (std::nothrow) AxisTap[height]);
        plan->strip_rows.reset(new (std::nothrow) int[height]);
        plan->strips.reset(new (std::nothrow) TurnedStrip[height]);
        int ok = plan->row_taps && plan->strip_rows && plan->strips;
        plan->capacity_height = ok ? height : 0;
    }
    return plan->capacity_width >= width && plan->capacity_height >= height;
}

int count_covered(const AxisTap* taps, int count)
{
    int covered = 0;
    for (int i = 0; i < count; i++)
        covered += taps[i].covered;
    return covered;
}

// Groups the covered memory rows of a turned plan into strips of the kernel's width in frame
// columns, so that the vector kernel reads each frame row once per strip and turns a strip's
// columns together.
void build_strips(TransformPlan* plan, const KernelEntry& kernel)
{
    int span = kernel.strip_columns;
    const AxisTap* taps = plan->row_taps.get();
    int* rows = plan->strip_rows.get();
    int count = 0;
    for (int r = 0; r < plan->target_height; r++)
        if (taps[r].covered)
            rows[count++] = r;
    std::sort(rows, rows + count,
              [taps](int a, int b) { return taps[a].i0 != taps[b].i0 ? taps[a].i0 < taps[b].i0 : a < b; });
    plan->strip_count = 0;
    int begin = 0;
    while (begin < count) {
        int base = taps[rows[begin]].i0;
        int end = begin;
        while (end < count && end - begin < kernel.strip_rows) {
            const AxisTap& tap = taps[rows[end]];
            if ((tap.w != 0 ? tap.i1 : tap.i0) >= base + span)
                break;
            end++;
        }
        TurnedStrip& strip = plan->strips[plan->strip_count++];
        strip = TurnedStrip{};
        // A strip at the right edge is moved left so that all its columns stay inside the frame.
        strip.base_column = std::max(0, std::min(base, plan->frame_width - span));
        strip.row_count = end - begin;
        for (int j = 0; j < strip.row_count; j++) {
            const AxisTap& tap = taps[rows[begin + j]];
            strip.rows[j] = rows[begin + j];
            strip.first[j] = tap.i0 - strip.base_column;
            strip.second[j] = tap.w != 0 ? tap.i1 - strip.base_column : strip.first[j];
            strip.w_pair[j] = tap.w_pair;
            strip.mixed |= tap.w != 0;
            // Lane j takes the pixel's three bytes and a copy of its last in the fourth.
            for (int c = 0; c < LANE_BYTES; c++) {
                int byte = std::min(c, PIXEL_BYTES - 1);
                strip.spread_first[LANE_BYTES * j + c] = static_cast<uint8_t>(PIXEL_BYTES * strip.first[j] + byte);
                strip.spread_second[LANE_BYTES * j + c] = static_cast<uint8_t>(PIXEL_BYTES * strip.second[j] + byte);
            }
        }
        begin = end;
    }
}

int finish_plan(TransformPlan* plan, int turned)
{
    int tw = plan->target_width;
    int th = plan->target_height;
    const AxisTap* columns = plan->column_taps.get();
    const AxisTap* rows = plan->row_taps.get();
    plan->valid = 1;
    int covered_columns = count_covered(columns, tw);
    if (covered_columns == 0 || count_covered(rows, th) == 0) {
        plan->kind = PLAN_EMPTY;
        return 1;
    }
    if (turned) {
        // The vector kernels write every memory column of a covered row, so a plan that leaves some
        // columns alone is drawn by the portable kernel.
        plan->kernel = covered_columns == tw ? plan->allowed_kernel : KERNEL_PORTABLE;
        const KernelEntry& kernel = kernel_entry(plan->kernel);
        if (kernel.strip_columns > 0)
            build_strips(plan, kernel);
        plan->kind = PLAN_TURNED;
        return 1;
    }
    int copy = plan->frame_width == tw;
    for (int k = 0; copy && k < tw; k++)
        copy = columns[k].covered && columns[k].i0 == k && columns[k].w == 0;
    for (int r = 0; copy && r < th; r++)
        copy = !rows[r].covered || rows[r].w == 0;
    plan->kind = copy ? PLAN_ROW_COPY : PLAN_STRAIGHT;
    return 1;
}

int start_plan(TransformPlan* plan, int frame_width, int frame_height, int target_width, int target_height,
               const RotationTransform& transform, bool stretch)
{
    int allowed = choose_kernel(frame_width, target_width);
    if (plan->valid && plan->frame_width == frame_width && plan->frame_height == frame_height &&
        plan->target_width == target_width && plan->target_height == target_height &&
        plan->allowed_kernel == allowed && plan->stretch == stretch &&
        std::memcmp(&plan->transform, &transform, sizeof transform) == 0)
        return 0;
    plan->allowed_kernel = allowed;
    plan->kernel = KERNEL_PORTABLE;
    plan->valid = 0;
    plan->kind = PLAN_EMPTY;
    plan->strip_count = 0;
    plan->frame_width = frame_width;
    plan->frame_height = frame_height;
    plan->target_width = target_width;
    plan->target_height = target_height;
    plan->transform = transform;
    plan->stretch = stretch;
    return 1;
}

int sizes_usable(int frame_width, int frame_height, int target_width, int target_height)
{
    return frame_width > 0 && frame_height > 0 && target_width > 0 && target_height > 0;
}

}  // namespace

int prepare_transform_plan(TransformPlan* plan, int frame_width, int frame_height, int target_width,
                           int target_height, const RotationTransform& transform)
{
    if (!start_plan(plan, frame_width, frame_height, target_width, target_height, transform, false))
        return 1;
    float scale_x = transform.scale_x, scale_y = transform.scale_y, shift_x = transform.shift_x,
          shift_y = transform.shift_y, angle = transform.angle;
    int turn = angle == 0.0f ? 0 : angle == 90.0f ? 90 : angle == 270.0f ? 270 : -1;
    int usable = sizes_usable(frame_width, frame_height, target_width, target_height) && turn >= 0 &&
                 std::isfinite(scale_x) && std::isfinite(scale_y) && std::isfinite(shift_x) &&
                 std::isfinite(shift_y) && scale_x != 0.0f && scale_y != 0.0f;
    if (!usable) {
        plan->valid = 1;  // an empty plan: nothing is drawn
        return 1;
    }
    if (!reserve_tables(plan, target_width, target_height))
        return 0;
    AxisTap* columns = plan->column_taps.get();
    AxisTap* rows = plan->row_taps.get();
    // Invert (x, y) = rotate(u * scale_x, v * scale_y) + shift for memory pixel centres.
    if (turn == 0) {
        // x = u * scale_x + shift_x, y = v * scale_y + shift_y
        fill_taps(columns, target_width, frame_width, shift_x, 1.0, scale_x);
        fill_taps(rows, target_height, frame_height, shift_y, 1.0, scale_y);
    } else if (turn == 90) {
        // x = shift_x - v * scale_y, y = u * scale_x + shift_y
        fill_taps(columns, target_width, frame_height, shift_x, 1.0, -static_cast<double>(scale_y));
        fill_taps(rows, target_height, frame_width, shift_y, 1.0, scale_x);
    } else {
        // x = v * scale_y + shift_x, y = shift_y - u * scale_x
        fill_taps(columns, target_width, frame_height, shift_x, 1.0, scale_y);
        fill_taps(rows, target_height, frame_width, shift_y, 1.0, -static_cast<double>(scale_x));
    }
    return finish_plan(plan, turn != 0);
}

int prepare_stretch_plan(TransformPlan* plan, int frame_width, int frame_height, int target_width,
                         int target_height)
{
    if (!start_plan(plan, frame_width, frame_height, target_width, target_height, RotationTransform{}, true))
        return 1;
    if (!sizes_usable(frame_width, frame_height, target_width, target_height)) {
        plan->valid = 1;
        return 1;
    }
    if (!reserve_tables(plan, target_width, target_height))
        return 0;
    fill_taps(plan->column_taps.get(), target_width, frame_width, 0.0, frame_width, target_width);
    fill_taps(plan->row_taps.get(), target_height, frame_height, 0.0, frame_height, target_height);
    return finish_plan(plan, 0);
}
