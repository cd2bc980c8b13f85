"""An IEC 60870-5-104 controlling station for the tests, written from the
standard's frame and ASDU layouts (IEC 60870-5-104 for the APCI, the ASDUs of
IEC 60870-5-101 with 2-octet cause of transmission, 2-octet common address and
3-octet information object address). It shares no code with the server.

    conn = Connection.open("127.0.0.1", port, t1=2, t3=0)
    conn.startdt()
    actcon, data, actterm = conn.interrogate(ca=1)
    conn.command(C_SE_NC_1, ca=1, ioa=4001, value=250.0, select=True)

The connection is single-threaded: whatever waits (a U-frame con, an ASDU, the
close) pumps the socket, and the pump applies the controlling station's rules
as they are configured: acknowledge after w I-frames or t2, answer TESTFR act,
send TESTFR act after t3 idle, close when t1 runs out. Each rule can be turned
off, and frames can be sent raw, so that a test can misbehave on purpose
(withhold acknowledgements, a wrong N(S), a bad start octet or length).

Every APDU sent and received is kept in `log` (time, direction, bytes), and
write_pcap() writes a log out as a capture for tshark.
"""

import math
import select
import socket
import struct
import time
from dataclasses import dataclass, field

# --- Type identifications -------------------------------------------------
M_SP_NA_1 = 1
M_DP_NA_1 = 3
M_ME_NC_1 = 13
M_SP_TB_1 = 30
M_DP_TB_1 = 31
M_ME_TF_1 = 36
C_SC_NA_1 = 45
C_SE_NC_1 = 50
C_SC_TA_1 = 58
C_SE_TC_1 = 63
M_EI_NA_1 = 70
C_IC_NA_1 = 100
C_CS_NA_1 = 103

# --- Causes of transmission -----------------------------------------------
COT_PERIODIC = 1
COT_BACKGROUND = 2
COT_SPONTANEOUS = 3
COT_INIT = 4
COT_REQUEST = 5
COT_ACT = 6
COT_ACT_CON = 7
COT_DEACT = 8
COT_DEACT_CON = 9
COT_ACT_TERM = 10
COT_INROGEN = 20  # station interrogation; 21..36 groups 1..16
COT_UNKNOWN_TYPE = 44
COT_UNKNOWN_COT = 45
COT_UNKNOWN_CA = 46
COT_UNKNOWN_IOA = 47

# --- Quality descriptor bits (SIQ, DIQ, QDS) ------------------------------
OV = 0x01  # QDS only
BL = 0x10
SB = 0x20
NT = 0x40
IV = 0x80

# --- U-frame functions (control field 1) ----------------------------------
STARTDT_ACT = 0x07
STARTDT_CON = 0x0B
STOPDT_ACT = 0x13
STOPDT_CON = 0x23
TESTFR_ACT = 0x43
TESTFR_CON = 0x83
U_NAMES = {STARTDT_ACT: "STARTDT act", STARTDT_CON: "STARTDT con", STOPDT_ACT: "STOPDT act",
           STOPDT_CON: "STOPDT con", TESTFR_ACT: "TESTFR act", TESTFR_CON: "TESTFR con"}
U_CON_OF = {STARTDT_ACT: STARTDT_CON, STOPDT_ACT: STOPDT_CON, TESTFR_ACT: TESTFR_CON}

START = 0x68
MAX_APDU = 253
SEQ_MOD = 32768


class ProtocolViolation(AssertionError):
    """The peer broke the frame layer's rules."""


