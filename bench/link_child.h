// vexa-link run as a child of a benchmark: its standard error read through a
// pipe (the start lines, the closing summary), its end waited for by its id.
#ifndef VEXA_BENCH_LINK_CHILD_H
#define VEXA_BENCH_LINK_CHILD_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct LinkChild {
    pid_t pid = -1;
    int err = -1; // its standard error, read end
    std::string text;
};

inline LinkChild spawnLink(const std::vector<std::string>& para_args)
{
    LinkChild c;
    int fds[2];
    if (pipe(fds) != 0) {
        perror("bench: pipe");
        exit(1);
    }
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : para_args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    c.err = fds[0];
    return c;
}

// Reads the child's standard error until it holds para_text (true) or ends.
inline bool readUntil(LinkChild* para_c, const char* para_text)
{
    char buf[4096];
    while (para_c->text.find(para_text) == std::string::npos) {
        const ssize_t n = read(para_c->err, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        para_c->text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Waits for the child's end, its standard error read whole; its wait status.
inline int waitLink(LinkChild* para_c)
{
    readUntil(para_c, "\x01"); // to the end
    close(para_c->err);
    int st = 0;
    waitpid(para_c->pid, &st, 0);
    return st;
}

// The gateway's address and port from its start line
// ("modbus: serving ADDR:PORT, unit ..."); false when it did not start.
inline bool servingAt(LinkChild* para_c, std::string* para_address, int* para_port)
{
    if (!readUntil(para_c, "modbus: serving ") || !readUntil(para_c, "unit ")) {
        return false;
    }
    const size_t at = para_c->text.find("modbus: serving ") + strlen("modbus: serving ");
    const std::string where = para_c->text.substr(at, para_c->text.find(',', at) - at);
    const size_t colon = where.rfind(':');
    *para_address = where.substr(0, colon);
    *para_port = atoi(where.c_str() + colon + 1);
    return true;
}

#endif
