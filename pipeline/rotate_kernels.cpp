#include "pipeline/rotate_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLVEX_HAVE_AVX2_KERNELS 1
#endif

namespace {

std::atomic<int> vector_kernels_allowed{1};

// Weights are Q15: the mix of a and b with weight w is a + ((b - a) * w + 2^14) >> 15, the same
// rounding as the vector multiply-high-round, so both kernels give the same bytes.
inline int mix(int a, int b, int w)
{
    return a + (((b - a) * w + 16384) >> 15);
}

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
        long w = std::lround((s - i0) * 32768.0);
        if (w >= 32768) {
            i0++;
            w = 0;
        }
        i0 = std::min(i0, size - 1);
        tap.i0 = i0;
        tap.i1 = std::min(i0 + 1, size - 1);
        tap.w = tap.i1 == i0 ? 0 : static_cast<int16_t>(w);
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

int any_covered(const AxisTap* taps, int count)
{
    for (int i = 0; i < count; i++)
        if (taps[i].covered)
            return 1;
    return 0;
}

// Groups the covered memory rows of a turned plan into strips of eight frame columns, so that the
// vector kernel reads each frame row once per strip and turns eight columns at a time.
void build_strips(TransformPlan* plan)
{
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
        while (end < count) {
            const AxisTap& tap = taps[rows[end]];
            int last = tap.w != 0 ? tap.i1 : tap.i0;
            if (last >= base + 8)
                break;
            end++;
        }
        TurnedStrip& strip = plan->strips[plan->strip_count++];
        // A strip at the right edge is moved left so that its eight columns stay inside the frame.
        strip.base_column = std::max(0, std::min(base, plan->frame_width - 8));
        strip.row_begin = begin;
        strip.row_end = end;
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
    if (!any_covered(columns, tw) || !any_covered(rows, th)) {
        plan->kind = PLAN_EMPTY;
        return 1;
    }
    if (turned) {
        build_strips(plan);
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
               const float values[5])
{
    if (plan->valid && plan->frame_width == frame_width && plan->frame_height == frame_height &&
        plan->target_width == target_width && plan->target_height == target_height &&
        std::memcmp(plan->values, values, sizeof plan->values) == 0)
        return 0;
    plan->valid = 0;
    plan->kind = PLAN_EMPTY;
    plan->strip_count = 0;
    plan->frame_width = frame_width;
    plan->frame_height = frame_height;
    plan->target_width = target_width;
    plan->target_height = target_height;
    std::memcpy(plan->values, values, sizeof plan->values);
    return 1;
}

int sizes_usable(int frame_width, int frame_height, int target_width, int target_height)
{
    return frame_width > 0 && frame_height > 0 && target_width > 0 && target_height > 0;
}

void draw_row_copy(const TransformPlan* plan, const uint8_t* frame, uint8_t* target)
{
    size_t stride = static_cast<size_t>(plan->target_width) * 3;
    for (int r = 0; r < plan->target_height; r++) {
        const AxisTap& tap = plan->row_taps[r];
        if (tap.covered)
            std::memcpy(target + r * stride, frame + tap.i0 * stride, stride);
    }
}

// Portable kernels: one pixel at a time, frame-vertical mix first, then frame-horizontal.
void draw_straight_portable(const TransformPlan* plan, const uint8_t* frame, uint8_t* target)
{
    size_t frame_stride = static_cast<size_t>(plan->frame_width) * 3;
    size_t target_stride = static_cast<size_t>(plan->target_width) * 3;
    for (int r = 0; r < plan->target_height; r++) {
        const AxisTap& row = plan->row_taps[r];
        if (!row.covered)
            continue;
        const uint8_t* top = frame + row.i0 * frame_stride;
        const uint8_t* bottom = frame + row.i1 * frame_stride;
        uint8_t* out = target + r * target_stride;
        for (int k = 0; k < plan->target_width; k++) {
            const AxisTap& column = plan->column_taps[k];
            if (!column.covered)
                continue;
            const uint8_t* left_top = top + column.i0 * 3;
            const uint8_t* right_top = top + column.i1 * 3;
            const uint8_t* left_bottom = bottom + column.i0 * 3;
            const uint8_t* right_bottom = bottom + column.i1 * 3;
            for (int c = 0; c < 3; c++) {
                int left = mix(left_top[c], left_bottom[c], row.w);
                int right = mix(right_top[c], right_bottom[c], row.w);
                out[k * 3 + c] = static_cast<uint8_t>(mix(left, right, column.w));
            }
        }
    }
}

void draw_turned_portable(const TransformPlan* plan, const uint8_t* frame, uint8_t* target)
{
    size_t frame_stride = static_cast<size_t>(plan->frame_width) * 3;
    size_t target_stride = static_cast<size_t>(plan->target_width) * 3;
    for (int r = 0; r < plan->target_height; r++) {
        const AxisTap& column = plan->row_taps[r];  // a frame column (or two) per memory row
        if (!column.covered)
            continue;
        uint8_t* out = target + r * target_stride;
        for (int k = 0; k < plan->target_width; k++) {
            const AxisTap& row = plan->column_taps[k];  // a frame row (or two) per memory column
            if (!row.covered)
                continue;
            const uint8_t* top = frame + row.i0 * frame_stride;
            const uint8_t* bottom = frame + row.i1 * frame_stride;
            for (int c = 0; c < 3; c++) {
                int left = mix(top[column.i0 * 3 + c], bottom[column.i0 * 3 + c], row.w);
                int right = mix(top[column.i1 * 3 + c], bottom[column.i1 * 3 + c], row.w);
                out[k * 3 + c] = static_cast<uint8_t>(mix(left, right, column.w));
            }
        }
    }
}

#ifdef QUILLVEX_HAVE_AVX2_KERNELS

constexpr int CHUNK_PIXELS = 512;
constexpr int SCRATCH_STRIDE = CHUNK_PIXELS * 3 + 64;

// Mixes 24 bytes (eight pixels) of two frame rows and spreads the pixels to one per 32-bit lane.
__attribute__((target("avx2"))) inline __m256i mix_eight_pixels(const uint8_t* a, const uint8_t* b, int16_t w)
{
    // Lane 0 gets bytes 0..15, lane 1 bytes 8..23: each 16-byte load stays within the 24 bytes.
    __m256i a_lo = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    __m256i a_hi = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8)));
    __m256i b_lo = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    __m256i b_hi = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8)));
    __m256i weight = _mm256_set1_epi16(w);
    __m256i lo = _mm256_add_epi16(a_lo, _mm256_mulhrs_epi16(_mm256_sub_epi16(b_lo, a_lo), weight));
    __m256i hi = _mm256_add_epi16(a_hi, _mm256_mulhrs_epi16(_mm256_sub_epi16(b_hi, a_hi), weight));
    __m256i bytes = _mm256_packus_epi16(lo, hi);
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                            4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    return _mm256_shuffle_epi8(bytes, spread);
}

