// The binding's only contact with the Objective-C runtime: class lookup,
// selector registration, the message send, autorelease pools and the Metal
// device function. Apple builds declare the system's C entry points; test builds
// route the same calls to the emulated runtime; other builds have no runtime,
// so the device lookup answers null and nothing else is reached.
#pragma once

#include "metal/Objc.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#if defined(BRENIT_METAL_APPLE)
extern "C" {
brenit::mtl::Id objc_getClass(const char* name);
brenit::mtl::Sel sel_registerName(const char* name);
void objc_msgSend();
void* objc_autoreleasePoolPush();
void objc_autoreleasePoolPop(void* pool);
brenit::mtl::Id MTLCreateSystemDefaultDevice();
}
#elif defined(BRENIT_METAL_EMULATED)
namespace brenit::emu {
mtl::Id getClass(const char* name);
mtl::Sel registerName(const char* name);
// Checks `types` against the receiver's method before reading `arguments`.
void send(mtl::Id receiver, mtl::Sel selector, const char* types, void* result, void* const* arguments);
void* poolPush();
void poolPop(void* pool);
mtl::Id createSystemDefaultDevice();
} // namespace brenit::emu
#endif

namespace brenit::mtl::runtime {

#if defined(BRENIT_METAL_APPLE)
inline Id getClass(const char* name) { return objc_getClass(name); }
inline Sel selector(const char* name) { return sel_registerName(name); }
inline void* poolPush() { return objc_autoreleasePoolPush(); }
inline void poolPop(void* pool) { objc_autoreleasePoolPop(pool); }
inline Id systemDefaultDevice() { return MTLCreateSystemDefaultDevice(); }
#elif defined(BRENIT_METAL_EMULATED)
inline Id getClass(const char* name) { return emu::getClass(name); }
inline Sel selector(const char* name) { return emu::registerName(name); }
inline void* poolPush() { return emu::poolPush(); }
inline void poolPop(void* pool) { emu::poolPop(pool); }
inline Id systemDefaultDevice() { return emu::createSystemDefaultDevice(); }
#else
inline Id getClass(const char*) { return nullptr; }
inline Sel selector(const char*) { return nullptr; }
inline void* poolPush() { return nullptr; }
inline void poolPop(void*) {}
inline Id systemDefaultDevice() { return nullptr; }
#endif

// [receiver selector arguments...] returning R. The caller's argument types
// must be the method's own (NSUInteger, BOOL, id): the runtime converts nothing.
template <class R, class... A> R send(Id receiver, Sel selector, A... arguments) {
#if defined(BRENIT_METAL_APPLE)
    // No method used here returns a struct, so the plain entry point serves
    // every Apple ABI once cast to the method's exact function type.
    return reinterpret_cast<R (*)(Id, Sel, A...)>(&objc_msgSend)(receiver, selector, arguments...);
#elif defined(BRENIT_METAL_EMULATED)
    void* values[] = {static_cast<void*>(&arguments)..., nullptr};
    if constexpr (std::is_void_v<R>) {
        emu::send(receiver, selector, mtl::types<R, A...>(), nullptr, values);
    } else {
        R result{};
        emu::send(receiver, selector, mtl::types<R, A...>(), &result, values);
        return result;
    }
#else
    (void)receiver, (void)selector, ((void)arguments, ...);
    throw std::logic_error("This build has no Objective-C runtime");
#endif
}

} // namespace brenit::mtl::runtime