# --- CP56Time2a -------------------------------------------------------------
@dataclass(frozen=True)
class CP56Time2a:
    """Seven octets: milliseconds of the minute (0..59999), minute with IV,
    hour with SU, day of month with day of week, month, year 0..99."""
    ms: int = 0
    minute: int = 0
    hour: int = 0
    day: int = 1
    month: int = 1
    year: int = 0
    weekday: int = 0
    invalid: bool = False
    summer: bool = False

    def encode(self):
        return bytes([self.ms & 0xFF, self.ms >> 8,
                      (self.minute & 0x3F) | (0x80 if self.invalid else 0),
                      (self.hour & 0x1F) | (0x80 if self.summer else 0),
                      (self.day & 0x1F) | ((self.weekday & 0x07) << 5),
                      self.month & 0x0F,
                      self.year & 0x7F])

    @classmethod
    def decode(cls, b):
        if len(b) != 7:
            raise ValueError(f"CP56Time2a is 7 octets, got {len(b)}")
        return cls(ms=b[0] | (b[1] << 8), minute=b[2] & 0x3F, invalid=bool(b[2] & 0x80),
                   hour=b[3] & 0x1F, summer=bool(b[3] & 0x80), day=b[4] & 0x1F,
                   weekday=b[4] >> 5, month=b[5] & 0x0F, year=b[6] & 0x7F)

    @classmethod
    def from_unix(cls, t):
        """The UTC time t (seconds since 1970) to the millisecond."""
        whole = math.floor(t)
        tm = time.gmtime(whole)
        ms = tm.tm_sec * 1000 + int(round((t - whole) * 1000))
        return cls(ms=min(ms, 59999), minute=tm.tm_min, hour=tm.tm_hour, day=tm.tm_mday,
                   month=tm.tm_mon, year=tm.tm_year % 100, weekday=tm.tm_wday + 1)

    def to_unix(self):
        """Seconds since 1970, the year taken in 2000..2099, UTC."""
        import calendar
        return calendar.timegm((2000 + self.year, self.month, self.day, self.hour, self.minute, 0)) \
            + self.ms / 1000.0


# --- ASDU -------------------------------------------------------------------
@dataclass
class InfoObject:
    """One information object. `value` is the SPI (0/1), DPI (0..3), float,
    SCS (0/1), QOI or COI as the type holds; `quality` the quality bits of the
    monitor types; `qualifier` QU (single command) or QL (set point);
    `select` the S/E bit; `time` the CP56Time2a of the tagged types."""
    ioa: int
    value: object = None
    quality: int = 0
    qualifier: int = 0
    select: bool = False
    time: CP56Time2a = None


# Octets of one element (without the IOA and the time tag) and whether the
# type carries a CP56Time2a.
ELEMENT = {
    M_SP_NA_1: (1, False), M_DP_NA_1: (1, False), M_ME_NC_1: (5, False),
    M_SP_TB_1: (1, True), M_DP_TB_1: (1, True), M_ME_TF_1: (5, True),
    C_SC_NA_1: (1, False), C_SE_NC_1: (5, False), C_SC_TA_1: (1, True), C_SE_TC_1: (5, True),
    M_EI_NA_1: (1, False), C_IC_NA_1: (1, False), C_CS_NA_1: (0, True),
}
SINGLE_POINT = (M_SP_NA_1, M_SP_TB_1)
DOUBLE_POINT = (M_DP_NA_1, M_DP_TB_1)
SHORT_FLOAT = (M_ME_NC_1, M_ME_TF_1)
SET_POINT = (C_SE_NC_1, C_SE_TC_1)
SINGLE_COMMAND = (C_SC_NA_1, C_SC_TA_1)
COMMANDS = SINGLE_COMMAND + SET_POINT


def _encode_element(type_id, obj):
    if type_id in SINGLE_POINT:
        return bytes([(obj.quality & 0xF0) | (1 if obj.value else 0)])
    if type_id in DOUBLE_POINT:
        return bytes([(obj.quality & 0xF0) | (obj.value & 0x03)])
    if type_id in SHORT_FLOAT:
        return struct.pack("<fB", obj.value, obj.quality & 0xF1)
    if type_id in SINGLE_COMMAND:
        return bytes([(0x80 if obj.select else 0) | ((obj.qualifier & 0x1F) << 2) | (1 if obj.value else 0)])
    if type_id in SET_POINT:
        return struct.pack("<fB", obj.value, (0x80 if obj.select else 0) | (obj.qualifier & 0x7F))
    if type_id in (M_EI_NA_1, C_IC_NA_1):
        return bytes([obj.value & 0xFF])
    if type_id == C_CS_NA_1:
        return b""
    raise ValueError(f"type {type_id} is not one this client encodes")