// Eight pixels, one per 32-bit lane, back to 24 contiguous bytes (the last 8 bytes are zero).
__attribute__((target("avx2"))) inline __m256i pack_eight_pixels(__m256i v)
{
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                            0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i order = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, gather), order);
}

// Eight memory columns of one strip: each column mixes two frame rows over the strip's eight frame
// columns; the 8 x 8 block is turned so that scratch row c holds frame column base + c.
__attribute__((target("avx2"))) void turn_block(const uint8_t* frame_column, size_t frame_stride,
                                                const AxisTap* taps, uint8_t* scratch, int offset)
{
    __m256i v[8];
    for (int t = 0; t < 8; t++)
        v[t] = mix_eight_pixels(frame_column + taps[t].i0 * frame_stride, frame_column + taps[t].i1 * frame_stride,
                                taps[t].w);
    __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]);
    __m256i t1 = _mm256_unpackhi_epi32(v[0], v[1]);
    __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]);
    __m256i t3 = _mm256_unpackhi_epi32(v[2], v[3]);
    __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]);
    __m256i t5 = _mm256_unpackhi_epi32(v[4], v[5]);
    __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]);
    __m256i t7 = _mm256_unpackhi_epi32(v[6], v[7]);
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    __m256i columns[8] = {
        _mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
        _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
        _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
        _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31),
    };
    for (int c = 0; c < 8; c++)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(scratch + c * SCRATCH_STRIDE + offset),
                            pack_eight_pixels(columns[c]));
}

__attribute__((target("avx2"))) inline void mix_32_bytes(uint8_t* dst, const uint8_t* a, const uint8_t* b,
                                                         __m256i weight)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    __m256i x_lo = _mm256_unpacklo_epi8(x, zero);
    __m256i x_hi = _mm256_unpackhi_epi8(x, zero);
    __m256i y_lo = _mm256_unpacklo_epi8(y, zero);
    __m256i y_hi = _mm256_unpackhi_epi8(y, zero);
    __m256i lo = _mm256_add_epi16(x_lo, _mm256_mulhrs_epi16(_mm256_sub_epi16(y_lo, x_lo), weight));
    __m256i hi = _mm256_add_epi16(x_hi, _mm256_mulhrs_epi16(_mm256_sub_epi16(y_hi, x_hi), weight));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_packus_epi16(lo, hi));
}

