// The emulated Objective-C runtime: every message is checked against its
// selector's signature and every reference counted; the classes the binding
// asks for by name.
#include "metal/emulator/Objects.h"

#include <algorithm>
#include <exception>

namespace brenit::emu::objects {

namespace {

// Delivers messages to the emulated objects. send holds the runtime mutex while it checks the
// receiver, the selector and the type encoding in that order, then runs the handler from the
// object's table. Selectors are addresses of interned names, so a table lookup compares pointers.
// Reference counts decide lifetimes: at zero an object leaves the live set for a graveyard, where
// later messages to it can still be recognised. Autorelease pools form a stack per thread, and
// popping one releases what it collected.
const std::string* selectorName(Sel selector) { return reinterpret_cast<const std::string*>(selector); }
Sel selectorOf(const char* name) { return reinterpret_cast<Sel>(&*state().selectors.insert(name).first); }

void destroy(Object* object) {
    State& s = state();
    object->alive = false;
    s.live.erase(object);
    // The graveyard takes ownership before drop runs, so the object is already marked dead and
    // kept in memory while drop releases others, which may in turn destroy them through this same
    // function.
    s.graveyard.emplace_back(object);
    object->drop();
}

// Each entry stands for one reference to give back, so an object autoreleased twice is listed and
// released twice.
thread_local std::vector<std::vector<Object*>> pools;

struct Class : Object {
    std::string name;
    const char* className() const override { return name.c_str(); }
};

} // namespace

State& state() {
    static State* s = new State; // outlives every static that still holds objects at exit
    return *s;
}

// A local static, so that registrations running during start-up in other translation units find
// the list constructed whatever the initialisation order.
std::vector<const Program*>& programs() {
    static std::vector<const Program*> list;
    return list;
}

[[noreturn]] void protocolFault(const std::string& text) {
    // Recorded before the throw, so the fault is still listed if something catches the exception.
    recordFault(text);
    throw ProtocolFault{text};
}

Object* track(Object* object) {
    State& s = state();
    object->serial = ++s.serial;
    s.live.insert(object);
    return object;
}

// Takes no lock itself; send and poolPop hold the runtime mutex when they come here.
void release(Object* object) {
    if (object == nullptr || object->persistent) return;
    if (--object->references == 0) destroy(object);
}

Object* retain(Object* object) {
    if (object != nullptr && !object->persistent) ++object->references;
    return object;
}

// Passes the caller's reference to the innermost pool without adding one: a new object with count
// 1 dies when that pool is popped.
Object* autorelease(Object* object) {
    if (pools.empty()) {
        recordFault(object->describe() + " autoreleased with no pool in place - just leaking");
        return object;
    }
    pools.back().push_back(object);
    return object;
}

Id id(Object* object) { return reinterpret_cast<Id>(object); }

bool injected(Creation kind) {
    State& s = state();
    const int k = int(kind);
    // Equality makes the failure happen once: with failAt at 2, the first creation passes, the
    // second fails and the third passes again.
    return ++s.created[k] == s.failAt[k];
}

Object* create(Object* object, const Methods& table) {
    object->methods = &table;
    return track(object);
}

// ---- classes and the methods every object answers ----
void baseMethods(Methods& table) {
    define(
        table, "retain", +[](Object& o) -> Id { return id(retain(&o)); });
    define(
        table, "release", +[](Object& o) { release(&o); });
    define(
        table, "respondsToSelector:", +[](Object& o, Sel selector) -> mtl::Bool {
            const Methods& m = *o.methods;
            const bool answers = m.count(selectorName(selector)) != 0;
            // The method stays in the table, which is built once, while the setting can change
            // with each configure; so it is hidden here and refused again in the handler.
            const bool hidden = *selectorName(selector) == "setMathMode:" && !state().settings.mathModeSelector;
            return mtl::Bool(answers && !hidden);
        });
}

namespace {

Object* classObject(const std::string& name) {
    // Never destroyed, like the runtime's own classes.
    static const auto& classes = *[] {
        auto* map = new std::unordered_map<std::string, Object*>;
        static Methods stringClass, optionsClass, optionsTable;
        define(
            stringClass, "alloc", +[](Class&) -> Id { return id(newString({})); });
        baseMethods(optionsTable);
        define(
            optionsTable, "setMathMode:", +[](CompileOptions& o, mtl::Integer mode) {
                if (!state().settings.mathModeSelector) protocolFault("setMathMode: is unknown on this system");
                // Mode 0 counts as safe. Both setters write the same flag, so the later call
                // decides.
                o.safeMath = mode == 0;
            });
        define(
            optionsTable, "setFastMathEnabled:", +[](CompileOptions& o, mtl::Bool fast) { o.safeMath = !fast; });
        define(
            optionsClass, "new", +[](Class&) -> Id { return id(create(new CompileOptions, optionsTable)); });
        for (auto [name, table] :
             {std::pair{"NSString", &stringClass}, std::pair{"MTLCompileOptions", &optionsClass}}) {
            auto* c = new Class;
            c->name = name;
            c->methods = table;
            // Classes are not tracked in the live set, so send has to recognise them through
            // isClass.
            c->persistent = true;
            (*map)[name] = c;
        }
        return map;
    }();
    auto found = classes.find(name);
    return found == classes.end() ? nullptr : found->second;
}

bool isClass(Object* o) {
    for (const char* name : {"NSString", "MTLCompileOptions"})
        if (classObject(name) == o) return true;
    return false;
}

} // namespace

} // namespace brenit::emu::objects

