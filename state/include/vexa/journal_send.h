// Events as journal entries of their own, with fields a log shipper can
// select on, sent through libsystemd (sd_journal_sendv, the journal's native
// protocol) when standard error is the journal (journal_stream.h): MESSAGE
// (the event's text line), PRIORITY (eventPriority), SYSLOG_IDENTIFIER
// "vexa-link", and VEXA_KIND, VEXA_SUBJECT, VEXA_SEVERITY, VEXA_CYCLE, and
// those of the event's fields that are set: VEXA_NODE, VEXA_ADDRESS,
// VEXA_PCS, VEXA_FROM, VEXA_TO, and one VEXA_<FIGURE> for each figure (its
// name in upper case: VEXA_CYCLES, VEXA_MS, ...). docs/vexa-link.md, Events,
// lists them.
#ifndef VEXA_STATE_JOURNAL_SEND_H
#define VEXA_STATE_JOURNAL_SEND_H

#include <vexa/event_log.h>

// 1 sent; -1 when the journal refused it (the caller writes the plain line
// instead, as it does on a build without libsystemd, where this is always
// -1). Allocates nothing.
int journalSendEvent(const EventRecord& para_event, const char* para_line);

#endif
