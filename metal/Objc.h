// The Objective-C and Metal value types the binding exchanges with the runtime,
// declared here so that no Apple header is needed, and their type encodings
// (the runtime's own notation) so that a message can be checked against the
// signature of its selector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brenit::mtl {

struct Object; // any runtime object, classes included
using Id = Object*;
struct Selector;
using Sel = const Selector*;

using UInteger = std::size_t;   // NSUInteger: unsigned long on 64-bit Apple systems, 64 bits everywhere we build
using Integer = std::ptrdiff_t; // NSInteger
#if defined(__aarch64__) || defined(__arm64__)
using Bool = bool;
#else
using Bool = signed char;
#endif

// MTLSize.
struct Size {
    UInteger width = 1;
    UInteger height = 1;
    UInteger depth = 1;
};

template <class T> constexpr const char* encoding = nullptr;
template <> inline constexpr const char* encoding<void> = "v";
template <> inline constexpr const char* encoding<Id> = "@";
template <> inline constexpr const char* encoding<Sel> = ":";
template <> inline constexpr const char* encoding<bool> = "B";
template <> inline constexpr const char* encoding<signed char> = "c";
template <> inline constexpr const char* encoding<int> = "i";
template <> inline constexpr const char* encoding<unsigned> = "I";
template <> inline constexpr const char* encoding<long> = "q";
template <> inline constexpr const char* encoding<unsigned long> = "Q";
template <> inline constexpr const char* encoding<long long> = "q";
template <> inline constexpr const char* encoding<unsigned long long> = "Q";
template <> inline constexpr const char* encoding<float> = "f";
template <> inline constexpr const char* encoding<double> = "d";
template <> inline constexpr const char* encoding<const char*> = "r*";
template <> inline constexpr const char* encoding<void*> = "^v";
template <> inline constexpr const char* encoding<const void*> = "r^v";
template <> inline constexpr const char* encoding<Id*> = "^@";
template <> inline constexpr const char* encoding<Size> = "{MTLSize=QQQ}";

// The encoding of a method: return type, receiver, selector, arguments.
template <class R, class... A> const char* types() {
    static_assert(encoding<R> != nullptr && ((encoding<A> != nullptr) && ...), "type without an encoding");
    static const std::string text = ((std::string(encoding<R>) + "@:") + ... + std::string(encoding<A>));
    return text.c_str();
}

} // namespace brenit::mtl