def _decode_element(type_id, ioa, b, tag):
    t = CP56Time2a.decode(tag) if tag is not None else None
    if type_id in SINGLE_POINT:
        return InfoObject(ioa, value=b[0] & 0x01, quality=b[0] & 0xF0, time=t)
    if type_id in DOUBLE_POINT:
        return InfoObject(ioa, value=b[0] & 0x03, quality=b[0] & 0xF0, time=t)
    if type_id in SHORT_FLOAT:
        value, q = struct.unpack("<fB", b)
        return InfoObject(ioa, value=value, quality=q, time=t)
    if type_id in SINGLE_COMMAND:
        return InfoObject(ioa, value=b[0] & 0x01, qualifier=(b[0] >> 2) & 0x1F, select=bool(b[0] & 0x80),
                          time=t)
    if type_id in SET_POINT:
        value, qos = struct.unpack("<fB", b)
        return InfoObject(ioa, value=value, qualifier=qos & 0x7F, select=bool(qos & 0x80), time=t)
    if type_id in (M_EI_NA_1, C_IC_NA_1):
        return InfoObject(ioa, value=b[0], time=t)
    return InfoObject(ioa, time=t)  # C_CS_NA_1


@dataclass
class Asdu:
    type_id: int
    cot: int
    ca: int
    objects: list = field(default_factory=list)
    negative: bool = False
    test: bool = False
    originator: int = 0
    sq: bool = False
    # The octets as received (decode sets it).
    raw: bytes = b""

    @property
    def obj(self):
        """The one information object of a command or its answer."""
        assert len(self.objects) == 1, f"{len(self.objects)} objects in {self}"
        return self.objects[0]

    def encode(self):
        return encode_asdu(self)

    def __str__(self):
        return (f"ASDU type {self.type_id} cot {self.cot}{' neg' if self.negative else ''} ca {self.ca} "
                f"{len(self.objects)} objects {[(o.ioa, o.value) for o in self.objects][:4]}")


def encode_asdu(a):
    """An ASDU's octets. With sq set the objects must have consecutive IOAs:
    only the first is written."""
    n = len(a.objects)
    if n > 127:
        raise ValueError("at most 127 information objects")
    out = bytearray([a.type_id, (0x80 if a.sq else 0) | n,
                     (0x80 if a.test else 0) | (0x40 if a.negative else 0) | (a.cot & 0x3F),
                     a.originator & 0xFF])
    out += struct.pack("<H", a.ca)
    _, tagged = ELEMENT[a.type_id]
    for i, obj in enumerate(a.objects):
        if not a.sq or i == 0:
            out += obj.ioa.to_bytes(3, "little")
        elif obj.ioa != a.objects[0].ioa + i:
            raise ValueError("a sequence's IOAs must be consecutive")
        out += _encode_element(a.type_id, obj)
        if tagged:
            out += (obj.time or CP56Time2a()).encode()
    return bytes(out)


def decode_asdu(b):
    """An Asdu from its octets; ValueError when the octets do not fit the
    type's layout (unknown types are decoded to their header, objects empty)."""
    if len(b) < 6:
        raise ValueError(f"ASDU of {len(b)} octets is shorter than its header")
    type_id, vsq, cot, orig = b[0], b[1], b[2], b[3]
    a = Asdu(type_id=type_id, cot=cot & 0x3F, negative=bool(cot & 0x40), test=bool(cot & 0x80),
             originator=orig, ca=b[4] | (b[5] << 8), sq=bool(vsq & 0x80), raw=bytes(b))
    n = vsq & 0x7F
    if type_id not in ELEMENT:
        return a
    size, tagged = ELEMENT[type_id]
    each = size + (7 if tagged else 0)
    body = b[6:]
    want = (3 + n * each) if a.sq and n else n * (3 + each)
    if len(body) != want:
        raise ValueError(f"type {type_id} with {n} objects is {want} octets after the header, got {len(body)}")
    pos = 0
    base = None
    for i in range(n):
        if a.sq:
            if i == 0:
                base = int.from_bytes(body[0:3], "little")
                pos = 3
            ioa = base + i
        else:
            ioa = int.from_bytes(body[pos:pos + 3], "little")
            pos += 3
        elem = body[pos:pos + size]
        pos += size
        tag = None
        if tagged:
            tag = body[pos:pos + 7]
            pos += 7
        a.objects.append(_decode_element(type_id, ioa, elem, tag))
    return a


