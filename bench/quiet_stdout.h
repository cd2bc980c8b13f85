// Sends standard output to /dev/null for the life of the object, so that a
// benchmark measures the engine's console report without a terminal's cost.
#ifndef VEXA_BENCH_QUIET_STDOUT_H
#define VEXA_BENCH_QUIET_STDOUT_H

#include <cstdio>

struct QuietStdout {
    FILE* saved = stdout;
    FILE* sink = std::fopen("/dev/null", "w");
    QuietStdout() { stdout = sink; }
    ~QuietStdout()
    {
        stdout = saved;
        std::fclose(sink);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;
};

#endif
