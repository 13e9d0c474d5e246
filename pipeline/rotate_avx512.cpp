#include "pipeline/rotate_kernel_table.h"

#ifdef QUILLVEX_HAVE_VECTOR_KERNELS

#include "pipeline/rotate_intrinsics.h"

// The AVX-512 form of the turned kernel: strips of 21 frame columns and blocks of 16 memory columns.
// The byte permutes spread and pack a strip's bytes in one step each, and masked loads and stores
// keep every access inside the frame and the picture.

namespace {

constexpr int BLOCK_BYTES = AVX512_BLOCK_COLUMNS * PIXEL_BYTES;  // one memory row of a block

// mix_q15(x, y, w) of every byte, the even and odd bytes of each 16-bit lane apart.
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
    const __mmask64 strip_bytes = (1ull << AVX512_STRIP_BYTES) - 1;
    const __mmask64 block_bytes = (1ull << BLOCK_BYTES) - 1;
    __m512i v[AVX512_LANES];
    #pragma GCC unroll 16
    for (int t = 0; t < AVX512_LANES; t++) {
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
    __m512i rows[AVX512_LANES];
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
    for (int j = 0; j < AVX512_LANES; j++) {
        if (j >= strip.row_count)
            break;
        uint8_t* dst = target + strip.rows[j] * target_stride + static_cast<size_t>(k) * PIXEL_BYTES;
        __m512i bytes = _mm512_permutexvar_epi8(pack, rows[j]);
        if (open)
            _mm512_storeu_si512(dst, bytes);
        else
            _mm512_mask_storeu_epi8(dst, block_bytes, bytes);
    }
}

template <bool wide, bool mixed>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void draw_strip_512(const TransformPlan* plan,
                                                                            const TurnedStrip& strip,
                                                                            const uint8_t* frame, uint8_t* target,
                                                                            __m512i pack)
{
    int width = plan->target_width;
    size_t frame_stride = static_cast<size_t>(plan->frame_width) * PIXEL_BYTES;
    size_t target_stride = static_cast<size_t>(width) * PIXEL_BYTES;
    const AxisTap* taps = plan->column_taps.get();
    const uint8_t* frame_column = frame + strip.base_column * PIXEL_BYTES;
    const __m512i first = _mm512_load_si512(strip.spread_first);
    const __m512i second = _mm512_load_si512(strip.spread_second);
    const __m512i row_weights = _mm512_loadu_si512(strip.w_pair);
    int last = width - AVX512_BLOCK_COLUMNS;  // the last block ends at the row's end, overlapping the one before
    // Blocks k < open_end have their whole 64-byte stores inside the row (none in a row shorter than that).
    int row_bytes = width * PIXEL_BYTES;
    int open_end = row_bytes >= AVX512_VECTOR_BYTES ? (row_bytes - AVX512_VECTOR_BYTES) / PIXEL_BYTES + 1 : 0;
    int k = 0;
    for (; k < last && k < open_end; k += AVX512_BLOCK_COLUMNS)
        turn_block_512<wide, true, mixed>(strip, frame_column, frame_stride, taps + k, target, target_stride, k, first,
                                          second, row_weights, pack);
    for (; k < last; k += AVX512_BLOCK_COLUMNS)
        turn_block_512<wide, false, mixed>(strip, frame_column, frame_stride, taps + k, target, target_stride, k,
                                           first, second, row_weights, pack);
    turn_block_512<wide, false, mixed>(strip, frame_column, frame_stride, taps + last, target, target_stride, last,
                                       first, second, row_weights, pack);
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void draw_turned_avx512(const TransformPlan* plan,
                                                                                const uint8_t* frame,
                                                                                uint8_t* target)
{
    // pack: byte 3i + c of the result is byte 4i + c of lane i (c < 3); the last 16 bytes are unused.
    alignas(64) uint8_t pack_bytes[AVX512_VECTOR_BYTES] = {};
    for (int i = 0; i < AVX512_LANES; i++)
        for (int c = 0; c < PIXEL_BYTES; c++)
            pack_bytes[PIXEL_BYTES * i + c] = static_cast<uint8_t>(LANE_BYTES * i + c);
    const __m512i pack = _mm512_load_si512(pack_bytes);
    int row_bytes = plan->frame_width * PIXEL_BYTES;
    for (int s = 0; s < plan->strip_count; s++) {
        const TurnedStrip& strip = plan->strips[s];
        bool wide = strip.base_column * PIXEL_BYTES + AVX512_VECTOR_BYTES <= row_bytes;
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
