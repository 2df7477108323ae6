// The CPU's lane type for the model in Shared.h: eight floats at a time, in
// the compilers' vector extension (GCC, clang and MinGW alike), with one
// all-ones or all-zeros word per lane as the mask. Included by Shared.h on the
// CPU only; the GPU program's lanes are float.
#pragma once

#include <cmath>
#include <cstdint>

// Every lane function is inlined, so no vector crosses a call boundary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
namespace brenit {
typedef float Lanes8 __attribute__((vector_size(32)));
typedef std::int32_t Mask8 __attribute__((vector_size(32)));
struct Colour8 {
    Lanes8 x;
    Lanes8 y;
    Lanes8 z;
};
struct Pixel8 {
    Lanes8 r;
    Lanes8 g;
    Lanes8 b;
    Lanes8 a;
};
template <> struct LaneTypes<Lanes8> {
    typedef Mask8 Mask;
    typedef Colour8 Colour;
    typedef Pixel8 Rgba;
};

BRENIT_LANES Lanes8 lanes8(float v) { return Lanes8{v, v, v, v, v, v, v, v}; }
BRENIT_LANES Lanes8 lanes8(Lanes8 v) { return v; }

// Selects as bit operations, which every variant compiles to a few instructions.
template <class A, class B> BRENIT_LANES Lanes8 pick(Mask8 m, A a, B b) {
    return reinterpret_cast<Lanes8>((m & reinterpret_cast<Mask8>(lanes8(a))) |
                                    (~m & reinterpret_cast<Mask8>(lanes8(b))));
}
BRENIT_LANES Mask8 both(Mask8 a, Mask8 b) { return a & b; }
BRENIT_LANES Mask8 either(Mask8 a, Mask8 b) { return a | b; }
BRENIT_LANES Mask8 invert(Mask8 a) { return ~a; }

// minf and maxf as the model writes them: a NaN first argument yields b.
BRENIT_LANES Lanes8 minf(Lanes8 a, Lanes8 b) { return pick(a < b, a, b); }
BRENIT_LANES Lanes8 minf(float a, Lanes8 b) { return minf(lanes8(a), b); }
BRENIT_LANES Lanes8 minf(Lanes8 a, float b) { return minf(a, lanes8(b)); }
BRENIT_LANES Lanes8 maxf(Lanes8 a, Lanes8 b) { return pick(a > b, a, b); }
BRENIT_LANES Lanes8 maxf(float a, Lanes8 b) { return maxf(lanes8(a), b); }
BRENIT_LANES Lanes8 maxf(Lanes8 a, float b) { return maxf(a, lanes8(b)); }

BRENIT_LANES Lanes8 abs(Lanes8 x) { return reinterpret_cast<Lanes8>(reinterpret_cast<Mask8>(x) & 0x7fffffff); }
BRENIT_LANES Mask8 isfinite(Lanes8 x) { return abs(x) < lanes8(INFINITY); }
BRENIT_LANES Lanes8 sqrt(Lanes8 x) {
    for (int l = 0; l < 8; ++l) x[l] = std::sqrt(x[l]);
    return x;
}
// Defined with the row passes, the only code that runs the curves on
// lanes.
BRENIT_LANES Lanes8 pow(Lanes8 x, float p);
BRENIT_LANES Lanes8 exp2(Lanes8 y);
BRENIT_LANES Lanes8 log2(Lanes8 x);
} // namespace brenit
#pragma GCC diagnostic pop
