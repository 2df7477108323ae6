// Foundation's strings and errors, as far as the binding uses them.
#include "metal/emulator/Objects.h"

namespace brenit::emu::objects {

namespace {

// Turns C++ text into tracked string and error objects and back. A string is made empty by the
// class's alloc and filled by its initialiser, or made complete by newString. An error owns the
// string that describes it, and setError hands one out through the autorelease pool.
struct NSString : Object {
    std::string value;
    const char* className() const override { return "NSString"; }
    std::string details() const override { return '"' + value.substr(0, 40) + '"'; }
};

struct NSError : Object {
    Object* description = nullptr;
    const char* className() const override { return "NSError"; }
    void drop() override { release(description); }
};

bool validUtf8(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned c = p[i];
        // The lead byte tells how many bytes follow: 0xC3 shifted by 5 is 6, so one. A stray 0x80
        // fits no pattern and gets 4, meaning invalid.
        const std::size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        // The remainder counts the lead byte too, so it must exceed the bytes that follow; this
        // keeps the inner loop within the input.
        if (more == 4 || n - i <= more) return false;
        for (std::size_t k = 0; k < more; ++k)
            if ((p[++i] & 0xC0) != 0x80) return false;
    }
    return true;
}

const Methods& stringMethods() {
    static const Methods table = [] {
        Methods t;
        baseMethods(t);
        define(
            t, "initWithBytes:length:encoding:", +[](NSString& s, const void* bytes, UInteger n, UInteger e) -> Id {
                const auto* p = static_cast<const unsigned char*>(bytes);
                if (e != 4 || (n > 0 && bytes == nullptr) || !validUtf8(p, n)) {
                    // A failed initialiser uses up its receiver, as in Objective-C; otherwise the
                    // allocated string would stay listed as alive.
                    release(&s);
                    return nullptr;
                }
                s.value.assign(reinterpret_cast<const char*>(p), n);
                return id(&s);
            });
        define(
            t, "UTF8String", +[](NSString& s) -> const char* { return s.value.c_str(); });
        return t;
    }();
    return table;
}

} // namespace

Object* newString(std::string value) {
    auto* s = new NSString;
    s->methods = &stringMethods();
    s->value = std::move(value);
    return track(s);
}

Object* newError(std::string description) {
    static const Methods table = [] {
        Methods t;
        baseMethods(t);
        define(
            t, "localizedDescription", +[](NSError& e) -> Id { return id(e.description); });
        return t;
    }();
    auto* e = new NSError;
    e->methods = &table;
    track(e);
    // The string's first reference passes to the error, which gives it back in drop.
    e->description = newString(std::move(description));
    return e;
}

void setError(Id* out, const std::string& description) {
    // Without an out pointer no error is made. The caller gets a borrowed object and needs a pool
    // on this thread.
    if (out != nullptr) *out = id(autorelease(newError(description)));
}

std::string text(Id string) {
    NSString* s = as<NSString>(string, "an NSString");
    if (s == nullptr) protocolFault("nil where an NSString is required");
    return s->value;
}

} // namespace brenit::emu::objects