namespace brenit::emu {

using namespace objects;

void recordFault(const std::string& text) {
    State& s = state();
    std::lock_guard lock(s.faultMutex);
    s.faults.push_back(text);
}

void countStatistics(std::uint64_t lanes, std::uint64_t barriers, std::uint64_t collectives) {
    State& s = state();
    s.lanes += lanes;
    s.barriers += barriers;
    s.collectives += collectives;
}

ProgramRegistration::ProgramRegistration(const Program& program) { programs().push_back(&program); }

// ---- the runtime's entry points ----
mtl::Id getClass(const char* name) {
    std::lock_guard lock(state().mutex);
    return id(classObject(name));
}

mtl::Sel registerName(const char* name) {
    std::lock_guard lock(state().mutex);
    return selectorOf(name);
}

void send(mtl::Id receiver, mtl::Sel selector, const char* types, void* result, void* const* arguments) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const std::string& name = *selectorName(selector);
    auto* o = reinterpret_cast<Object*>(receiver);
    const bool quiet = name == "release" || name == "retain"; // sent from destructors: record, never throw
    auto fail = [&](const std::string& text) {
        // Throwing while another exception unwinds could end the process, so the fault is only
        // recorded then. In that case send returns without writing the result.
        if (quiet || std::uncaught_exceptions() > 0)
            recordFault(text);
        else
            protocolFault(text);
    };
    // Real Objective-C ignores a message to nil; here it is a fault.
    if (o == nullptr) return fail("'" + name + "' sent to nil");
    // Looks the address up without reading through it, since it may not point to an object at all.
    // Only after this test is it dereferenced.
    if (!s.live.count(o) && !isClass(o)) {
        const bool dead = std::any_of(s.graveyard.begin(), s.graveyard.end(),
                                      [&](const std::unique_ptr<Object>& d) { return d.get() == o; });
        return fail("'" + name + "' sent to " + (dead ? "deallocated " + o->describe() : "an unknown object"));
    }
    auto method = o->methods->find(selectorName(selector));
    if (method == o->methods->end()) return fail(o->describe() + " does not respond to '" + name + "'");
    // Must come before the call: the handler casts result and arguments to its own types, so a
    // mismatch would read or write the wrong memory.
    if (method->second.types != types)
        return fail("'" + name + "' of " + o->className() + " has types " + method->second.types + ", the call " +
                    types);
    method->second.call(*o, result, arguments);
}

void* poolPush() {
    pools.emplace_back();
    // The handle is the depth after the push, so the first pool gives 1 and a null handle is never
    // valid.
    return reinterpret_cast<void*>(pools.size());
}

void poolPop(void* pool) {
    const auto depth = reinterpret_cast<std::size_t>(pool);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (depth == 0 || depth > pools.size()) {
        recordFault("autorelease pool popped on a thread that did not push it");
        return;
    }
    // Also drains inner pools left open: popping handle 2 with three in place empties the third,
    // then the second, and leaves the first.
    while (pools.size() >= depth) {
        // Taken off the stack before anything is released, so an object autoreleased meanwhile
        // goes to a pool further out and not into the list being walked.
        std::vector<Object*> objects = std::move(pools.back());
        pools.pop_back();
        for (Object* o : objects) release(o);
    }
}

mtl::Id createSystemDefaultDevice() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Retained for the caller, who owes a release; nil when no device is configured.
    return s.devices.empty() ? nullptr : id(retain(s.devices.front()));
}

} // namespace brenit::emu