// dst = mix(a, b, w) over bytes bytes (at least 32), written exactly.
__attribute__((target("avx2"))) void mix_row(uint8_t* dst, const uint8_t* a, const uint8_t* b, int bytes, int16_t w)
{
    const __m256i weight = _mm256_set1_epi16(w);
    int at = 0;
    for (; at + 32 <= bytes; at += 32)
        mix_32_bytes(dst + at, a + at, b + at, weight);
    if (at < bytes)  // the last 32 bytes again: it rewrites bytes already written with the same values
        mix_32_bytes(dst + bytes - 32, a + bytes - 32, b + bytes - 32, weight);
}

// Turned plans, eight frame columns at a time: frame rows are mixed and turned into a scratch block
// that stays in the first-level cache, then every memory row of the strip is one contiguous copy or
// mix of two scratch rows.
__attribute__((target("avx2"))) void draw_turned_avx2(const TransformPlan* plan, const uint8_t* frame,
                                                      uint8_t* target)
{
    alignas(32) uint8_t scratch[8 * SCRATCH_STRIDE];
    int width = plan->target_width;
    size_t frame_stride = static_cast<size_t>(plan->frame_width) * 3;
    size_t target_stride = static_cast<size_t>(width) * 3;
    int chunks = (width + CHUNK_PIXELS - 1) / CHUNK_PIXELS;
    const AxisTap* column_taps = plan->column_taps.get();
    for (int s = 0; s < plan->strip_count; s++) {
        const TurnedStrip& strip = plan->strips[s];
        const uint8_t* frame_column = frame + strip.base_column * 3;
        for (int chunk = 0; chunk < chunks; chunk++) {
            // Equal chunks of at least eight pixels each, since width is at least eight.
            int k0 = static_cast<int>(static_cast<long long>(width) * chunk / chunks);
            int k1 = static_cast<int>(static_cast<long long>(width) * (chunk + 1) / chunks);
            for (int k = k0; k < k1; k += 8) {
                int block = std::min(k, k1 - 8);
                turn_block(frame_column, frame_stride, column_taps + block, scratch, (block - k0) * 3);
            }
            int bytes = (k1 - k0) * 3;
            for (int i = strip.row_begin; i < strip.row_end; i++) {
                int r = plan->strip_rows[i];
                const AxisTap& tap = plan->row_taps[r];
                uint8_t* dst = target + r * target_stride + static_cast<size_t>(k0) * 3;
                const uint8_t* a = scratch + (tap.i0 - strip.base_column) * SCRATCH_STRIDE;
                const uint8_t* b = scratch + (tap.i1 - strip.base_column) * SCRATCH_STRIDE;
                if (tap.w == 0) {
                    std::memcpy(dst, a, bytes);
                } else if (bytes >= 32) {
                    mix_row(dst, a, b, bytes, tap.w);
                } else {
                    for (int j = 0; j < bytes; j++)
                        dst[j] = static_cast<uint8_t>(mix(a[j], b[j], tap.w));
                }
            }
        }
    }
}

int vector_kernels_usable(const TransformPlan* plan)
{
    static const int has_avx2 = __builtin_cpu_supports("avx2") ? 1 : 0;
    return has_avx2 && vector_kernels_allowed.load(std::memory_order_relaxed) && plan->frame_width >= 8 &&
           plan->target_width >= 8;
}

#endif

}  // namespace

int prepare_transform_plan(TransformPlan* plan, int frame_width, int frame_height, int target_width,
                           int target_height, const float values[5])
{
    if (!start_plan(plan, frame_width, frame_height, target_width, target_height, values))
        return 1;
    float scale_x = values[0], scale_y = values[1], shift_x = values[2], shift_y = values[3], angle = values[4];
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
    const float key[5] = {0, 0, 0, 0, -1};  // marks a stretch, which no transform has
    if (!start_plan(plan, frame_width, frame_height, target_width, target_height, key))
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

void draw_with_plan(const TransformPlan* plan, const uint8_t* frame, uint8_t* target)
{
    if (!plan->valid)
        return;
    switch (plan->kind) {
    case PLAN_ROW_COPY:
        draw_row_copy(plan, frame, target);
        break;
    case PLAN_STRAIGHT:
        draw_straight_portable(plan, frame, target);
        break;
    case PLAN_TURNED:
#ifdef QUILLVEX_HAVE_AVX2_KERNELS
        if (vector_kernels_usable(plan)) {
            draw_turned_avx2(plan, frame, target);
            break;
        }
#endif
        draw_turned_portable(plan, frame, target);
        break;
    default:
        break;
    }
}

void allow_vector_kernels(int allowed)
{
    vector_kernels_allowed.store(allowed ? 1 : 0, std::memory_order_relaxed);
}
