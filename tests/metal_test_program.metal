// Kernels that exercise what the emulated GPU must get right: threadgroup
// memory and barriers, SIMD-group functions over the active lanes, atomics,
// and faults that a GPU would turn into hangs or garbage.
#include <metal_stdlib>
using namespace metal;

struct Shape {
    int n;
    int bits;
    int axis;
    int lines;
};

float2 cmul(float2 a, float2 b) { return float2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }

// Each threadgroup writes its block back reversed through threadgroup memory.
kernel void groupReverse(device float* data [[buffer(0)]], threadgroup float* scratch [[threadgroup(0)]],
                         uint i [[thread_position_in_grid]], uint lane [[thread_index_in_threadgroup]],
                         uint size [[threads_per_threadgroup]]) {
    scratch[lane] = data[i];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    data[i] = scratch[size - 1 - lane];
}

// Minimum and maximum over the active lanes of each SIMD group; lanes past
// `count` return first. The first active lane folds them into `bounds`.
kernel void simdExtremes(device const int* values [[buffer(0)]], device int* extremes [[buffer(1)]],
                         device atomic_int* bounds [[buffer(2)]], constant int& count [[buffer(3)]],
                         uint i [[thread_position_in_grid]]) {
    if (int(i) >= count) return;
    int low = simd_min(values[i]);
    int high = simd_max(values[i]);
    extremes[2 * i] = low;
    extremes[2 * i + 1] = high;
    if (simd_is_first()) {
        atomic_fetch_min_explicit(&bounds[0], low, memory_order_relaxed);
        atomic_fetch_max_explicit(bounds + 1, high, memory_order_relaxed);
    }
}

// Even and odd lanes reach different calls; each call combines only its own lanes.
kernel void divergentSums(device int* sums [[buffer(0)]], uint i [[thread_position_in_grid]],
                          uint lane [[thread_index_in_simdgroup]]) {
    int s = 0;
    if (lane % 2 == 0) {
        s = simd_sum(1);
    } else {
        s = simd_sum(100);
    }
    sums[i] = s;
}

// One line of n values per threadgroup, in natural order, transformed in place
// in threadgroup memory; axis 1 takes columns.
kernel void fftLines(device float2* data [[buffer(0)]], constant float2* roots [[buffer(1)]],
                     constant Shape& shape [[buffer(2)]], threadgroup float2* line [[threadgroup(0)]],
                     uint group [[threadgroup_position_in_grid]], uint lane [[thread_index_in_threadgroup]],
                     uint size [[threads_per_threadgroup]]) {
    int n = shape.n;
    int stride = shape.axis == 0 ? 1 : n;
    int start = shape.axis == 0 ? int(group) * n : int(group);
    for (int i = int(lane); i < n; i += int(size))
        line[reverse_bits(uint(i)) >> (32 - shape.bits)] = data[start + i * stride];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (int step = 2; step <= n; step *= 2) {
        int span = step / 2;
        for (int j = int(lane); j < n / 2; j += int(size)) {
            int k = j % span;
            int lo = (j / span) * step + k;
            float2 u = line[lo];
            float2 v = cmul(line[lo + span], roots[k * (n / step)]);
            line[lo] = u + v;
            line[lo + span] = u - v;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    for (int i = int(lane); i < n; i += int(size)) data[start + i * stride] = line[i];
}

// Faulty: the upper half of the group returns before the barrier.
kernel void partialBarrier(device float* data [[buffer(0)]], threadgroup float* scratch [[threadgroup(0)]],
                           uint lane [[thread_index_in_threadgroup]]) {
    if (lane >= 16) return;
    scratch[lane] = data[lane];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    data[lane] = scratch[15 - lane];
}

// Faulty: the last thread writes one element past the buffer.
kernel void overrun(device float* data [[buffer(0)]], uint i [[thread_position_in_grid]]) { data[i + 1] = 1.0f; }
