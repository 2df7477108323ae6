#include "Isa.h"

#include <atomic>

namespace brenit {

namespace {

Isa widest() {
#if BRENIT_X86_VARIANTS
    // The processor's checks include the system's support for the wider
    // registers' state (XSAVE), so a feature the system disables is absent.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Isa::avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::avx2;
#endif
    return Isa::baseline;
}

Isa best() {
    static const Isa isa = widest();
    return isa;
}

std::atomic<int>& chosen() {
    static std::atomic<int> isa{static_cast<int>(best())};
    return isa;
}

} // namespace

Isa activeIsa() { return static_cast<Isa>(chosen().load(std::memory_order_relaxed)); }

bool isaSupported(Isa isa) { return static_cast<int>(isa) >= 0 && isa <= best(); }

bool useIsa(Isa isa) {
    if (!isaSupported(isa)) return false;
    chosen().store(static_cast<int>(isa), std::memory_order_relaxed);
    return true;
}

const char* isaName(Isa isa) {
    switch (isa) {
    case Isa::avx512:
        return "AVX-512";
    case Isa::avx2:
        return "AVX2";
    case Isa::baseline:
        break;
    }
    return "baseline";
}

} // namespace brenit
