// The test controls: the devices, the failures to inject, and what the
// runtime recorded.
#include "metal/emulator/Objects.h"

#include <algorithm>

namespace brenit::emu {

using namespace objects;

// ---- test controls ----
void configure(Settings settings) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (Object* d : s.devices) release(d);
    s.devices.clear();
    s.settings = std::move(settings);
    for (const DeviceConfig& config : s.settings.devices) {
        auto* d = new Device;
        d->config = config;
        s.devices.push_back(create(d, deviceMethods()));
    }
    s.failAt = {};
    s.created = {};
    s.compileFailure.reset();
    s.pipelineFailure.reset();
    s.commandFailureAt = 0;
    s.commits = 0;
    s.records.clear();
    s.compilations.clear();
    std::lock_guard faults(s.faultMutex);
    s.faults.clear();
}

void failCreation(Creation kind, int nth) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failAt[int(kind)] = s.created[int(kind)] + nth;
}

void failCompilation(std::string description) {
    std::lock_guard lock(state().mutex);
    state().compileFailure = std::move(description);
}

void failPipeline(std::string kernel, std::string description) {
    std::lock_guard lock(state().mutex);
    state().pipelineFailure = std::pair{std::move(kernel), std::move(description)};
}

void failCommandBuffer(int nth, std::string description) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.commandFailureAt = s.commits + nth;
    s.commandFailure = std::move(description);
}

mtl::Id device(std::size_t index) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return index < s.devices.size() ? id(s.devices[index]) : nullptr;
}

std::vector<CommandBufferRecord> committed() {
    std::lock_guard lock(state().mutex);
    return state().records;
}

std::vector<Compilation> compilations() {
    std::lock_guard lock(state().mutex);
    return state().compilations;
}

std::vector<std::string> takeFaults() {
    State& s = state();
    std::lock_guard lock(s.faultMutex);
    return std::exchange(s.faults, {});
}

std::vector<std::string> liveObjects() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<Object*> objects;
    for (Object* o : s.live) {
        const bool held = std::find(s.devices.begin(), s.devices.end(), o) != s.devices.end();
        if (!held || o->references > 1) objects.push_back(o);
    }
    std::sort(objects.begin(), objects.end(), [](Object* a, Object* b) { return a->serial < b->serial; });
    std::vector<std::string> lines;
    for (Object* o : objects) lines.push_back(o->describe());
    return lines;
}

Statistics statistics() {
    State& s = state();
    return Statistics{s.lanes, s.barriers, s.collectives};
}

} // namespace brenit::emu
