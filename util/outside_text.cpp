// Outside text escaped for lines, events, views and pages; the per-message
// line limit.
#include <vexa/clocks.h>
#include <vexa/outside_text.h>

#include <string.h>
#include <time.h>

namespace {

// The length of the well-formed UTF-8 character (RFC 3629) of two bytes or
// more at para_p, para_left bytes left; 0 when the bytes are not one (an
// overlong form, a surrogate, past U+10FFFF, cut short). The C1 controls
// (U+0080..U+009F) count as not one: they are controls.
size_t utf8Length(const unsigned char* para_p, size_t para_left)
{
    const unsigned char c = para_p[0];
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF; // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        if (c == 0xC2) {
            lo = 0xA0; // U+0080..U+009F: C1 controls
        }
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) {
            lo = 0xA0; // overlong
        } else if (c == 0xED) {
            hi = 0x9F; // surrogates
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) {
            lo = 0x90; // overlong
        } else if (c == 0xF4) {
            hi = 0x8F; // past U+10FFFF
        }
    } else {
        return 0;
    }
    if (para_left < n || para_p[1] < lo || para_p[1] > hi) {
        return 0;
    }
    for (size_t k = 2; k < n; k++) {
        if (para_p[k] < 0x80 || para_p[k] > 0xBF) {
            return 0;
        }
    }
    return n;
}

} // namespace

size_t escapeOutsideText(const char* para_text, size_t para_len, char* para_out, size_t para_size)
{
    if (para_size == 0) {
        return 0;
    }
    static const char hex[] = "0123456789abcdef";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(para_text ? para_text : "");
    const size_t len = para_text ? para_len : 0;
    size_t out = 0;
    for (size_t k = 0; k < len;) {
        char esc[4];
        const char* piece = esc;
        size_t n = 0; // bytes of output
        size_t used = 1; // bytes of input
        const unsigned char c = p[k];
        if (c == '\n' || c == '\r' || c == '\t' || c == '\\') {
            esc[0] = '\\';
            esc[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : '\\';
            n = 2;
        } else if (c >= 0x20 && c < 0x7F) {
            piece = reinterpret_cast<const char*>(p + k);
            n = 1;
        } else if (c >= 0x80 && (used = utf8Length(p + k, len - k)) > 0) {
            piece = reinterpret_cast<const char*>(p + k);
            n = used;
        } else {
            used = 1;
            esc[0] = '\\';
            esc[1] = 'x';
            esc[2] = hex[c >> 4];
            esc[3] = hex[c & 15];
            n = 4;
        }
        if (out + n >= para_size) {
            break;
        }
        memcpy(para_out + out, piece, n);
        out += n;
        k += used;
    }
    para_out[out] = '\0';
    return out;
}

size_t escapeOutsideText(const char* para_text, char* para_out, size_t para_size)
{
    return escapeOutsideText(para_text, para_text ? strlen(para_text) : 0, para_out, para_size);
}

std::string escapedText(std::string_view para_text)
{
    // Every byte escaped is at most four.
    std::string out(para_text.size() * 4 + 1, '\0');
    out.resize(escapeOutsideText(para_text.data(), para_text.size(), out.data(), out.size()));
    return out;
}

bool LineLimit::admit(int64_t para_now_ns, uint64_t* para_suppressed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    *para_suppressed = 0;
    if (windowStart_ == INT64_MIN || para_now_ns - windowStart_ >= 1000000000) {
        windowStart_ = para_now_ns;
        inWindow_ = 0;
    }
    if (inWindow_ >= perSecond_) {
        pending_++;
        total_++;
        return false;
    }
    inWindow_++;
    *para_suppressed = pending_;
    pending_ = 0;
    return true;
}

uint64_t LineLimit::takeSuppressed(int64_t para_now_ns, bool para_final)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_ == 0 || (!para_final && para_now_ns - windowStart_ < 1000000000)) {
        return 0;
    }
    const uint64_t n = pending_;
    pending_ = 0;
    return n;
}

uint64_t LineLimit::suppressedTotal() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

int64_t outsideTextNowNs()
{
    return clockMonotonicNs();
}
