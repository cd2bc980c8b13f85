// Running the project's programs from a test: a child with standard input on
// /dev/null and its output in files, its exit status the way a shell gives
// it, and reading back what it wrote.
#ifndef VEXA_TESTS_PROGRAM_KIT_H
#define VEXA_TESTS_PROGRAM_KIT_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace progkit {

// A whole file, byte for byte; empty when it cannot be read.
inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Starts argv[0] (looked up in PATH when it has no '/') with the rest as its
// arguments, standard output into `out` and standard error into `err` (each
// made anew; an empty name is /dev/null), and `env` added to the environment.
// The child's id, or -1 when fork fails; a program that cannot be run exits
// 127.
inline pid_t spawn(
    const std::vector<std::string>& argv, const std::string& out, const std::string& err, const Env& env = {})
{
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& e : env) {
            setenv(e.first.c_str(), e.second.c_str(), 1);
        }
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> words;
        for (const std::string& a : argv) {
            words.push_back(const_cast<char*>(a.c_str()));
        }
        words.push_back(nullptr);
        execvp(words[0], words.data());
        _exit(127);
    }
    return pid;
}

// A wait status as a shell shows it: the exit status, or 128 + the signal.
inline int exitStatus(int st)
{
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Waits for the child and gives its exitStatus.
inline int waitExit(pid_t pid)
{
    int st = 0;
    waitpid(pid, &st, 0);
    return exitStatus(st);
}

// The words of the first line of `text` whose words begin with `head`; empty
// without one.
inline std::vector<std::string> row(const std::string& text, const std::vector<std::string>& head)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream is(line);
        std::vector<std::string> words;
        for (std::string w; is >> w;) {
            words.push_back(w);
        }
        if (words.size() >= head.size() && std::equal(head.begin(), head.end(), words.begin())) {
            return words;
        }
    }
    return {};
}

// The whole number that follows `prefix` in `text`; -1 without one.
inline long long numberAfter(const std::string& text, const std::string& prefix)
{
    const size_t at = text.find(prefix);
    if (at == std::string::npos) {
        return -1;
    }
    return atoll(text.c_str() + at + prefix.size());
}

} // namespace progkit

#endif
