#pragma once
/// CPU time the whole process has used, for the per-frame CPU figures of runs and benchmarks.

#include <sys/resource.h>

namespace QV::Host {

/// User plus system time of every thread of the process so far, in seconds.
inline double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace QV::Host
