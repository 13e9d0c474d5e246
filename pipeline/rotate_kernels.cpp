#include "pipeline/rotate_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
// The compiler's own vector headers leave some results deliberately undefined, which its
// uninitialised-value analysis reports wherever they are inlined; the reports concern the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define QUILLVEX_HAVE_AVX2_KERNELS 1
#endif

namespace {

std::atomic<int> kernel_limit{KERNEL_AVX512};

int processor_kernel()
{
#ifdef QUILLVEX_HAVE_AVX2_KERNELS
    static const int level = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                     __builtin_cpu_supports("avx512vbmi")
                                 ? KERNEL_AVX512
                             : __builtin_cpu_supports("avx2") ? KERNEL_AVX2
                                                              : KERNEL_PORTABLE;
    return level;
#else
    return KERNEL_PORTABLE;
#endif
}

// The kernel for a plan: the best allowed, as long as the frame and the picture are at least one
// strip wide (the vector kernels work on whole strips and whole blocks of memory columns).
int choose_kernel(int frame_width, int target_width)
{
    int level = std::min(processor_kernel(), kernel_limit.load(std::memory_order_relaxed));
    if (level >= KERNEL_AVX512 && frame_width >= 21 && target_width >= 16)
        return KERNEL_AVX512;
    if (level >= KERNEL_AVX2 && frame_width >= 8 && target_width >= 8)
        return KERNEL_AVX2;
    return KERNEL_PORTABLE;
}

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
        tap.w_pair = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(tap.w)) * 0x10001u);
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
    int span = plan->kernel == KERNEL_AVX512 ? 21 : 8;
    int most_rows = plan->kernel == KERNEL_AVX512 ? 16 : 8;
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
        while (end < count && end - begin < most_rows) {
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
            for (int c = 0; c < 4; c++) {
                strip.spread_first[4 * j + c] = static_cast<uint8_t>(3 * strip.first[j] + std::min(c, 2));
                strip.spread_second[4 * j + c] = static_cast<uint8_t>(3 * strip.second[j] + std::min(c, 2));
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
    int kernel = choose_kernel(frame_width, target_width);
    if (plan->valid && plan->frame_width == frame_width && plan->frame_height == frame_height &&
        plan->target_width == target_width && plan->target_height == target_height && plan->kernel == kernel &&
        std::memcmp(plan->values, values, sizeof plan->values) == 0)
        return 0;
    plan->kernel = kernel;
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


// Mixes 24 bytes (eight pixels) of two frame rows and spreads the pixels to one per 32-bit lane.
// The mix works on the even and the odd bytes of each 16-bit lane apart, which needs no shuffles;
// only the spread does. Wide reads 32 bytes at a and b (8 beyond the pixels); the narrow form stays
// within the 24 bytes, for the frame's last columns.
template <bool wide>
__attribute__((target("avx2"))) inline __m256i mix_eight_pixels(const uint8_t* a, const uint8_t* b, __m256i weight)
{
    __m256i x, y;
    if (wide) {
        x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
        y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    } else {
        x = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(a + 8), reinterpret_cast<const __m128i*>(a));
        y = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + 8), reinterpret_cast<const __m128i*>(b));
    }
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    __m256i x_even = _mm256_and_si256(x, low_bytes);
    __m256i y_even = _mm256_and_si256(y, low_bytes);
    __m256i x_odd = _mm256_srli_epi16(x, 8);
    __m256i y_odd = _mm256_srli_epi16(y, 8);
    __m256i even = _mm256_add_epi16(x_even, _mm256_mulhrs_epi16(_mm256_sub_epi16(y_even, x_even), weight));
    __m256i odd = _mm256_add_epi16(x_odd, _mm256_mulhrs_epi16(_mm256_sub_epi16(y_odd, x_odd), weight));
    __m256i bytes = _mm256_or_si256(even, _mm256_slli_epi16(odd, 8));
    if (wide) {
        // Pixels 4..7 (bytes 12..23) to the upper lane.
        bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
        const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                                0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        return _mm256_shuffle_epi8(bytes, spread);
    }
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

