// Running engine code under each vector variant the processor supports.
#pragma once

#include "engine/Isa.h"

#include <vector>

namespace brenit::test {

// The variants this build and processor run, baseline first.
inline std::vector<brenit::Isa> supportedIsas() {
    std::vector<brenit::Isa> all;
    for (brenit::Isa isa : {brenit::Isa::baseline, brenit::Isa::avx2, brenit::Isa::avx512})
        if (brenit::isaSupported(isa)) all.push_back(isa);
    return all;
}

// body() with isa in use; the variant in use before is restored.
template <class F> auto withIsa(brenit::Isa isa, F body) {
    struct Restore {
        brenit::Isa before = brenit::activeIsa();
        ~Restore() { brenit::useIsa(before); }
    } restore;
    brenit::useIsa(isa);
    return body();
}

} // namespace brenit::test
