// What the benches time with: a monotonic clock in seconds and the median
// of a set of passes.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

inline double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
