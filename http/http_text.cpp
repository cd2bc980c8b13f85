// What the HTTP server serves from memory: a text published whole (a
// document, the metrics) and the event ring an event stream is filled from.

#include <vexa/http_server.h>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "http_parts.h"

namespace {

// An event name as the stream sends it: [A-Za-z0-9_.-], others '_'.
void assignName(std::string* out, std::string_view name)
{
    if (name.empty())
        name = "message";
    out->assign(name);
    for (char& c : *out) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '.' || c == '-';
        if (!ok)
            c = '_';
    }
}

// "data:" lines: every CR, LF or CR LF of the text starts another one.
void appendData(std::string* out, std::string_view data)
{
    out->append("data: ");
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n')
                ++i;
            out->append("\ndata: ");
        } else {
            out->push_back(c);
        }
    }
    out->append("\n\n");
}

} // namespace

void appendNumber(std::string* out, uint64_t value)
{
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out->append(buf, end);
}

// --- published text ---------------------------------------------------------------

void HttpText::publish(std::string_view text)
{
    auto next = std::make_shared<const std::string>(text);
    std::lock_guard lock(mutex_);
    text_.swap(next);
    // the old text is let go here, or by the last response still sending it
}

std::shared_ptr<const std::string> HttpText::snapshot() const
{
    std::lock_guard lock(mutex_);
    return text_;
}

void httpServeText(void* context, const HttpRequest&, HttpReply& reply)
{
    const auto* route = static_cast<const HttpTextRoute*>(context);
    reply.shared = route->text->snapshot();
    if (!reply.shared) {
        reply.status = 503;
        reply.body = "not published yet\n";
        return;
    }
    reply.contentType = route->contentType;
}

// --- the event ring -----------------------------------------------------------------

HttpEventRing::HttpEventRing(size_t capacity)
    : entries_(capacity == 0 ? 1 : capacity)
{
}

uint64_t HttpEventRing::publish(std::string_view name, std::string_view data)
{
    std::lock_guard publisher(publishMutex_);
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++last_;
        Entry& e = entries_[(id - 1) % entries_.size()];
        e.id = id;
        assignName(&e.name, name);
        e.data.assign(data);
        wake_.clear();
        wake_.swap(waiting_);
    }
    // Every connection in wake_ is suspended and stays so until resumed here:
    // it cannot close in between.
    for (MHD_Connection* c : wake_)
        MHD_resume_connection(c);
    wakeups_.fetch_add(wake_.size(), std::memory_order_relaxed);
    return id;
}

uint64_t HttpEventRing::lastId() const
{
    std::lock_guard lock(mutex_);
    return last_;
}

size_t HttpEventRing::size() const
{
    std::lock_guard lock(mutex_);
    return last_ < entries_.size() ? last_ : entries_.size();
}

bool HttpEventRing::fill(uint64_t* next, std::string* out, size_t maxBytes) const
{
    const size_t before = out->size();
    const uint64_t cap = entries_.size();
    const uint64_t oldest = last_ > cap ? last_ - cap + 1 : 1;
    if (*next > last_ || (*next + 1 < oldest && last_ > 0)) {
        // Fell out of the ring, or an id this ring never issued (a restarted
        // producer): say so, then everything still held.
        const uint64_t missed = *next > last_ ? 0 : oldest - (*next + 1);
        out->append("event: gap\ndata: {\"missed\":");
        appendNumber(out, missed);
        out->append(",\"resume\":");
        appendNumber(out, oldest);
        out->append("}\n\n");
        *next = oldest - 1;
    }
    while (*next < last_ && out->size() - before < maxBytes) {
        const Entry& e = entries_[*next % cap];
        out->append("id: ");
        appendNumber(out, e.id);
        out->append("\nevent: ");
        out->append(e.name);
        out->push_back('\n');
        appendData(out, e.data);
        ++*next;
    }
    return out->size() != before;
}
