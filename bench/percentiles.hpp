#pragma once

// The figures the benchmark programs print for a series of timings.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvan::bench {

struct Percentiles {
    double p50, p95;
};

inline Percentiles percentiles(std::vector<double> v) {
    if (v.empty())
        return {0, 0};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
    };
    return {at(0.50), at(0.95)};
}

} // namespace orvan::bench
