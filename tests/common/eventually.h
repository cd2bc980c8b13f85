// Waiting for something another thread or process does: para_ok() asked
// again every 2 ms until it holds, within a bound. A test asserts on the
// result; the step is short so that a fast machine waits little, the bound
// long so that a loaded or sanitized one still gets there.
#ifndef VEXA_TESTS_EVENTUALLY_H
#define VEXA_TESTS_EVENTUALLY_H

#include <time.h>

#include <chrono>

// Whether para_ok() held within para_bound (asked once more at the end).
template <typename F> bool eventually(F para_ok, std::chrono::milliseconds para_bound = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + para_bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (para_ok()) {
            return true;
        }
        const timespec step { 0, 2000000 };
        nanosleep(&step, nullptr);
    }
    return para_ok();
}

#endif