// mix(x, y, w) of every byte, the even and odd bytes of each 16-bit lane apart.
__attribute__((target("avx2"))) inline __m256i mix_bytes(__m256i x, __m256i y, __m256i weight)
{
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    __m256i x_even = _mm256_and_si256(x, low_bytes);
    __m256i y_even = _mm256_and_si256(y, low_bytes);
    __m256i x_odd = _mm256_srli_epi16(x, 8);
    __m256i y_odd = _mm256_srli_epi16(y, 8);
    __m256i even = _mm256_add_epi16(x_even, _mm256_mulhrs_epi16(_mm256_sub_epi16(y_even, x_even), weight));
    __m256i odd = _mm256_add_epi16(x_odd, _mm256_mulhrs_epi16(_mm256_sub_epi16(y_odd, x_odd), weight));
    return _mm256_or_si256(even, _mm256_slli_epi16(odd, 8));
}

// Eight memory columns k..k+7 of one strip: each column mixes two frame rows over the strip's eight
// frame columns; the 8 x 8 block is turned in registers so that each strip column runs along k; each
// memory row of the strip then takes one column, or mixes two, and gets its 24 bytes. open: 32-byte
// stores whose last 8 bytes land on the row's next block, drawn after this one.
template <bool wide, bool open>
__attribute__((target("avx2"), always_inline)) inline void turn_block(const TurnedStrip& strip, const uint8_t* frame_column,
                                                       size_t frame_stride, const AxisTap* taps, uint8_t* target,
                                                       size_t target_stride, int k)
{
    __m256i v[8];
    #pragma GCC unroll 16
    for (int t = 0; t < 8; t++)
        v[t] = mix_eight_pixels<wide>(frame_column + taps[t].i0 * frame_stride,
                                      frame_column + taps[t].i1 * frame_stride, _mm256_set1_epi32(taps[t].w_pair));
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
    #pragma GCC unroll 16
    for (int j = 0; j < strip.row_count; j++) {
        __m256i pixels = columns[strip.first[j]];
        if (strip.w_pair[j] != 0)
            pixels = mix_bytes(pixels, columns[strip.second[j]], _mm256_set1_epi32(strip.w_pair[j]));
        __m256i packed = pack_eight_pixels(pixels);
        uint8_t* dst = target + strip.rows[j] * target_stride + static_cast<size_t>(k) * 3;
        if (open) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), packed);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(packed, 1));
        }
    }
}

template <bool wide>
__attribute__((target("avx2"))) void draw_strip(const TransformPlan* plan, const TurnedStrip& strip,
                                                const uint8_t* frame, uint8_t* target)
{
    int width = plan->target_width;
    size_t frame_stride = static_cast<size_t>(plan->frame_width) * 3;
    size_t target_stride = static_cast<size_t>(width) * 3;
    const AxisTap* taps = plan->column_taps.get();
    const uint8_t* frame_column = frame + strip.base_column * 3;
    int last = width - 8;  // the last block ends at the row's end, overlapping the one before
    int open_end = std::max(0, (width * 3 - 32) / 3 + 1);  // blocks whose 32-byte stores stay in the row
    int k = 0;
    for (; k < last && k < open_end; k += 8)
        turn_block<wide, true>(strip, frame_column, frame_stride, taps + k, target, target_stride, k);
    for (; k < last; k += 8)
        turn_block<wide, false>(strip, frame_column, frame_stride, taps + k, target, target_stride, k);
    turn_block<wide, false>(strip, frame_column, frame_stride, taps + last, target, target_stride, last);
}

// Turned plans, eight frame columns at a time: a strip reads each frame row once, as 24 contiguous
// bytes, and writes its memory rows front to back, so reads and writes both stay in the cache.
__attribute__((target("avx2"))) void draw_turned_avx2(const TransformPlan* plan, const uint8_t* frame,
                                                      uint8_t* target)
{
    for (int s = 0; s < plan->strip_count; s++) {
        const TurnedStrip& strip = plan->strips[s];
        // Wide reads go 8 bytes past the strip's pixels, which must stay inside each frame row.
        if ((strip.base_column + 8) * 3 + 8 <= plan->frame_width * 3)
            draw_strip<true>(plan, strip, frame, target);
        else
            draw_strip<false>(plan, strip, frame, target);
    }
}

