// --lock-memory and --rt-priority: the process's memory locked and the cycle
// thread in SCHED_FIFO. Both are taken on the thread that starts the link,
// after every other thread of normal scheduling exists, so that the cycle
// thread inherits them; the supervisor goes back to normal scheduling once the
// cycle thread runs.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "link_program.h"

namespace {

int realtimeOpen(void*, LinkProgram& para_prog, std::string* para_error)
{
    const LinkOptions& opt = para_prog.opt;
    if (opt.lockMemory && mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        const int err = errno;
        *para_error = std::string("--lock-memory: mlockall: ") + strerror(err)
            + (err == EPERM || err == ENOMEM ? " (needs CAP_IPC_LOCK or a higher RLIMIT_MEMLOCK)" : "");
        return -1;
    }
    if (opt.rtPriority > 0) {
        // Set on this thread before run(): the cycle thread inherits it.
        sched_param sp;
        memset(&sp, 0, sizeof sp);
        sp.sched_priority = opt.rtPriority;
        const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        if (err != 0) {
            *para_error = "--rt-priority " + std::to_string(opt.rtPriority) + ": cannot set SCHED_FIFO: "
                + strerror(err) + (err == EPERM ? " (needs root, CAP_SYS_NICE or an RLIMIT_RTPRIO)" : "");
            return -1;
        }
    }
    if (opt.lockMemory) {
        // Every page of a thread's stack is locked too: give the cycle thread
        // (created with default attributes) 1 MB instead of the usual 8 MB,
        // which a default RLIMIT_MEMLOCK of 8 MB could not hold.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 1 << 20);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    return 1;
}

int realtimeStart(void*, LinkProgram& para_prog, std::string*)
{
    if (para_prog.opt.rtPriority > 0) {
        // Only the cycle thread runs in real time; the supervisor goes back.
        sched_param sp;
        memset(&sp, 0, sizeof sp);
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
    }
    return 1;
}

} // namespace

LinkPart realtimePart(LinkProgram& para_prog)
{
    LinkPart p;
    p.needs[0] = "normal threads"; // the process settings after every thread of normal scheduling
    p.name = "realtime";
    if (para_prog.opt.lockMemory || para_prog.opt.rtPriority > 0) {
        p.open = realtimeOpen;
        p.start = realtimeStart;
    }
    return p;
}
