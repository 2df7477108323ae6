// Runs a launch with GPU semantics: every threadgroup of the grid, its threads
// as cooperative lanes that meet at barriers and SIMD-group functions, its
// threadgroup memory private to the group. Threadgroups share out over worker
// threads; a fault stops the launch and is reported, never left to chance.
#include "metal/emulator/Internal.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define BRENIT_EMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRENIT_EMU_ASAN 1
#endif
#endif
#if BRENIT_EMU_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define BRENIT_EMU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRENIT_EMU_TSAN 1
#endif
#endif
#if BRENIT_EMU_TSAN
#include <sanitizer/tsan_interface.h>
#endif
#if !(defined(__x86_64__) && defined(__ELF__))
#include <ucontext.h>
#endif

namespace brenit::emu {

namespace {

struct LaneFault {
    std::string what;
};

#if BRENIT_EMU_ASAN
constexpr std::size_t stackSize = 512 * 1024;
#else
constexpr std::size_t stackSize = 128 * 1024;
#endif
constexpr std::size_t guardSize = 4096;

// ---- context switching ----
#if defined(__x86_64__) && defined(__ELF__)
// Saves the callee-saved registers and the floating-point control words on
// the current stack, stores its pointer in *save and resumes the stack `load`.
extern "C" void brenit_emu_switch(void** save, void* load);
asm(R"(
    .text
    .p2align 4
    .globl brenit_emu_switch
    .hidden brenit_emu_switch
    .type brenit_emu_switch, @function
brenit_emu_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size brenit_emu_switch, .-brenit_emu_switch
)");

struct Context {
    void* sp = nullptr;
};

void start(Context& c, char* top, void (*entry)()) {
    auto** sp = reinterpret_cast<void**>(top);
    *--sp = nullptr; // the entry's return address: it never returns
    *--sp = reinterpret_cast<void*>(entry);
    for (int i = 0; i < 6; ++i) *--sp = nullptr;
    --sp;
    std::uint32_t control[2];
    asm volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(control[0]), "=m"(control[1]));
    std::memcpy(sp, control, sizeof control);
    c.sp = sp;
}

void swap(Context& from, Context& to) { brenit_emu_switch(&from.sp, to.sp); }
#else
struct Context {
    ucontext_t context;
};

void start(Context& c, char* top, void (*entry)()) {
    getcontext(&c.context);
    c.context.uc_stack.ss_sp = top - (stackSize - guardSize);
    c.context.uc_stack.ss_size = stackSize - guardSize;
    c.context.uc_link = nullptr;
    makecontext(&c.context, entry, 0);
}

void swap(Context& from, Context& to) { swapcontext(&from.context, &to.context); }
#endif

// Lane stacks, each with a guard page below it; kept for later launches.
struct Stacks {
    char* base = nullptr;
    std::size_t count = 0;
    Stacks(std::size_t n) : count(n) {
        void* p =
            mmap(nullptr, n * stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base = static_cast<char*>(p);
        for (std::size_t i = 0; i < n; ++i) mprotect(base + i * stackSize, guardSize, PROT_NONE);
    }
    ~Stacks() { munmap(base, count * stackSize); }
    char* top(std::size_t i) const { return base + (i + 1) * stackSize; }
    char* bottom(std::size_t i) const { return base + i * stackSize + guardSize; }
};

std::mutex stackMutex;
std::vector<std::unique_ptr<Stacks>> spareStacks;

std::unique_ptr<Stacks> takeStacks(std::size_t n) {
    {
        std::lock_guard lock(stackMutex);
        for (auto it = spareStacks.begin(); it != spareStacks.end(); ++it) {
            if ((*it)->count < n) continue;
            std::unique_ptr<Stacks> found = std::move(*it);
            spareStacks.erase(it);
            return found;
        }
    }
    return std::make_unique<Stacks>(n);
}

void giveStacks(std::unique_ptr<Stacks> stacks) {
    std::lock_guard lock(stackMutex);
    spareStacks.push_back(std::move(stacks));
}

// ---- lanes ----
struct Lane {
    enum State { Runnable, AtBarrier, AtCollective, Done } state = Runnable;
    Context context;
    void* fakeStack = nullptr;
    void* tsanFiber = nullptr;
    Site site{};
    Combine combine = nullptr; // null: a SIMD-group barrier
    const void* in = nullptr;
    void* out = nullptr;
    unsigned argument = 0;
    unsigned index = 0;
    unsigned position[3] = {};
    Value* values = nullptr;
};

struct Worker {
    const LaunchPlan* plan = nullptr;
    std::vector<Lane> lanes;
    std::vector<Value> values;
    std::vector<std::vector<std::byte>> memory; // threadgroup memory by index
    std::unique_ptr<Stacks> stacks;
    Context scheduler;
    void* tsanScheduler = nullptr;
    const void* schedulerBottom = nullptr;
    std::size_t schedulerSize = 0;
    Lane* current = nullptr;
    unsigned group[3] = {};
    std::string fault;
    std::uint64_t barriers = 0;
    std::uint64_t collectives = 0;
};

thread_local Worker* running = nullptr;

bool sameSite(const Site& a, const Site& b) {
    return a.line == b.line && a.column == b.column && std::strcmp(a.file, b.file) == 0;
}

std::string where(const Worker& w, const Lane& lane) {
    const auto& t = lane.position;
    return "thread (" + std::to_string(t[0]) + ", " + std::to_string(t[1]) + ", " + std::to_string(t[2]) +
           ") of threadgroup (" + std::to_string(w.group[0]) + ", " + std::to_string(w.group[1]) + ", " +
           std::to_string(w.group[2]) + ")";
}

std::string groupName(const Worker& w) {
    return "threadgroup (" + std::to_string(w.group[0]) + ", " + std::to_string(w.group[1]) + ", " +
           std::to_string(w.group[2]) + ")";
}

// Leaves the lane for the scheduler; returns when the scheduler resumes it.
void suspend(Worker& w, Lane& lane, bool finished) {
#if BRENIT_EMU_ASAN
    __sanitizer_start_switch_fiber(finished ? nullptr : &lane.fakeStack, w.schedulerBottom, w.schedulerSize);
#endif
    (void)finished;
#if BRENIT_EMU_TSAN
    __tsan_switch_to_fiber(w.tsanScheduler, 0);
#endif
    swap(lane.context, w.scheduler);
#if BRENIT_EMU_ASAN
    __sanitizer_finish_switch_fiber(lane.fakeStack, &w.schedulerBottom, &w.schedulerSize);
#endif
}

void laneEntry() {
    Worker& w = *running;
    Lane& lane = *w.current;
#if BRENIT_EMU_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &w.schedulerBottom, &w.schedulerSize);
#endif
    try {
        w.plan->kernel->invoke(lane.values);
    } catch (const LaneFault& f) {
        if (w.fault.empty()) w.fault = f.what + " (" + where(w, lane) + ")";
    } catch (...) {
        if (w.fault.empty()) w.fault = "an exception left the kernel (" + where(w, lane) + ")";
    }
    lane.state = Lane::Done;
    suspend(w, lane, true);
    std::abort(); // a finished lane is never resumed
}

void resume(Worker& w, Lane& lane) {
    w.current = &lane;
#if BRENIT_EMU_ASAN
    void* fake = nullptr;
    const std::size_t i = std::size_t(&lane - w.lanes.data());
    __sanitizer_start_switch_fiber(&fake, w.stacks->bottom(i), stackSize - guardSize);
#endif
#if BRENIT_EMU_TSAN
    __tsan_switch_to_fiber(lane.tsanFiber, 0);
#endif
    swap(w.scheduler, lane.context);
#if BRENIT_EMU_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    w.current = nullptr;
}

Worker& laneWorker(const char* what) {
    if (running == nullptr || running->current == nullptr)
        throw LaneFault{std::string(what) + " outside a kernel launch"};
    return *running;
}

void wait(Lane::State state, Site site) {
    Worker& w = laneWorker("a synchronisation");
    Lane& lane = *w.current;
    lane.state = state;
    lane.site = site;
    suspend(w, lane, false);
}

// ---- one threadgroup ----
unsigned builtin(Attribute::Builtin b, const LaunchPlan& p, const unsigned* g, const unsigned* t, unsigned index,
                 int axis) {
    const unsigned T[3] = {unsigned(p.threads.width), unsigned(p.threads.height), unsigned(p.threads.depth)};
    const unsigned G[3] = {unsigned(p.groups.width), unsigned(p.groups.height), unsigned(p.groups.depth)};
    switch (b) {
    case Attribute::PositionInGrid:
        return g[axis] * T[axis] + t[axis];
    case Attribute::PositionInThreadgroup:
        return t[axis];
    case Attribute::ThreadgroupPositionInGrid:
        return g[axis];
    case Attribute::ThreadsPerThreadgroup:
        return T[axis];
    case Attribute::ThreadgroupsPerGrid:
        return G[axis];
    case Attribute::ThreadsPerGrid:
        return G[axis] * T[axis];
    case Attribute::IndexInThreadgroup:
        return index;
    case Attribute::IndexInSimdgroup:
        return index % p.simdWidth;
    case Attribute::SimdgroupIndexInThreadgroup:
        return index / p.simdWidth;
    case Attribute::ThreadsPerSimdgroup:
        return p.simdWidth;
    }
    return 0;
}

// A stack that last held a lane may still be poisoned: fully where the lane
// was abandoned mid-kernel, at the top where the finished lane's entry frame was.
void unpoison(const Stacks& stacks, std::size_t i, std::size_t top) {
#if BRENIT_EMU_ASAN
    __asan_unpoison_memory_region(stacks.top(i) - top, top);
#else
    (void)stacks, (void)i, (void)top;
#endif
}

void prepareGroup(Worker& w) {
    const LaunchPlan& p = *w.plan;
    const auto& attributes = *p.attributes;
    const std::size_t arity = attributes.size();
    for (std::size_t i = 0; i < slots; ++i)
        if (!w.memory[i].empty()) std::memset(w.memory[i].data(), 0xFF, w.memory[i].size());
    for (Lane& lane : w.lanes) {
        lane.state = Lane::Runnable;
        const std::size_t i = std::size_t(&lane - w.lanes.data());
        unpoison(*w.stacks, i, 8192);
#if BRENIT_EMU_TSAN
        if (lane.tsanFiber == nullptr) lane.tsanFiber = __tsan_create_fiber(0);
#endif
        start(lane.context, w.stacks->top(i), &laneEntry);
        lane.fakeStack = nullptr;
        for (std::size_t k = 0; k < arity; ++k) {
            const Attribute& a = attributes[k];
            Value& v = lane.values[k];
            if (a.kind != Attribute::Position) continue;
            for (int axis = 0; axis < 3; ++axis)
                v.position[axis] = builtin(a.builtin, p, w.group, lane.position, lane.index, axis);
        }
    }
}

// Completes the SIMD-group functions whose active lanes have all arrived.
bool resolveCollectives(Worker& w) {
    const unsigned width = w.plan->simdWidth;
    bool progressed = false;
    std::vector<CollectiveSlot> slots;
    for (std::size_t first = 0; first < w.lanes.size(); first += width) {
        const std::size_t end = std::min(w.lanes.size(), first + width);
        for (std::size_t i = first; i < end; ++i) {
            Lane& leader = w.lanes[i];
            if (leader.state != Lane::AtCollective) continue;
            slots.clear();
            std::vector<Lane*> members;
            for (std::size_t j = i; j < end; ++j) {
                Lane& lane = w.lanes[j];
                if (lane.state != Lane::AtCollective || !sameSite(lane.site, leader.site)) continue;
                if (lane.combine != leader.combine) {
                    w.fault = "different SIMD-group functions at one call site (" + where(w, lane) + ")";
                    return false;
                }
                slots.push_back(CollectiveSlot{lane.in, lane.out, unsigned(j - first), lane.argument});
                members.push_back(&lane);
            }
            if (leader.combine != nullptr) {
                try {
                    leader.combine(slots.data(), unsigned(slots.size()));
                } catch (const LaneFault& f) {
                    w.fault = f.what + " (" + where(w, leader) + ")";
                    return false;
                }
            }
            for (Lane* lane : members) lane->state = Lane::Runnable;
            w.collectives += members.size();
            progressed = true;
        }
    }
    return progressed;
}

void runGroup(Worker& w) {
    prepareGroup(w);
    for (;;) {
        for (Lane& lane : w.lanes)
            if (lane.state == Lane::Runnable) resume(w, lane);
        if (!w.fault.empty()) return;
        if (resolveCollectives(w)) continue;
        if (!w.fault.empty()) return;
        std::size_t waiting = 0, done = 0;
        const Lane* first = nullptr;
        for (const Lane& lane : w.lanes) {
            if (lane.state == Lane::Done) ++done;
            if (lane.state != Lane::AtBarrier) continue;
            if (first == nullptr) first = &lane;
            ++waiting;
            if (!sameSite(lane.site, first->site)) {
                w.fault = "threads of " + groupName(w) + " wait at different threadgroup_barrier calls (lines " +
                          std::to_string(first->site.line) + " and " + std::to_string(lane.site.line) + ")";
                return;
            }
        }
        if (waiting == 0) return;
        if (done > 0) {
            w.fault = "threadgroup_barrier at line " + std::to_string(first->site.line) + " reached by only " +
                      std::to_string(waiting) + " of the " + std::to_string(w.lanes.size()) + " threads of " +
                      groupName(w) + "; the others had returned";
            return;
        }
        for (Lane& lane : w.lanes) lane.state = Lane::Runnable;
        w.barriers += waiting;
    }
}

// The launch-wide part of each parameter's value, or a fault.
std::string bindValues(const LaunchPlan& p, std::vector<Value>& values) {
    const auto& attributes = *p.attributes;
    values.assign(attributes.size(), Value{});
    for (std::size_t k = 0; k < attributes.size(); ++k) {
        const Attribute& a = attributes[k];
        const ParameterType& type = p.kernel->parameters[k];
        Value& v = values[k];
        v.slot = int(a.index);
        if (a.kind == Attribute::Buffer) {
            const Region& r = p.buffers[a.index];
            if (!r.bound) return "nothing is bound at buffer(" + std::to_string(a.index) + ")";
            if (type.kind == ParameterType::Reference && r.length < type.size)
                return "buffer(" + std::to_string(a.index) + ") holds " + std::to_string(r.length) +
                       " bytes; the kernel reads " + std::to_string(type.size);
            v.base = r.base;
            v.length = r.length;
        }
        if (a.kind == Attribute::Threadgroup) v.length = p.threadgroupMemory[a.index];
    }
    return {};
}

void work(const LaunchPlan& plan, const std::vector<Value>& shared, std::atomic<std::size_t>& next,
          std::atomic<bool>& stop, std::mutex& faultMutex, std::string& fault) {
    Worker w;
    w.plan = &plan;
    const std::size_t n = plan.threads.width * plan.threads.height * plan.threads.depth;
    const std::size_t arity = shared.size();
    w.lanes.resize(n);
    w.values.resize(n * arity);
    w.memory.resize(slots);
    for (std::size_t i = 0; i < slots; ++i) w.memory[i].resize(plan.threadgroupMemory[i]);
    w.stacks = takeStacks(n);
    for (std::size_t i = 0; i < n; ++i) {
        Lane& lane = w.lanes[i];
        lane.index = unsigned(i);
        lane.position[0] = unsigned(i % plan.threads.width);
        lane.position[1] = unsigned(i / plan.threads.width % plan.threads.height);
        lane.position[2] = unsigned(i / (plan.threads.width * plan.threads.height));
        lane.values = &w.values[i * arity];
        for (std::size_t k = 0; k < arity; ++k) {
            lane.values[k] = shared[k];
            if ((*plan.attributes)[k].kind == Attribute::Threadgroup)
                lane.values[k].base = w.memory[(*plan.attributes)[k].index].data();
        }
    }
    const std::size_t across = plan.groups.width, down = plan.groups.height;
    const std::size_t total = across * down * plan.groups.depth;
    Worker* outer = running;
    running = &w;
#if BRENIT_EMU_TSAN
    w.tsanScheduler = __tsan_get_current_fiber();
#endif
    std::uint64_t groups = 0;
    for (std::size_t g; !stop && (g = next++) < total; ++groups) {
        w.group[0] = unsigned(g % across);
        w.group[1] = unsigned(g / across % down);
        w.group[2] = unsigned(g / (across * down));
        runGroup(w);
        if (w.fault.empty()) continue;
        std::lock_guard lock(faultMutex);
        if (fault.empty()) fault = w.fault;
        stop = true;
    }
    running = outer;
    // A faulted group's lanes are abandoned mid-kernel; their stacks hold nothing that needs unwinding.
    for (std::size_t i = 0; i < n; ++i)
        if (w.lanes[i].state != Lane::Done) unpoison(*w.stacks, i, stackSize - guardSize);
    giveStacks(std::move(w.stacks));
#if BRENIT_EMU_TSAN
    for (Lane& lane : w.lanes)
        if (lane.tsanFiber != nullptr) __tsan_destroy_fiber(lane.tsanFiber);
#endif
    countStatistics(groups * n, w.barriers, w.collectives);
}

} // namespace

void barrier(Site site) { wait(Lane::AtBarrier, site); }

void simdBarrier(Site site) {
    Worker& w = laneWorker("simdgroup_barrier");
    w.current->combine = nullptr;
    wait(Lane::AtCollective, site);
}

void collective(Combine combine, const void* in, void* out, unsigned argument, Site site) {
    Worker& w = laneWorker("a SIMD-group function");
    Lane& lane = *w.current;
    lane.combine = combine;
    lane.in = in;
    lane.out = out;
    lane.argument = argument;
    wait(Lane::AtCollective, site);
}

void laneFault(const char* what, std::ptrdiff_t offset, std::size_t size, std::size_t length, int slot, int space) {
    if (space < 0) throw LaneFault{what};
    const std::string range = std::to_string(size) + "-byte " + what + " at byte " + std::to_string(offset);
    const bool inside = offset >= 0 && std::size_t(offset) + size <= length;
    if (space == 2)
        throw LaneFault{
            "threadgroup(" + std::to_string(slot) + "): " + range +
            (inside ? " is misaligned"
                    : ", beyond the " + std::to_string(length) + " bytes of threadgroup memory set on the encoder")};
    throw LaneFault{"buffer(" + std::to_string(slot) + "): " + range +
                    (inside ? " is misaligned" : ", outside the " + std::to_string(length) + " bytes bound")};
}

std::string execute(const LaunchPlan& plan) {
    std::vector<Value> shared;
    if (std::string fault = bindValues(plan, shared); !fault.empty()) return fault;
    const std::size_t lanes = plan.threads.width * plan.threads.height * plan.threads.depth;
    const std::size_t groups = plan.groups.width * plan.groups.height * plan.groups.depth;
    // Small launches stay on the calling thread: starting threads would cost more.
    const std::size_t helpers = lanes * groups < 4096 ? 0 : std::min<std::size_t>(plan.workers, groups) - 1;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex faultMutex;
    std::string fault;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < helpers; ++i)
        threads.emplace_back([&] { work(plan, shared, next, stop, faultMutex, fault); });
    work(plan, shared, next, stop, faultMutex, fault);
    for (std::thread& t : threads) t.join();
    return fault;
}

} // namespace brenit::emu