// The same with 16 frame columns a strip and 16 memory columns a block: the byte permutes spread and
// pack a strip's 48 bytes in one step each, and masked loads and stores keep every access inside
// the frame and the picture.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i mix_bytes_512(__m512i x, __m512i y,
                                                                                     __m512i weight)
{
    const __m512i low_bytes = _mm512_set1_epi16(0x00FF);
    __m512i x_even = _mm512_and_si512(x, low_bytes);
    __m512i y_even = _mm512_and_si512(y, low_bytes);
    __m512i x_odd = _mm512_srli_epi16(x, 8);
    __m512i y_odd = _mm512_srli_epi16(y, 8);
    __m512i even = _mm512_add_epi16(x_even, _mm512_mulhrs_epi16(_mm512_sub_epi16(y_even, x_even), weight));
    __m512i odd = _mm512_add_epi16(x_odd, _mm512_mulhrs_epi16(_mm512_sub_epi16(y_odd, x_odd), weight));
    return _mm512_or_si512(even, _mm512_slli_epi16(odd, 8));
}

// One block of 16 memory columns k..k+15 of a strip. For each memory column the two frame rows
// are mixed over the strip's 63 bytes, then the byte permutes put each memory row's frame column
// (or its two columns, then mixed with the row's weight) into its own 32-bit lane; the 16 x 16 block
// of lanes is turned in registers, and each row takes its 48 bytes. wide: 64-byte loads, for strips
// away from the frame's right edge. open: 64-byte stores whose last 16 bytes land on the row's next
// block, which is drawn after this one; the blocks at the row's end are stored exactly.
template <bool wide, bool open, bool mixed>
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline void turn_block_512(
    const TurnedStrip& strip, const uint8_t* frame_column, size_t frame_stride, const AxisTap* taps,
    uint8_t* target, size_t target_stride, int k, __m512i first, __m512i second, __m512i row_weights,
    __m512i pack)
{
    const __mmask64 strip_bytes = (1ull << 63) - 1;
    const __mmask64 pixels48 = (1ull << 48) - 1;
    __m512i v[16];
    #pragma GCC unroll 16
    for (int t = 0; t < 16; t++) {
        const uint8_t* a = frame_column + taps[t].i0 * frame_stride;
        const uint8_t* b = frame_column + taps[t].i1 * frame_stride;
        __m512i x = wide ? _mm512_loadu_si512(a) : _mm512_maskz_loadu_epi8(strip_bytes, a);
        __m512i y = wide ? _mm512_loadu_si512(b) : _mm512_maskz_loadu_epi8(strip_bytes, b);
        __m512i vertical = mix_bytes_512(x, y, _mm512_set1_epi32(taps[t].w_pair));
        if (mixed)
            v[t] = mix_bytes_512(_mm512_permutexvar_epi8(first, vertical), _mm512_permutexvar_epi8(second, vertical),
                                 row_weights);
        else
            v[t] = _mm512_permutexvar_epi8(first, vertical);
    }
    // 4 x 4 turns inside each 128-bit lane: w[g][m] lane L holds row 4L + m for memory columns
    // k + 4g .. k + 4g + 3.
    __m512i w[4][4];
    #pragma GCC unroll 16
    for (int g = 0; g < 4; g++) {
        __m512i t0 = _mm512_unpacklo_epi32(v[4 * g], v[4 * g + 1]);
        __m512i t1 = _mm512_unpackhi_epi32(v[4 * g], v[4 * g + 1]);
        __m512i t2 = _mm512_unpacklo_epi32(v[4 * g + 2], v[4 * g + 3]);
        __m512i t3 = _mm512_unpackhi_epi32(v[4 * g + 2], v[4 * g + 3]);
        w[g][0] = _mm512_unpacklo_epi64(t0, t2);
        w[g][1] = _mm512_unpackhi_epi64(t0, t2);
        w[g][2] = _mm512_unpacklo_epi64(t1, t3);
        w[g][3] = _mm512_unpackhi_epi64(t1, t3);
    }
    // Then the 4 x 4 turn of the lanes themselves: row 4L + m gathers lane L of w[0..3][m].
    __m512i rows[16];
    #pragma GCC unroll 16
    for (int m = 0; m < 4; m++) {
        __m512i x0 = _mm512_shuffle_i32x4(w[0][m], w[1][m], 0x44);
        __m512i x1 = _mm512_shuffle_i32x4(w[0][m], w[1][m], 0xEE);
        __m512i x2 = _mm512_shuffle_i32x4(w[2][m], w[3][m], 0x44);
        __m512i x3 = _mm512_shuffle_i32x4(w[2][m], w[3][m], 0xEE);
        rows[m] = _mm512_shuffle_i32x4(x0, x2, 0x88);
        rows[4 + m] = _mm512_shuffle_i32x4(x0, x2, 0xDD);
        rows[8 + m] = _mm512_shuffle_i32x4(x1, x3, 0x88);
        rows[12 + m] = _mm512_shuffle_i32x4(x1, x3, 0xDD);
    }
    #pragma GCC unroll 16
    for (int j = 0; j < 16; j++) {
        if (j >= strip.row_count)
            break;
        uint8_t* dst = target + strip.rows[j] * target_stride + static_cast<size_t>(k) * 3;
        __m512i bytes = _mm512_permutexvar_epi8(pack, rows[j]);
        if (open)
            _mm512_storeu_si512(dst, bytes);
        else
            _mm512_mask_storeu_epi8(dst, pixels48, bytes);
    }
}