def asdu(type_id, cot, ca, ioa, value=None, **kw):
    """A one-object ASDU."""
    extra = {k: kw.pop(k) for k in ("negative", "test", "originator") if k in kw}
    return Asdu(type_id=type_id, cot=cot, ca=ca, objects=[InfoObject(ioa, value, **kw)], **extra)


# --- APCI -------------------------------------------------------------------
def i_frame(ns, nr, asdu_octets):
    body = struct.pack("<HH", (ns % SEQ_MOD) << 1, (nr % SEQ_MOD) << 1) + asdu_octets
    if len(body) > MAX_APDU:
        raise ValueError(f"APDU of {len(body)} octets is longer than {MAX_APDU}")
    return bytes([START, len(body)]) + body


def s_frame(nr):
    return bytes([START, 4, 0x01, 0x00]) + struct.pack("<H", (nr % SEQ_MOD) << 1)


def u_frame(function):
    return bytes([START, 4, function, 0, 0, 0])


@dataclass
class Apdu:
    """A parsed frame: kind 'I', 'S' or 'U'; ns/nr for I, nr for S; function
    for U; asdu (decoded) for I."""
    kind: str
    raw: bytes
    ns: int = None
    nr: int = None
    function: int = None
    asdu: Asdu = None

    def __str__(self):
        if self.kind == "U":
            return U_NAMES.get(self.function, f"U {self.function:#04x}")
        if self.kind == "S":
            return f"S N(R)={self.nr}"
        return f"I N(S)={self.ns} N(R)={self.nr} {self.asdu}"


def parse_apdu(frame):
    """One whole frame (start octet and length included) to an Apdu;
    ProtocolViolation when the APCI is not one the standard defines."""
    if len(frame) < 6 or frame[0] != START or frame[1] != len(frame) - 2 or not 4 <= frame[1] <= MAX_APDU:
        raise ProtocolViolation(f"bad APCI {frame[:6].hex(' ')}")
    c1, c2, c3, c4 = frame[2:6]
    if c1 & 0x01 == 0:
        if c3 & 0x01:
            raise ProtocolViolation(f"I-frame with bit 0 of control field 3 set: {frame[:6].hex(' ')}")
        return Apdu("I", bytes(frame), ns=(c1 >> 1) | (c2 << 7), nr=(c3 >> 1) | (c4 << 7),
                    asdu=decode_asdu(frame[6:]))
    if len(frame) != 6:
        raise ProtocolViolation(f"S or U frame of length {frame[1]}")
    if c1 & 0x03 == 0x01:
        if c1 != 0x01 or c2 != 0 or c3 & 0x01:
            raise ProtocolViolation(f"bad S-frame {frame.hex(' ')}")
        return Apdu("S", bytes(frame), nr=(c3 >> 1) | (c4 << 7))
    if c1 not in U_NAMES or c2 or c3 or c4:
        raise ProtocolViolation(f"bad U-frame {frame.hex(' ')}")
    return Apdu("U", bytes(frame), function=c1)


def seq_diff(a, b):
    """(a - b) mod 32768."""
    return (a - b) % SEQ_MOD


