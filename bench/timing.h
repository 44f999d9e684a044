// Timing shared by the benchmarks: the best of several runs.
#pragma once

#include <chrono>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Best time of `runs` calls of f, which returns false on failure; -1 then.
template <typename F>
double Best(int runs, F &&f)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        if (!f()) return -1;
        double s = Seconds(t0, Clock::now());
        if (s < best) best = s;
    }
    return best;
}

}  // namespace bench
