// The GPU engine's entry points. The render logic up to the device check is
// shared by every platform; where the binding has no Metal runtime there is no
// device, so the check fails and Auto processing renders on the CPU.
#include "metal/MetalEngine.h"

#include "engine/Engine.h"
#include "engine/Grain.h"
#include "metal/Binding.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace brenit {

namespace {

// Serialises GPU renders from host memory; waiting renders keep polling the
// host's abort so a cancelled frame does not queue behind another.
std::timed_mutex& jobs() {
    static std::timed_mutex mutex;
    return mutex;
}

// The system default device; none exists where Metal does not.
mtl::Device systemDevice() { return mtl::createSystemDefaultDevice(); }

} // namespace

bool metalAvailable() { return bool(systemDevice()); }

void renderMetalCPU(const Image& source, const Image& output, const Image* matte, Rect window, Geometry geometry,
                    Params params, const Abort& abort) {
    validate(source);
    validate(output);
    if (matte != nullptr) validate(*matte);
    if (source.components != 4 || output.components != 4)
        throw std::invalid_argument("Metal bridge requires float RGBA");
    params = sanitize(params);
    const Rect effective = intersection(window, output.bounds);
    if (isEmpty(effective)) return;

    std::unique_lock<std::timed_mutex> lock(jobs(), std::defer_lock);
    // The system clock maps onto pthread_mutex_timedlock, which thread checkers
    // understand; a clock jump only stretches one 20 ms wait.
    while (!lock.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(20))) poll(abort);
    poll(abort);
    const grain::Prepared prepared = grain::prepare(source, matte, effective, geometry, params, abort);
    (void)prepared;
    if (!systemDevice()) throw std::runtime_error("No Metal device available in this process");
}

} // namespace brenit
