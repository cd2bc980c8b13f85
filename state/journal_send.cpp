// One journal entry per event, its fields as VEXA_* (sd_journal_sendv).
#include <vexa/journal_send.h>

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/uio.h>

#if VEXA_HAVE_LIBSYSTEMD
#include <systemd/sd-journal.h>
#endif

namespace {

// Room for the fixed fields, the optional ones and the figures.
constexpr int kFieldsMax = 16 + EVENT_FIGURES_MAX;
constexpr int kFieldBytes = 2 * EVENT_TEXT_MAX + 64;

struct Entry {
    iovec iov[kFieldsMax];
    char text[kFieldsMax][kFieldBytes];
    int count = 0;

    void add(const char* para_format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (count == kFieldsMax) {
            return;
        }
        va_list ap;
        va_start(ap, para_format);
        int n = vsnprintf(text[count], sizeof text[count], para_format, ap);
        va_end(ap);
        if (n < 0) {
            return;
        }
        if (n >= kFieldBytes) {
            n = kFieldBytes - 1;
        }
        iov[count].iov_base = text[count];
        iov[count].iov_len = static_cast<size_t>(n);
        count++;
    }
};

} // namespace

int journalSendEvent(const EventRecord& para_event, const char* para_line)
{
#if !VEXA_HAVE_LIBSYSTEMD
    // No libsystemd in this build (a cross build without its target's
    // package): the caller writes the plain line.
    (void)para_event;
    (void)para_line;
    return -1;
#else
    // The flush's thread only; kept off its stack (some 9 kB).
    static thread_local Entry e;
    e.count = 0;
    const EventFields& f = para_event.fields;
    e.add("MESSAGE=%s", para_line);
    e.add("PRIORITY=%d", eventPriority(para_event.severity));
    e.add("SYSLOG_IDENTIFIER=vexa-link");
    e.add("VEXA_KIND=%s", para_event.kind);
    e.add("VEXA_SUBJECT=%s", para_event.subject);
    e.add("VEXA_SEVERITY=%s", eventSeverityName(para_event.severity));
    e.add("VEXA_CYCLE=%llu", (unsigned long long)para_event.cycle);
    if (f.node) {
        e.add("VEXA_NODE=%s", f.node);
    }
    if (f.address >= 0) {
        e.add("VEXA_ADDRESS=%d", static_cast<int>(f.address));
    }
    if (f.pcs >= 0) {
        e.add("VEXA_PCS=%d", f.pcs);
    }
    if (f.from[0]) {
        e.add("VEXA_FROM=%s", f.from);
    }
    if (f.to[0]) {
        e.add("VEXA_TO=%s", f.to);
    }
    for (int i = 0; i < f.figureCount; i++) {
        char name[32];
        int k = 0;
        for (const char* p = f.figures[i].name; *p && k < (int)sizeof name - 1; p++) {
            name[k++] = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        }
        name[k] = '\0';
        e.add("VEXA_%s=%.10g", name, f.figures[i].value);
    }
    return sd_journal_sendv(e.iov, e.count) == 0 ? 1 : -1;
#endif
}
