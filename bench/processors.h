// Restricts the process to n of the processors it may run on, for one scope.
// The engine counts the processors of its affinity as its thread budget.
#pragma once

#include <sched.h>

namespace bench {

class Processors {
public:
    // The first n of the allowed processors, or the last n with fromEnd.
    explicit Processors(int n, bool fromEnd = false) {
        sched_getaffinity(0, sizeof saved, &saved);
        cpu_set_t set;
        CPU_ZERO(&set);
        int taken = 0;
        for (int i = 0; i < CPU_SETSIZE && taken < n; ++i) {
            const int cpu = fromEnd ? CPU_SETSIZE - 1 - i : i;
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        }
        sched_setaffinity(0, sizeof set, &set);
    }
    ~Processors() { sched_setaffinity(0, sizeof saved, &saved); }
    Processors(const Processors&) = delete;
    Processors& operator=(const Processors&) = delete;

private:
    cpu_set_t saved;
};

} // namespace bench
