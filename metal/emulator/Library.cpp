// Libraries compiled from the programs built into the emulated GPU, their
// functions and the pipelines made of them.
#include "metal/emulator/Objects.h"

#include <algorithm>
#include <cstring>

namespace brenit::emu::objects {

// Matches source text byte for byte against the programs registered at start-up; nothing is really
// compiled, and a match needs only its parameter attributes read from the text. The parsed result
// is cached per program and shared by the libraries made from it. A library then hands out
// functions that hold a kernel's index and a reference to the library, and a pipeline answers its
// limits from its device's configuration. Text that matches no program gets an error naming the
// program with the longest common beginning.
std::shared_ptr<const CompiledProgram> compile(const std::string& source, std::string& error) {
    static std::mutex mutex;
    static std::unordered_map<const Program*, std::shared_ptr<const CompiledProgram>> cache;
    const Program* best = nullptr;
    std::size_t common = 0;
    for (const Program* p : programs()) {
        if (source.size() == p->size && std::memcmp(source.data(), p->text, p->size) == 0) {
            std::lock_guard lock(mutex);
            auto& entry = cache[p];
            if (!entry) {
                auto compiled = std::make_shared<CompiledProgram>();
                compiled->program = p;
                // Runs under the lock, so two threads cannot both fill the entry. On failure the
                // entry stays null and the next call parses again.
                error = readAttributes(*p, source, compiled->attributes);
                if (!error.empty()) return nullptr;
                entry = compiled;
            }
            return entry;
        }
        std::size_t n = 0;
        while (n < source.size() && n < p->size && source[n] == p->text[n]) ++n;
        // The null test lets a program with nothing in common still be named; on a tie the earlier
        // one stays.
        if (best == nullptr || n > common) best = p, common = n;
    }
    if (best == nullptr) {
        error = "program_source: no program is compiled into the emulated GPU";
        return nullptr;
    }
    const std::size_t line = 1 + std::count(source.begin(), source.begin() + std::ptrdiff_t(common), '\n');
    error = "program_source:" + std::to_string(line) + ": the text differs from the compiled program \"" + best->name +
            "\" from this line on";
    return nullptr;
}

const Methods& libraryMethods() {
    static const Methods table = [] {
        Methods t;
        baseMethods(t);
        define(
            t, "newFunctionWithName:", +[](Library& l, Id name) -> Id {
                const std::string wanted = text(name);
                const Program& p = *l.compiled->program;
                for (std::size_t k = 0; k < p.count; ++k) {
                    if (wanted != p.kernels[k].name) continue;
                    static const Methods functionTable = [] {
                        Methods f;
                        baseMethods(f);
                        return f;
                    }();
                    auto* f = new Function;
                    // The function reads its kernel's name through the library, so it keeps a
                    // reference until drop.
                    f->library = static_cast<Library*>(retain(&l));
                    f->kernel = k;
                    return id(create(f, functionTable));
                }
                return nullptr;
            });
        return t;
    }();
    return table;
}

const Methods& pipelineMethods() {
    static const Methods table = [] {
        Methods t;
        baseMethods(t);
        define(
            t, "threadExecutionWidth", +[](Pipeline& p) -> UInteger { return p.device->config.simdWidth; });
        define(
            t, "maxTotalThreadsPerThreadgroup",
            +[](Pipeline& p) -> UInteger { return p.device->config.maxThreadsPerThreadgroup; });
        return t;
    }();
    return table;
}

} // namespace brenit::emu::objects
