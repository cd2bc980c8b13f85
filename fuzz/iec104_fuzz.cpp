// libFuzzer harness for the IEC 60870-5-104 frame and ASDU parsers and one
// connection's state machine. The input is read twice: once as a stream of
// APDUs for the parser alone, then as a script for a started session: each
// step's first octet picks feed (the next 1..32 octets), tick (time moves on),
// send (an ASDU of ours) or write (the socket takes the output). Every ASDU
// the session delivers is decoded, written again object by object, and must
// decode to the same objects.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vexa/iec104_apci.h>
#include <vexa/iec104_asdu.h>
#include <vexa/iec104_session.h>

using namespace vexa::iec104;

namespace {

void checkAsdu(void*, const uint8_t* para_data, size_t para_size)
{
    static Asdu a;
    static Asdu b;
    if (decodeAsdu(para_data, para_size, &a) != AsduStatus::Ok)
        return;
    AsduHeader h = a.header;
    AsduWriter w;
    w.begin(h);
    for (size_t i = 0; i < a.count; ++i)
        if (w.add(a.objects[i]) < 0)
            abort(); // what decoded fits again (SQ = 1 takes fewer octets, never more objects than 60)
    if (decodeAsdu(w.data(), w.size(), &b) != AsduStatus::Ok || b.count != a.count)
        abort();
    for (size_t i = 0; i < a.count; ++i)
        if (b.objects[i].ioa != a.objects[i].ioa || b.objects[i].state != a.objects[i].state)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The parser alone, frame after frame.
    size_t at = 0;
    while (at < size) {
        ParsedFrame f;
        if (parseFrame(data + at, size - at, &f) != ParseStatus::Frame)
            break;
        if (f.frameSize < kApciSize || f.frameSize > kMaxFrameSize || at + f.frameSize > size)
            abort();
        if (f.apci.format == FrameFormat::I)
            checkAsdu(nullptr, f.asdu, f.asduSize);
        at += f.frameSize;
    }

    // The session, scripted.
    SessionConfig c;
    c.k = 4;
    c.w = 2;
    c.t1Ms = 3000;
    c.t2Ms = 2000;
    c.t3Ms = 4000;
    static Session s;
    s = Session(c);
    s.setSink(checkAsdu, nullptr);
    int64_t now = 0;
    s.reset(now);
    const uint8_t start[] = { 0x68, 0x04, 0x07, 0x00, 0x00, 0x00 };
    s.receive(start, sizeof start, now);
    const uint8_t asdu[] = { 0x24, 0x01, 0x03, 0x00, 0x01, 0x00, 0xE9, 0x03, 0x00, 0x00, 0x00, 0x48, 0x41, 0x00, 0x2A,
        0x76, 0x2D, 0x0D, 0xAF, 0x03, 0x18 };
    at = 0;
    while (at < size && s.state() != SessionState::Closed) {
        const uint8_t op = data[at++];
        switch (op & 0x03) {
        case 0: {
            size_t n = (op >> 3) + 1;
            if (n > size - at)
                n = size - at;
            s.receive(data + at, n, now);
            at += n;
            break;
        }
        case 1:
            now += (op >> 2) * 100;
            s.tick(now);
            break;
        case 2:
            if (s.canSend() != (s.send(asdu, sizeof asdu, now) == 1))
                abort();
            break;
        default:
            s.consume((op >> 2) * 8);
            break;
        }
        if (s.unackedSent() > c.k)
            abort();
    }
    return 0;
}
