// What the replay's tests share: a program run to its exit with its output
// kept, and the lines of an output that hold a text.
#ifndef VEXA_TESTS_REPLAY_KIT_H
#define VEXA_TESTS_REPLAY_KIT_H

#include <string>
#include <vector>

#include "program_kit.h"
#include "scratch.h"

namespace replaykit {

struct Outcome {
    int status;
    std::string out, err;
};

// ARGV run to its exit, its standard output and error into DIR, kept.
inline Outcome run(
    const Scratch& para_dir, const std::vector<std::string>& para_argv, const progkit::Env& para_env = {})
{
    const std::string out = para_dir.path("stdout"), err = para_dir.path("stderr");
    const int status = progkit::waitExit(progkit::spawn(para_argv, out, err, para_env));
    return Outcome { status, progkit::slurp(out), progkit::slurp(err) };
}

// The lines of TEXT that hold PART, in order.
inline std::vector<std::string> linesWith(const std::string& para_text, const std::string& para_part)
{
    std::vector<std::string> found;
    size_t at = 0;
    while (at < para_text.size()) {
        size_t end = para_text.find('\n', at);
        end = end == std::string::npos ? para_text.size() : end;
        const std::string line = para_text.substr(at, end - at);
        if (line.find(para_part) != std::string::npos) {
            found.push_back(line);
        }
        at = end + 1;
    }
    return found;
}

} // namespace replaykit

#endif