template <bool wide, bool mixed>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void draw_strip_512(const TransformPlan* plan,
                                                                            const TurnedStrip& strip,
                                                                            const uint8_t* frame, uint8_t* target,
                                                                            __m512i pack)
{
    int width = plan->target_width;
    size_t frame_stride = static_cast<size_t>(plan->frame_width) * 3;
    size_t target_stride = static_cast<size_t>(width) * 3;
    const AxisTap* taps = plan->column_taps.get();
    const uint8_t* frame_column = frame + strip.base_column * 3;
    const __m512i first = _mm512_load_si512(strip.spread_first);
    const __m512i second = _mm512_load_si512(strip.spread_second);
    const __m512i row_weights = _mm512_loadu_si512(strip.w_pair);
    int last = width - 16;  // the last block ends at the row's end, overlapping the one before
    int open_end = std::max(0, (width * 3 - 64) / 3 + 1);  // blocks whose 64-byte stores stay in the row
    int k = 0;
    for (; k < last && k < open_end; k += 16)
        turn_block_512<wide, true, mixed>(strip, frame_column, frame_stride, taps + k, target, target_stride, k, first,
                                   second, row_weights, pack);
    for (; k < last; k += 16)
        turn_block_512<wide, false, mixed>(strip, frame_column, frame_stride, taps + k, target, target_stride, k, first,
                                    second, row_weights, pack);
    turn_block_512<wide, false, mixed>(strip, frame_column, frame_stride, taps + last, target, target_stride, last, first,
                                second, row_weights, pack);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void draw_turned_avx512(const TransformPlan* plan,
                                                                                const uint8_t* frame,
                                                                                uint8_t* target)
{
    // pack: byte 3i + c of the result is byte 4i + c of lane i (c < 3); the last 16 bytes are unused.
    alignas(64) uint8_t pack_bytes[64] = {};
    for (int i = 0; i < 16; i++)
        for (int c = 0; c < 3; c++)
            pack_bytes[3 * i + c] = static_cast<uint8_t>(4 * i + c);
    const __m512i pack = _mm512_load_si512(pack_bytes);
    for (int s = 0; s < plan->strip_count; s++) {
        const TurnedStrip& strip = plan->strips[s];
        bool wide = strip.base_column * 3 + 64 <= plan->frame_width * 3;
        if (wide && strip.mixed)
            draw_strip_512<true, true>(plan, strip, frame, target, pack);
        else if (wide)
            draw_strip_512<true, false>(plan, strip, frame, target, pack);
        else if (strip.mixed)
            draw_strip_512<false, true>(plan, strip, frame, target, pack);
        else
            draw_strip_512<false, false>(plan, strip, frame, target, pack);
    }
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
        if (plan->kernel == KERNEL_AVX512) {
            draw_turned_avx512(plan, frame, target);
            break;
        }
        if (plan->kernel == KERNEL_AVX2) {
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

void limit_kernels(int level)
{
    kernel_limit.store(level, std::memory_order_relaxed);
}

int best_kernel()
{
    return processor_kernel();
}
