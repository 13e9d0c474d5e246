/*
 * Picks the kernel that turned plans are drawn with, and sends each plan to the pass that draws
 * it. Kernels sit in a table in level order, each with a processor check. The processor's best
 * level is worked out once. choose_kernel caps it by the limit that limit_kernels sets, then steps
 * down until the frame and target widths fit the kernel's strip and block. draw_with_plan sends
 * row-copy and straight plans to the portable passes, and turned plans to the kernel stored in the
 * plan.
 */
#include "pipeline/rotate_kernels.h"

#include <algorithm>
#include <atomic>

#include "pipeline/rotate_kernel_table.h"

namespace {

// Starts at the highest level, so by default only the processor's best counts. It is read when a
// plan is prepared, not while drawing.
std::atomic<int> kernel_limit{KERNEL_AVX512};

int has_avx2()
{
#ifdef QUILLVEX_HAVE_VECTOR_KERNELS
    return __builtin_cpu_supports("avx2");
#else
    return 0;
#endif
}

int has_avx512()
{
#ifdef QUILLVEX_HAVE_VECTOR_KERNELS
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
#else
    return 0;
#endif
}

struct KernelRow {
    KernelEntry entry;
    int (*processor_has)();
};

#ifdef QUILLVEX_HAVE_VECTOR_KERNELS
// Each row's level must equal its index, because kernel_entry indexes by level; the static_assert
// below checks this.
constexpr KernelRow kernel_table[] = {
    {{KERNEL_PORTABLE, 0, 0, 1, draw_turned_portable}, nullptr},
    {{KERNEL_AVX2, AVX2_STRIP_COLUMNS, AVX2_STRIP_ROWS, AVX2_BLOCK_COLUMNS, draw_turned_avx2}, has_avx2},
    {{KERNEL_AVX512, AVX512_STRIP_COLUMNS, AVX512_STRIP_ROWS, AVX512_BLOCK_COLUMNS, draw_turned_avx512}, has_avx512},
};
#else
constexpr KernelRow kernel_table[] = {
    {{KERNEL_PORTABLE, 0, 0, 1, draw_turned_portable}, nullptr},
};
#endif
constexpr int KERNEL_COUNT = sizeof kernel_table / sizeof kernel_table[0];

constexpr int rows_in_level_order()
{
    for (int i = 0; i < KERNEL_COUNT; i++)
        if (kernel_table[i].entry.level != i)
            return 0;
    return 1;
}
static_assert(rows_in_level_order(), "a kernel's level is its row in the table");

// The processor's best level, asked once: the table's rows in order, as long as each one is there.
int processor_kernel()
{
    static const int level = [] {
        int best = KERNEL_PORTABLE;
        // Row 0 has no check, so the loop starts at 1. It stops at the first row the processor
        // lacks, so a level counts only if every level below it is also supported.
        for (int i = 1; i < KERNEL_COUNT && kernel_table[i].processor_has(); i++)
            best = kernel_table[i].entry.level;
        return best;
    }();
    return level;
}

}  // namespace

const KernelEntry& kernel_entry(int level)
{
    // A level outside the table falls back to the portable row; for example, level 5 in a 3-row
    // table gives row 0.
    return kernel_table[level > 0 && level < KERNEL_COUNT ? level : KERNEL_PORTABLE].entry;
}

int choose_kernel(int frame_width, int target_width)
{
    int level = std::min(processor_kernel(), kernel_limit.load(std::memory_order_relaxed));
    for (; level > KERNEL_PORTABLE; level--) {
        const KernelEntry& kernel = kernel_entry(level);
        // For example, if strip_columns were 8, a frame 6 pixels wide fails this test and the loop
        // goes down a level.
        if (frame_width >= kernel.strip_columns && target_width >= kernel.block_columns)
            return level;
    }
    return KERNEL_PORTABLE;
}

void draw_with_plan(const TransformPlan* plan, const uint8_t* frame, uint8_t* target)
{
    // A plan whose tables could not be allocated is left invalid and draws nothing; PLAN_EMPTY
    // reaches the default case.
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
        kernel_entry(plan->kernel).draw_turned(plan, frame, target);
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
