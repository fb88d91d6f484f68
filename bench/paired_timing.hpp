#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace lorvane::bench {

// The middle value (the upper one of an even count); reorders `values`.
inline double median_of(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<long>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Two calls timed side by side, one of each per iteration and in alternating order, so a
// change in the machine's load falls on both alike. Reports each call's median in
// milliseconds and the ratio of the medians (first over second) as counters.
template <typename First, typename Second>
void time_paired(benchmark::State& state, const std::string& first_name, First first,
                 const std::string& second_name, Second second) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> first_ms;
    std::vector<double> second_ms;
    const auto timed = [](auto& call, std::vector<double>& into) {
        const auto start = Clock::now();
        call();
        into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    };
    bool first_leads = true;
    for (auto _ : state) {
        if (first_leads) {
            timed(first, first_ms);
            timed(second, second_ms);
        } else {
            timed(second, second_ms);
            timed(first, first_ms);
        }
        first_leads = !first_leads;
    }
    if (first_ms.empty())
        return;
    const double a = median_of(first_ms);
    const double b = median_of(second_ms);
    state.counters[first_name + "_median_ms"] = a;
    state.counters[second_name + "_median_ms"] = b;
    state.counters["ratio"] = a / b;
}

}  // namespace lorvane::bench
