// The number of threads of this process, or -1 where the system cannot tell.
#pragma once

#include <chrono>
#include <cstdio>
#include <thread>

inline int processThreads() {
#if defined(__linux__)
    std::FILE* in = std::fopen("/proc/self/status", "r");
    if (!in) return -1;
    char line[256];
    int n = -1;
    while (std::fgets(line, sizeof line, in))
        if (std::sscanf(line, "Threads: %d", &n) == 1) break;
    std::fclose(in);
    return n;
#else
    return -1;
#endif
}

// The count once it is expected, or after two seconds: a joined thread leaves
// the count a moment after its join returns (longer under qemu-user).
inline int processThreadsSettledAt(int expected) {
    int n = processThreads();
    for (int i = 0; i < 2000 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = processThreads();
    }
    return n;
}
