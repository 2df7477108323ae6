// The number of threads of this process, or -1 where the system cannot tell.
#pragma once

#include <cstdio>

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
