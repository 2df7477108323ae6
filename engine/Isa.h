// The instruction sets the engine's vector code is compiled for, and the
// choice among them, made once per process from what the processor has.
// Variants are functions with a target attribute rather than ifunc clones, so
// the choice works alike on ELF, Mach-O and PE, with GCC, clang and MinGW.
// Every variant rounds alike (no FMA contraction), so the choice changes the
// speed, never the bits.
#pragma once

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define BRENIT_X86_VARIANTS 1
#else
#define BRENIT_X86_VARIANTS 0
#endif
#define BRENIT_ALWAYS_INLINE inline __attribute__((always_inline))

namespace brenit {

enum class Isa : int { baseline = 0, avx2 = 1, avx512 = 2 };

// The variant in use: the widest this build has and the processor runs.
Isa activeIsa();

// Whether this build has the variant and the processor and system run it.
bool isaSupported(Isa isa);

// Makes isa the variant in use, for tests and benchmarks; false (and no
// change) when it is not supported.
bool useIsa(Isa isa);

const char* isaName(Isa isa);

#if BRENIT_X86_VARIANTS
// body, an always-inline function, compiled into each wrapper for its
// instruction set.
template <auto body, class... A> __attribute__((target("avx512f"))) void onAvx512(A... a) { body(a...); }
template <auto body, class... A> __attribute__((target("avx2"))) void onAvx2(A... a) { body(a...); }
#endif

// Runs body compiled for the variant in use.
template <auto body, class... A> inline void variant(A... a) {
#if BRENIT_X86_VARIANTS
    switch (activeIsa()) {
    case Isa::avx512:
        return onAvx512<body>(a...);
    case Isa::avx2:
        return onAvx2<body>(a...);
    case Isa::baseline:
        break;
    }
#endif
    body(a...);
}

} // namespace brenit
