#include "pipeline/rotate_kernel_table.h"

#ifdef QUILLVEX_HAVE_VECTOR_KERNELS

#include "pipeline/rotate_intrinsics.h"

namespace {

// mix_q15(x, y, w) of every byte, the even and odd bytes of each 16-bit lane apart, which needs no
// shuffles.
__attribute__((target("avx2"))) inline __m256i mix_bytes_256(__m256i x, __m256i y, __m256i weight)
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

// Mixes the strip's 24 bytes (eight pixels) of two frame rows and spreads the pixels to one per
// 32-bit lane. Wide reads 32 bytes at a and b (8 beyond the pixels); the narrow form stays within
// the 24 bytes, for the frame's last columns.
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
    __m256i bytes = mix_bytes_256(x, y, weight);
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

// Eight memory columns k..k+7 of one strip: each column mixes two frame rows over the strip's eight
// frame columns; the 8 x 8 block is turned in registers so that each strip column runs along k; each
// memory row of the strip then takes one column, or mixes two, and gets its 24 bytes. open: 32-byte
// stores whose last 8 bytes land on the row's next block, drawn after this one.
template <bool wide, bool open>
__attribute__((target("avx2"), always_inline)) inline void turn_block(const TurnedStrip& strip, const uint8_t* frame_column,
                                                       size_t frame_stride, const AxisTap* taps, uint8_t* target,
                                                       size_t target_stride, int k)
{
    __m256i v[AVX2_LANES];
    #pragma GCC unroll 16
    for (int t = 0; t < AVX2_LANES; t++)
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
    __m256i columns[AVX2_LANES] = {
        _mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
        _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
        _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
        _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31),
    };
    #pragma GCC unroll 16
    for (int j = 0; j < strip.row_count; j++) {
        __m256i pixels = columns[strip.first[j]];
        if (strip.w_pair[j] != 0)
            pixels = mix_bytes_256(pixels, columns[strip.second[j]], _mm256_set1_epi32(strip.w_pair[j]));
        __m256i packed = pack_eight_pixels(pixels);
        uint8_t* dst = target + strip.rows[j] * target_stride + static_cast<size_t>(k) * PIXEL_BYTES;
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
    size_t frame_stride = static_cast<size_t>(plan->frame_width) * PIXEL_BYTES;
    size_t target_stride = static_cast<size_t>(width) * PIXEL_BYTES;
    const AxisTap* taps = plan->column_taps.get();
    const uint8_t* frame_column = frame + strip.base_column * PIXEL_BYTES;
    int last = width - AVX2_BLOCK_COLUMNS;  // the last block ends at the row's end, overlapping the one before
    // Blocks k < open_end have their whole 32-byte stores inside the row (none in a row shorter than that).
    int row_bytes = width * PIXEL_BYTES;
    int open_end = row_bytes >= AVX2_VECTOR_BYTES ? (row_bytes - AVX2_VECTOR_BYTES) / PIXEL_BYTES + 1 : 0;
    int k = 0;
    for (; k < last && k < open_end; k += AVX2_BLOCK_COLUMNS)
        turn_block<wide, true>(strip, frame_column, frame_stride, taps + k, target, target_stride, k);
    for (; k < last; k += AVX2_BLOCK_COLUMNS)
        turn_block<wide, false>(strip, frame_column, frame_stride, taps + k, target, target_stride, k);
    turn_block<wide, false>(strip, frame_column, frame_stride, taps + last, target, target_stride, last);
}

}  // namespace

// Turned plans, eight frame columns at a time: a strip reads each frame row once, as 24 contiguous
// bytes, and writes its memory rows front to back, so reads and writes both stay in the cache.
__attribute__((target("avx2"))) void draw_turned_avx2(const TransformPlan* plan, const uint8_t* frame,
                                                      uint8_t* target)
{
    int row_bytes = plan->frame_width * PIXEL_BYTES;
    for (int s = 0; s < plan->strip_count; s++) {
        const TurnedStrip& strip = plan->strips[s];
        // Wide reads go 8 bytes past the strip's pixels, which must stay inside each frame row.
        if (strip.base_column * PIXEL_BYTES + AVX2_VECTOR_BYTES <= row_bytes)
            draw_strip<true>(plan, strip, frame, target);
        else
            draw_strip<false>(plan, strip, frame, target);
    }
}

#endif
