// The texts of a failing device (device_failure.h).
#include <vexa/device_failure.h>

#include <stdio.h>
#include <string.h>

#include <vexa/supervisor.h>

std::string transferErrnoText(int para_errno)
{
    if (para_errno == 0) {
        return "none";
    }
    // strerrorname_np gives null for a number it does not know, and the word "errno" then takes
    // its place. EIO reads "EIO (Input/output error)".
    const char* name = strerrorname_np(para_errno);
    char buf[160];
    snprintf(buf, sizeof buf, "%s (%s)", name ? name : "errno", strerror(para_errno));
    return buf;
}

std::string deviceGoneLine(const char* para_device, const LinkSnapshot& para_final)
{
    const TransmitStats& st = para_final.stats;
    const std::string err = transferErrnoText(st.lastTransferErrno);
    char cause[256];
    // Some errnos say by themselves that the device is gone, and the text alone is the cause.
    // Otherwise the verdict rests on the run of failures, so its length is told as well.
    if (deviceGoneErrno(st.lastTransferErrno)) {
        snprintf(cause, sizeof cause, "%s", err.c_str());
    } else {
        snprintf(
            cause, sizeof cause, "%u transfers failed in a row, the last with %s", st.transferErrorRun, err.c_str());
    }
    char line[512];
    snprintf(line, sizeof line, "vexa-link: SPI device %s is gone: %s; stopped after %llu cycles in %.2f s\n",
        para_device, cause, (unsigned long long)st.cycles, para_final.elapsedSeconds);
    return line;
}

std::string stallLine(uint64_t para_cycle, double para_seconds)
{
    char line[256];
    snprintf(line, sizeof line,
        "vexa-link: the link has stalled: cycle %llu has not ended in %.1f s (a transfer that does not return, "
        "or the link's output blocked)\n",
        (unsigned long long)para_cycle, para_seconds);
    return line;
}

void flushStdoutIfFree()
{
    // A plain fflush would wait for the stream's lock, which a thread stuck in its output may
    // hold. If the lock is taken, the buffered text is left unflushed.
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
}