# --- The connection -----------------------------------------------------------
class Connection:
    """One TCP connection of a controlling station.

    k, w: the controlling station's own window (no more than k unacknowledged
    I-frames sent; an S-frame after w received). t1, t2, t3 in seconds, 0 to
    turn the rule off: t1 closes the connection when a sent I-frame or U act
    waits longer for its acknowledgement; t2 acknowledges received I-frames
    at the latest t2 after the first unacknowledged one; t3 sends TESTFR act
    after that long with nothing received. auto_ack=False withholds every
    acknowledgement (S-frames and the N(R) of our I-frames stay at what
    ack() last sent); answer_testfr=False leaves the peer's TESTFR act
    unanswered. strict: a frame-layer error of the peer raises.
    """

    def __init__(self, sock, k=12, w=8, t1=15.0, t2=10.0, t3=20.0, auto_ack=True, answer_testfr=True,
                 strict=True):
        self.sock = sock
        self.sock.setblocking(False)
        self.k, self.w, self.t1, self.t2, self.t3 = k, w, t1, t2, t3
        self.auto_ack = auto_ack
        self.answer_testfr = answer_testfr
        self.strict = strict
        self.vs = 0  # next N(S) to send
        self.vr = 0  # next N(S) expected
        self.ack_sent = 0  # the N(R) we last told the peer
        self.acked_by_peer = 0  # the peer's last N(R)
        self.sent_at = {}  # N(S) -> send time, for t1
        self.first_unacked_rx = None  # receive time of the oldest I-frame we have not acknowledged
        self.u_pending = {}  # U act function -> send time, for t1
        self.last_rx = time.monotonic()
        self.buffer = bytearray()
        self.inbox = []  # received ASDUs not yet taken
        self.frames = []  # every received Apdu, in order
        self.u_received = []  # (time, function) of received U-frames
        self.log = []  # (unix time, "tx"/"rx", octets)
        self.closed = False
        self.closed_at = None
        self.close_reason = None
        self.errors = []
        self.local = sock.getsockname()
        self.peer = sock.getpeername()

    @classmethod
    def open(cls, host, port, source=None, timeout=5.0, **kw):
        sock = socket.create_connection((host, port), timeout=timeout,
                                        source_address=(source, 0) if source else None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return cls(sock, **kw)

    # -- sending --
    def send_raw(self, octets):
        """Octets as they are, without any bookkeeping (for malformed frames)."""
        self.log.append((time.time(), "tx", bytes(octets)))
        self.sock.setblocking(True)
        try:
            self.sock.sendall(octets)
        finally:
            self.sock.setblocking(False)

    def send_u(self, function):
        if function in U_CON_OF:
            self.u_pending[function] = time.monotonic()
        self.send_raw(u_frame(function))

    def send_s(self):
        self.send_raw(s_frame(self.vr))
        self._acked_rx()

    def ack(self):
        """An S-frame for everything received, whatever auto_ack says."""
        self.send_s()

    def _acked_rx(self):
        self.ack_sent = self.vr
        self.first_unacked_rx = None

    def send_asdu(self, a, ns=None, timeout=5.0):
        """An I-frame with the ASDU (an Asdu or raw octets). Waits while k
        frames are unacknowledged. ns forces a (wrong) N(S); the frame is then
        not counted."""
        octets = a if isinstance(a, (bytes, bytearray)) else encode_asdu(a)
        if ns is not None:
            self.send_raw(i_frame(ns, self.vr if self.auto_ack else self.ack_sent, octets))
            return
        self.pump_until(lambda: seq_diff(self.vs, self.acked_by_peer) < self.k or self.closed,
                        "the peer to open our window", timeout)
        nr = self.vr if self.auto_ack else self.ack_sent
        self.send_raw(i_frame(self.vs, nr, octets))
        if self.auto_ack:
            self._acked_rx()
        self.sent_at[self.vs] = time.monotonic()
        self.vs = (self.vs + 1) % SEQ_MOD

    # -- receiving --
    def pump(self, timeout=0.0):
        """Reads what has arrived within timeout seconds and applies the timers.
        Returns when at least one frame was handled, the timeout passed, or the
        connection closed."""
        if self.closed:
            return
        deadline = time.monotonic() + timeout
        while True:
            self._timers()
            if self.closed:
                return
            left = max(0.0, deadline - time.monotonic())
            wait = min(left, self._next_timer())
            ready, _, _ = select.select([self.sock], [], [], wait)
            got = False
            if ready:
                try:
                    chunk = self.sock.recv(65536)
                except (ConnectionResetError, BrokenPipeError) as e:
                    self._close(f"peer reset: {e}")
                    return
                except BlockingIOError:
                    chunk = None
                if chunk == b"":
                    self._close("closed by the peer")
                    return
                if chunk:
                    self.buffer += chunk
                    got = self._frames_from_buffer()
            self._timers()
            if got or self.closed or time.monotonic() >= deadline:
                return

    def _next_timer(self):
        now = time.monotonic()
        due = [1.0]
        if self.t1:
            for t in list(self.sent_at.values()) + list(self.u_pending.values()):
                due.append(t + self.t1 - now)
        if self.t2 and self.first_unacked_rx is not None and self.auto_ack:
            due.append(self.first_unacked_rx + self.t2 - now)
        if self.t3:
            due.append(self.last_rx + self.t3 - now)
        return max(0.0, min(due))

    def _timers(self):
        if self.closed:
            return
        now = time.monotonic()
        if self.t1:
            waiting = list(self.sent_at.values()) + list(self.u_pending.values())
            if waiting and now - min(waiting) >= self.t1:
                self._close("t1 expired")
                return
        if self.auto_ack and self.t2 and self.first_unacked_rx is not None and now - self.first_unacked_rx >= self.t2:
            self.send_s()
        if self.t3 and now - self.last_rx >= self.t3 and TESTFR_ACT not in self.u_pending:
            self.send_u(TESTFR_ACT)

    def _violation(self, what):
        self.errors.append(what)
        if self.strict:
            self._close(f"protocol error: {what}")
            raise ProtocolViolation(what)

    def _frames_from_buffer(self):
        handled = False
        while len(self.buffer) >= 2:
            if self.buffer[0] != START:
                self._violation(f"start octet {self.buffer[0]:#04x}")
                self.buffer.clear()
                return handled
            length = self.buffer[1]
            if len(self.buffer) < length + 2:
                break
            frame = bytes(self.buffer[:length + 2])
            del self.buffer[:length + 2]
            self.log.append((time.time(), "rx", frame))
            self.last_rx = time.monotonic()
            try:
                apdu = parse_apdu(frame)
            except (ProtocolViolation, ValueError) as e:
                self._violation(str(e))
                continue
            self._handle(apdu)
            handled = True
        return handled

    def _peer_acks(self, nr):
        if seq_diff(nr, self.acked_by_peer) > seq_diff(self.vs, self.acked_by_peer):
            self._violation(f"N(R) {nr} acknowledges frames never sent (V(S) {self.vs}, acked {self.acked_by_peer})")
            return
        while self.acked_by_peer != nr:
            self.sent_at.pop(self.acked_by_peer, None)
            self.acked_by_peer = (self.acked_by_peer + 1) % SEQ_MOD

    def _handle(self, apdu):
        self.frames.append(apdu)
        if apdu.kind == "U":
            self.u_received.append((time.monotonic(), apdu.function))
            f = apdu.function
            if f == TESTFR_ACT and self.answer_testfr:
                self.send_raw(u_frame(TESTFR_CON))
            for act, con in U_CON_OF.items():
                if f == con:
                    self.u_pending.pop(act, None)
            return
        self._peer_acks(apdu.nr)
        if apdu.kind == "S":
            return
        if apdu.ns != self.vr:
            self._violation(f"N(S) {apdu.ns}, expected {self.vr}")
        self.vr = (apdu.ns + 1) % SEQ_MOD
        if self.first_unacked_rx is None:
            self.first_unacked_rx = time.monotonic()
        self.inbox.append(apdu.asdu)
        if self.auto_ack and seq_diff(self.vr, self.ack_sent) >= self.w:
            self.send_s()

    def _close(self, reason):
        if not self.closed:
            self.closed = True
            self.closed_at = time.monotonic()
            self.close_reason = reason
            try:
                self.sock.close()
            except OSError:
                pass

    def close(self):
        self._close("closed by us")

    # -- waiting --
    def pump_until(self, predicate, what, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
            if self.closed:
                raise AssertionError(f"connection closed ({self.close_reason}) while waiting for {what}")
            self.pump(min(left, 0.5))

    def wait_closed(self, timeout=5.0):
        """Pumps until the peer closes; the time it took."""
        start = time.monotonic()
        deadline = start + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the peer kept the connection open for {timeout:g} s")
            self.pump(min(left, 0.5))
        return self.closed_at - start

    def expect_u(self, function, timeout=5.0, since=0):
        """Waits for the U-frame `function` among the received ones from index `since`."""
        def seen():
            return any(f == function for _, f in self.u_received[since:])
        return self.pump_until(seen, U_NAMES[function], timeout)

    def u_act(self, function, timeout=5.0):
        """Sends a U act and waits for its con."""
        mark = len(self.u_received)
        self.send_u(function)
        self.expect_u(U_CON_OF[function], timeout, since=mark)

    def startdt(self, timeout=5.0):
        self.u_act(STARTDT_ACT, timeout)

    def stopdt(self, timeout=5.0):
        """STOPDT act, then our acknowledgement of what the peer sent (it
        confirms only once its I-frames are acknowledged), then the con."""
        mark = len(self.u_received)
        self.send_u(STOPDT_ACT)

        def confirmed():
            if self.vr != self.ack_sent and self.auto_ack:
                self.send_s()
            return any(f == STOPDT_CON for _, f in self.u_received[mark:])
        self.pump_until(confirmed, "STOPDT con", timeout)

    def testfr(self, timeout=5.0):
        self.u_act(TESTFR_ACT, timeout)

    def take(self, predicate=lambda a: True, timeout=5.0, what="an ASDU"):
        """The first received ASDU that predicate accepts, removed from the inbox."""
        found = []

        def look():
            for i, a in enumerate(self.inbox):
                if predicate(a):
                    found.append(self.inbox.pop(i))
                    return True
            return False
        self.pump_until(look, what, timeout)
        return found[0]

    def drain(self, quiet=0.2):
        """Everything received until nothing has come for `quiet` seconds."""
        while not self.closed:
            before = len(self.frames)
            self.pump(quiet)
            if len(self.frames) == before:
                break
        out, self.inbox = self.inbox, []
        return out

    # -- application helpers --
    def interrogate(self, ca, qoi=20, timeout=10.0):
        """Station (QOI 20) or group (21..36) interrogation: (ACT_CON, [data
        ASDUs], ACT_TERM). Other ASDUs that come meanwhile stay in the inbox."""
        cot = qoi  # the answers' cause equals the qualifier
        self.send_asdu(asdu(C_IC_NA_1, COT_ACT, ca, 0, qoi))
        con = self.take(lambda a: a.type_id == C_IC_NA_1 and a.cot in (COT_ACT_CON, COT_UNKNOWN_CA, COT_UNKNOWN_COT,
                                                                       COT_UNKNOWN_IOA, COT_UNKNOWN_TYPE),
                        timeout, "the interrogation's ACT_CON")
        if con.negative:
            return con, [], None
        data = []
        deadline = time.monotonic() + timeout
        while True:
            a = self.take(lambda x: x.cot == cot or (x.type_id == C_IC_NA_1 and x.cot == COT_ACT_TERM),
                          max(0.01, deadline - time.monotonic()), "the interrogation's ACT_TERM")
            if a.type_id == C_IC_NA_1:
                return con, data, a
            data.append(a)

    def command(self, type_id, ca, ioa, value, select=False, qualifier=0, tag=None, cot=COT_ACT,
                timeout=5.0, term=True):
        """A command (single command or set point, with a CP56Time2a when the
        type has one: `tag`, default now). Returns (ACT_CON or refusal, ACT_TERM
        or None). The ACT_TERM is waited for only after a positive ACT_CON of an
        execute, when term is set."""
        _, tagged = ELEMENT[type_id]
        if tagged and tag is None:
            tag = CP56Time2a.from_unix(time.time())
        self.send_asdu(asdu(type_id, cot, ca, ioa, value, qualifier=qualifier, select=select,
                            time=tag if tagged else None))

        def answer(a):
            return a.type_id == type_id and a.objects and a.obj.ioa == ioa and a.cot != COT_ACT_TERM
        con = self.take(answer, timeout, f"the answer to type {type_id} IOA {ioa}")
        end = None
        if term and not select and not con.negative and con.cot == COT_ACT_CON:
            end = self.take(lambda a: a.type_id == type_id and a.cot == COT_ACT_TERM and a.obj.ioa == ioa,
                            timeout, f"ACT_TERM of type {type_id} IOA {ioa}")
        return con, end

    def select_execute(self, type_id, ca, ioa, value, qualifier=0, timeout=5.0):
        """Select, then execute: (select's ACT_CON, execute's ACT_CON, ACT_TERM)."""
        sel, _ = self.command(type_id, ca, ioa, value, select=True, qualifier=qualifier, timeout=timeout)
        if sel.negative:
            return sel, None, None
        con, end = self.command(type_id, ca, ioa, value, select=False, qualifier=qualifier, timeout=timeout)
        return sel, con, end

    def clock_sync(self, ca, t=None, timeout=5.0):
        """C_CS_NA_1 with the time t (default now); the ACT_CON."""
        tag = t if isinstance(t, CP56Time2a) else CP56Time2a.from_unix(time.time() if t is None else t)
        self.send_asdu(Asdu(C_CS_NA_1, COT_ACT, ca, [InfoObject(0, time=tag)]))
        return self.take(lambda a: a.type_id == C_CS_NA_1, timeout, "the clock synchronisation's ACT_CON")

    def events(self, count=None, until=None, timeout=5.0, cot=COT_SPONTANEOUS):
        """Spontaneous ASDUs (COT 3) taken from the inbox: `count` of them, or
        until `until(list)` holds, or whatever comes within timeout when
        neither is given (a bound, not an error)."""
        got = []
        deadline = time.monotonic() + timeout

        def move():
            keep = []
            for a in self.inbox:
                (got if a.cot == cot else keep).append(a)
            self.inbox = keep

        while True:
            move()
            if count is not None and len(got) >= count:
                return got
            if until is not None and until(got):
                return got
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                if count is None and until is None:
                    return got
                raise AssertionError(f"{len(got)} spontaneous ASDUs within {timeout:g} s, wanted "
                                     f"{count if count is not None else 'more'}")
            self.pump(min(left, 0.2))


# --- A capture of the exchanged frames ----------------------------------------
def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def write_pcap(path, connections):
    """A pcap (Ethernet, IPv4, TCP) of the connections' logs: a handshake,
    then one TCP segment per APDU in the order they were sent and received,
    with sequence and acknowledgement numbers that run on."""
    records = []
    for conn in connections:
        client = (conn.local[0], conn.local[1])
        server = (conn.peer[0], conn.peer[1])
        seq = {"tx": 1000, "rx": 5000}
        first = conn.log[0][0] if conn.log else time.time()

        def segment(t, direction, payload, flags):
            src, dst = (client, server) if direction == "tx" else (server, client)
            other = "rx" if direction == "tx" else "tx"
            tcp = struct.pack("!HHIIBBHHH", src[1], dst[1], seq[direction], seq[other], 5 << 4, flags, 65535, 0, 0)
            ip_src, ip_dst = socket.inet_aton(src[0]), socket.inet_aton(dst[0])
            pseudo = ip_src + ip_dst + struct.pack("!BBH", 0, 6, len(tcp) + len(payload))
            csum = _checksum(pseudo + tcp + payload)
            tcp = tcp[:16] + struct.pack("!H", csum) + tcp[18:]
            total = 20 + len(tcp) + len(payload)
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0x4000, 64, 6, 0, ip_src, ip_dst)
            ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
            eth = b"\x00" * 12 + b"\x08\x00"
            records.append((t, eth + ip + tcp + payload))
            seq[direction] = (seq[direction] + len(payload) + (1 if flags & 0x02 else 0)) & 0xFFFFFFFF

        seq_syn = dict(seq)
        seq["rx"] = 0
        segment(first - 0.003, "tx", b"", 0x02)  # SYN
        seq["rx"] = seq_syn["rx"]
        segment(first - 0.002, "rx", b"", 0x12)  # SYN ACK
        segment(first - 0.001, "tx", b"", 0x10)  # ACK
        for t, direction, octets in conn.log:
            segment(t, direction, octets, 0x18)  # PSH ACK
    records.sort(key=lambda r: r[0])
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for t, frame in records:
            sec = int(t)
            f.write(struct.pack("<IIII", sec, int((t - sec) * 1e6), len(frame), len(frame)))
            f.write(frame)
