/*
 * Speaks GDB's remote serial protocol as bytes in and bytes out, with no socket of its own.
 * receive passes bytes through PacketReader, handle dispatches a complete packet on its first
 * letter, and replies go back framed by frame_packet. running_ is the state the parts share:
 * resume sets it, stop_reply clears it, and run_ended and fault_stop stay silent without it. A
 * continue gets no answer at once; its reply comes later from run_ended, fault_stop or an
 * interrupt. Breakpoints and watches are kept here and mirrored into the machine, so both sides
 * must change together.
 */
#include "debug/gdb_stub.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::debug {

namespace {

// 16 core registers, xpsr, two stack pointers and four special registers: 16 + 1 + 2 + 4 = 23. The
// numbering must agree with target_xml, read_register and write_register.
constexpr unsigned kRegisterCount = 23;  // r0-r15, xpsr, msp, psp, primask, basepri, faultmask, control
constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char kHex[] = "0123456789abcdef";

void put_hex8(std::string& s, std::uint8_t b) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
}

// Lowest byte first, as the target stores it: 0x08000123 becomes 23010008.
void put_le32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) put_hex8(s, std::uint8_t(v >> (8 * i)));
}

std::string hex_of(std::string_view text) {
    std::string s;
    for (char c : text) put_hex8(s, std::uint8_t(c));
    return s;
}

// A hexadecimal number filling all of `t`; false for anything else (empty, too long, junk).
bool parse_hex(std::string_view t, std::uint32_t& v) {
    // More than eight digits would shift bits out of the 32-bit value. For 1f the loop gives 1,
    // then 1 << 4 | 15 = 31.
    if (t.empty() || t.size() > 8) return false;
    v = 0;
    for (char c : t) {
        const int d = hex_digit(c);
        if (d < 0) return false;
        v = (v << 4) | std::uint32_t(d);
    }
    return true;
}

bool parse_hex_bytes(std::string_view t, std::vector<std::uint8_t>& out) {
    // An empty text succeeds with no bytes, so callers that need a certain length check it
    // themselves. On a bad digit out may hold the bytes before it.
    if (t.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < t.size(); i += 2) {
        const int a = hex_digit(t[i]), b = hex_digit(t[i + 1]);
        if (a < 0 || b < 0) return false;
        out.push_back(std::uint8_t(a * 16 + b));
    }
    return true;
}

// "addr,len" with the rest after `stop` (if any) in `rest`.
bool parse_addr_len(std::string_view t, std::uint32_t& a, std::uint32_t& len, char stop, std::string_view* rest) {
    // For 20000000,4:01020304 with stop ':' the comma is at 8 and the colon at 10, so a is
    // 0x20000000, len is 4 and rest is 01020304. A required stop that is absent fails the parse;
    // with stop 0 the length must run to the end.
    const std::size_t comma = t.find(',');
    if (comma == std::string_view::npos) return false;
    std::size_t end = stop ? t.find(stop, comma + 1) : std::string_view::npos;
    if (stop && end == std::string_view::npos) return false;
    if (!parse_hex(t.substr(0, comma), a)) return false;
    if (!parse_hex(t.substr(comma + 1, end == std::string_view::npos ? end : end - comma - 1), len)) return false;
    if (rest) *rest = end == std::string_view::npos ? std::string_view{} : t.substr(end + 1);
    return true;
}

std::string error(int code) {
    char b[4];
    std::snprintf(b, sizeof b, "E%02x", code & 0xFF);
    return b;
}

}  // namespace

// ---------------- framing ----------------

void PacketReader::feed(const char* p, std::size_t n, std::vector<Item>& out) {
    // state_, body_ and sum_ live across calls, so a packet may arrive split over several reads,
    // and one read may hold several packets.
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        switch (state_) {
        case Idle:
            if (c == '$') {
                state_ = Body;
                body_.clear();
                overflow_ = false;
                sum_ = 0;
            } else if (c == '\x03') {
                // The byte 0x03 is an interrupt between packets only; inside a body it is data, as
                // binary writes need.
                out.push_back({Item::Interrupt, {}});
            }  // acknowledgements and line noise between packets are dropped
            break;
        case Body:
            if (c == '#') {
                state_ = Sum1;
                break;
            }
            if (c == '$') {  // a new start inside a packet: the old one is lost
                body_.clear();
                overflow_ = false;
                sum_ = 0;
                break;
            }
            // The sum runs over the bytes as sent, escapes included; they are undone later by the
            // X handler.
            sum_ = (sum_ + std::uint8_t(c)) & 0xFF;
            // Bytes over the limit are dropped but still summed, so an oversized packet with a
            // good checksum is told apart from a damaged one.
            if (body_.size() < kMaxPacket) body_.push_back(c);
            else overflow_ = true;
            break;
        case Sum1: {
            const int d = hex_digit(c);
            // 0x100 marks a bad first digit, since a good one gives at most 0xF0. The second digit
            // is still consumed before the packet is rejected.
            given_ = d < 0 ? 0x100 : unsigned(d) << 4;
            state_ = Sum2;
            break;
        }
        case Sum2: {
            const int d = hex_digit(c);
            state_ = Idle;
            if (d < 0 || given_ > 0xFF || (given_ | unsigned(d)) != sum_) out.push_back({Item::BadChecksum, {}});
            else if (overflow_) out.push_back({Item::TooLong, {}});
            else out.push_back({Item::Packet, std::move(body_)});
            body_.clear();
            break;
        }
        }
    }
}

std::string frame_packet(std::string_view payload) {
    std::string s = "$";
    unsigned sum = 0;
    for (char c : payload) {
        // These characters have a meaning in the framing ('*' starts run-length encoding), so they
        // go out as '}' and the character xor 0x20: '#' (0x23) becomes '}' and 0x03. Both bytes
        // count in the checksum.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            s.push_back('}');
            sum += '}';
            c = char(c ^ 0x20);
        }
        s.push_back(c);
        sum += std::uint8_t(c);
    }
    s.push_back('#');
    // The cast keeps the sum modulo 256: OK gives 0x4f + 0x4b = 0x9a, framed as $OK#9a.
    put_hex8(s, std::uint8_t(sum));
    return s;
}

// ---------------- descriptions ----------------

const char* GdbStub::target_xml() {
    // Registers without a regnum take the number after the previous one, so the order here fixes
    // the layout of the g reply. A change must be matched in kRegisterCount and in the register
    // accessors.
    return R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0" type="uint32" group="general"/>
    <reg name="r1" bitsize="32" type="uint32" group="general"/>
    <reg name="r2" bitsize="32" type="uint32" group="general"/>
    <reg name="r3" bitsize="32" type="uint32" group="general"/>
    <reg name="r4" bitsize="32" type="uint32" group="general"/>
    <reg name="r5" bitsize="32" type="uint32" group="general"/>
    <reg name="r6" bitsize="32" type="uint32" group="general"/>
    <reg name="r7" bitsize="32" type="uint32" group="general"/>
    <reg name="r8" bitsize="32" type="uint32" group="general"/>
    <reg name="r9" bitsize="32" type="uint32" group="general"/>
    <reg name="r10" bitsize="32" type="uint32" group="general"/>
    <reg name="r11" bitsize="32" type="uint32" group="general"/>
    <reg name="r12" bitsize="32" type="uint32" group="general"/>
    <reg name="sp" bitsize="32" type="data_ptr" group="general"/>
    <reg name="lr" bitsize="32" type="uint32" group="general"/>
    <reg name="pc" bitsize="32" type="code_ptr" group="general"/>
    <reg name="xpsr" bitsize="32" regnum="16" type="uint32" group="general"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" regnum="17" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" regnum="18" type="data_ptr" group="system"/>
    <reg name="primask" bitsize="32" regnum="19" type="uint32" group="system"/>
    <reg name="basepri" bitsize="32" regnum="20" type="uint32" group="system"/>
    <reg name="faultmask" bitsize="32" regnum="21" type="uint32" group="system"/>
    <reg name="control" bitsize="32" regnum="22" type="uint32" group="system"/>
  </feature>
</target>
)";
}

// Flash (and its boot alias at 0) as read-only, so that gdb sets hardware breakpoints there.
const char* GdbStub::memory_map_xml() {
    // The windows at 0x22000000 and 0x42000000 are bit-band aliases with one word per bit, 32
    // times the size of their region: 0x10000 * 32 = 0x200000.
    return R"(<?xml version="1.0"?>
<!DOCTYPE memory-map PUBLIC "+//IDN gnu.org//DTD GDB Memory Map V1.0//EN" "http://sourceware.org/gdb/gdb-memory-map.dtd">
<memory-map>
  <memory type="rom" start="0x00000000" length="0x40000"/>
  <memory type="rom" start="0x08000000" length="0x40000"/>
  <memory type="ram" start="0x20000000" length="0x10000"/>
  <memory type="ram" start="0x22000000" length="0x200000"/>
  <memory type="ram" start="0x40000000" length="0x100000"/>
  <memory type="ram" start="0x42000000" length="0x2000000"/>
  <memory type="ram" start="0xe0000000" length="0x100000"/>
</memory-map>
)";
}

// ---------------- the session ----------------

GdbStub::GdbStub(Machine& m) : m_(m) {}

std::string GdbStub::reply(std::string_view payload) { return frame_packet(payload); }

// A new session starts with the core stopped, acknowledgements on and no half-read packet.
// last_signal_ makes the first ? query answer with a trap stop.
void GdbStub::attach() {
    running_ = false;
    no_ack_ = false;
    reader_ = PacketReader{};
    last_signal_ = kSigTrap;
    last_stop_extra_.clear();
}

void GdbStub::forget_points() {
    // The machine's breakpoints are removed one by one from the list, so this must come before the
    // list is cleared.
    for (const auto& b : breakpoints_) m_.set_breakpoint(b.first, false);
    breakpoints_.clear();
    watches_.clear();
    update_watches();
}

void GdbStub::connection_lost() {
    // The debugger's breakpoints go with it; a new one sets its own.
    forget_points();
    running_ = false;
    no_ack_ = false;
    reader_ = PacketReader{};
}

std::string GdbStub::receive(const char* p, std::size_t n) {
    std::vector<PacketReader::Item> items;
    reader_.feed(p, n, items);
    std::string out;
    for (auto& it : items) {
        switch (it.kind) {
        case PacketReader::Item::Interrupt:
            if (running_) out += interrupt();
            break;
        case PacketReader::Item::BadChecksum:
            // '-' asks the debugger to send the packet again; without acknowledgements nothing is
            // answered.
            if (!no_ack_) out += '-';
            break;
        case PacketReader::Item::TooLong:
            if (!no_ack_) out += '+';
            out += reply(error(0x16));
            break;
        case PacketReader::Item::Packet: {
            // The acknowledgement comes before handle, so QStartNoAckMode itself is still
            // acknowledged before it switches them off.
            if (!no_ack_) out += '+';
            out += handle(it.data);
            break;
        }
        }
        if (killed_) break;
    }
    return out;
}

std::string GdbStub::stop_reply(int signal, const std::string& extra) {
    // The stop is remembered so that ? can repeat it. Signal 5 with hwbreak:; gives
    // T05hwbreak:;thread:1; as payload.
    last_signal_ = signal;
    last_stop_extra_ = extra;
    running_ = false;
    char b[8];
    std::snprintf(b, sizeof b, "T%02x", signal);
    return reply(std::string(b) + extra + "thread:1;");
}

std::string GdbStub::interrupt() { return stop_reply(kSigInt); }

std::string GdbStub::fault_stop() {
    if (!running_) return "";
    return stop_reply(kSigSegv);
}

std::string GdbStub::run_ended(Stop s) {
    // With no resume outstanding there is no request to answer; an empty result tells the caller
    // that the stop is not the debugger's.
    if (!running_) return "";
    switch (s) {
    case Stop::Hook: {
        const Addr pc = m_.cpu().r(15);
        // A hook can stop the run at an address without a breakpoint; that stop is left to the
        // owner.
        if (!m_.breakpoint_at(pc)) return "";
        bool hw = false;
        for (const auto& [a, h] : breakpoints_)
            if (a == pc) hw = h;
        return stop_reply(kSigTrap, hw ? "hwbreak:;" : "swbreak:;");
    }
    case Stop::Watch: {
        const Cpu::WatchHit h = m_.cpu().take_watch_hit();
        // index counts the ranges in the order update_watches passed them, which is the order of
        // watches_. An index outside the list is reported as a plain trap.
        if (h.index >= watches_.size()) return stop_reply(kSigTrap);
        const Watch& w = watches_[h.index];
        const char* kind = w.type == 2 ? "watch" : w.type == 3 ? "rwatch" : "awatch";
        char b[40];
        // An access may begin below the watched range: a word at 0x20000000 that touches a watch
        // at 0x20000002 is reported as 0x20000002, so that the address lies in the debugger's own
        // watch.
        std::snprintf(b, sizeof b, "%s:%08x;", kind, std::max<Addr>(h.addr, w.addr));
        return stop_reply(kSigTrap, b);
    }
    case Stop::Breakpoint: return stop_reply(kSigTrap);
    case Stop::Lockup: return stop_reply(kSigSegv);
    case Stop::Exit: {
        running_ = false;
        char b[8];
        std::snprintf(b, sizeof b, "W%02x", m_.exit_code() & 0xFF);
        // -1 marks a finished program, and ? then answers with an exit instead of a stop.
        last_signal_ = -1;
        return reply(b);
    }
    default: return "";
    }
}

std::string GdbStub::handle(const std::string& pkt) {
    if (pkt.empty()) return reply("");
    // While the core runs, only an interrupt is expected; anything else is answered with
    // an error (gdb does not send packets then, but a confused client must not hang us).
    if (running_ && pkt[0] != 'v' && pkt[0] != 'q') return reply(error(0x10));
    const char c = pkt[0];
    const std::string_view args = std::string_view(pkt).substr(1);
    switch (c) {
    case '?':
        if (last_signal_ < 0) return reply("W00");
        return stop_reply(last_signal_, last_stop_extra_);
    case 'g': return reply(read_registers());
    case 'G': {
        std::vector<std::uint8_t> b;
        // r0 to r15 and xpsr, 17 * 4 = 68 bytes, are required; the system registers are written as
        // far as the packet holds them.
        if (!parse_hex_bytes(args, b) || b.size() < 17 * 4) return reply(error(0x16));
        for (unsigned n = 0; n < kRegisterCount && 4 * n + 4 <= b.size(); ++n) {
            std::uint32_t v;
            std::memcpy(&v, &b[4 * n], 4);
            write_register(n, v);
        }
        return reply("OK");
    }
    case 'p': {
        std::uint32_t n, v;
        if (!parse_hex(args, n)) return reply(error(0x16));
        if (!read_register(n, v)) return reply(error(0x16));
        std::string s;
        put_le32(s, v);
        return reply(s);
    }
    case 'P': {
        const std::size_t eq = args.find('=');
        std::uint32_t n;
        std::vector<std::uint8_t> b;
        // On a little-endian host Pf=23010008 names register 15 and sets it to 0x08000123.
        if (eq == std::string_view::npos || !parse_hex(args.substr(0, eq), n) ||
            !parse_hex_bytes(args.substr(eq + 1), b) || b.size() != 4)
            return reply(error(0x16));
        std::uint32_t v;
        std::memcpy(&v, b.data(), 4);
        return reply(write_register(n, v) ? "OK" : error(0x16));
    }
    case 'm': {
        std::uint32_t a, len;
        if (!parse_addr_len(args, a, len, 0, nullptr)) return reply(error(0x16));
        return reply(read_memory(a, len));
    }
    case 'M': {
        std::uint32_t a, len;
        std::string_view data;
        std::vector<std::uint8_t> b;
        if (!parse_addr_len(args, a, len, ':', &data) || !parse_hex_bytes(data, b) || b.size() != len)
            return reply(error(0x16));
        return reply(write_memory(a, b) ? "OK" : error(0x0e));
    }
    case 'X': {
        std::uint32_t a, len;
        std::string_view data;
        if (!parse_addr_len(args, a, len, ':', &data)) return reply(error(0x16));
        std::vector<std::uint8_t> b;
        // Binary data escapes special bytes as '}' and the byte xor 0x20, so the length is
        // compared after unescaping. A zero-length write passes and answers OK, which lets gdb
        // probe for this packet.
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] == '}') {
                if (++i >= data.size()) return reply(error(0x16));
                b.push_back(std::uint8_t(data[i] ^ 0x20));
            } else {
                b.push_back(std::uint8_t(data[i]));
            }
        }
        if (b.size() != len) return reply(error(0x16));
        return reply(write_memory(a, b) ? "OK" : error(0x0e));
    }
    case 'c':
    case 's': {
        if (!args.empty()) {
            std::uint32_t a;
            if (!parse_hex(args, a)) return reply(error(0x16));
            m_.cpu().set_r(15, a);
        }
        return resume(c == 's');
    }
    case 'C':
    case 'S': {  // the signal is dropped: there is nothing to deliver it to
        const std::size_t semi = args.find(';');
        std::uint32_t sig;
        if (!parse_hex(args.substr(0, semi), sig)) return reply(error(0x16));
        if (semi != std::string_view::npos) {
            std::uint32_t a;
            if (!parse_hex(args.substr(semi + 1), a)) return reply(error(0x16));
            m_.cpu().set_r(15, a);
        }
        return resume(c == 'S');
    }
    case 'Z':
    case 'z': return point(c == 'Z', std::string(args));
    case 'D':
        // Points go first so that the freed core does not stop on them. detached_ tells the server
        // to close the connection once the OK is sent.
        forget_points();
        running_ = true;
        detached_ = true;
        return reply("OK");
    case 'k': killed_ = true; return "";
    case 'H': return reply("OK");  // one thread
    case 'T': return reply(args == "1" || args == "01" ? "OK" : error(0x16));
    case 'q':
    case 'Q': return query(pkt);
    case 'v':
        if (pkt.rfind("vCont?", 0) == 0) return reply("vCont;c;C;s;S;t");
        if (pkt.rfind("vCont;", 0) == 0) return vcont(pkt.substr(6));
        if (pkt.rfind("vKill", 0) == 0) {
            killed_ = true;
            return reply("OK");
        }
        return reply("");  // vMustReplyEmpty, vFile, vRun: not here
    default: return reply("");
    }
}

std::string GdbStub::read_registers() {
    std::string s;
    for (unsigned n = 0; n < kRegisterCount; ++n) {
        std::uint32_t v = 0;
        read_register(n, v);
        put_le32(s, v);
    }
    return s;
}

bool GdbStub::read_register(unsigned n, std::uint32_t& v) const {
    const Cpu& c = m_.cpu();
    if (n < 16) v = c.r(int(n));
    else if (n == 16) v = c.xpsr();
    else if (n == 17) v = c.msp();
    else if (n == 18) v = c.psp();
    else if (n == 19) v = c.primask();
    else if (n == 20) v = c.basepri();
    else if (n == 21) v = c.faultmask();
    else if (n == 22) v = c.control();
    else return false;
    return true;
}

bool GdbStub::write_register(unsigned n, std::uint32_t v) {
    Cpu& c = m_.cpu();
    // For xpsr the low nine bits keep the current exception number: writing 0x01000000 while ipsr
    // is 3 stores 0x01000003.
    if (n < 16) c.set_r(int(n), v);
    else if (n == 16) c.set_xpsr((v & ~0x1FFu) | c.ipsr());  // the exception number is the NVIC's
    else if (n == 17) c.set_msp(v);
    else if (n == 18) c.set_psp(v);
    else if (n == 19) c.set_primask(v);
    else if (n == 20) c.set_basepri(v);
    else if (n == 21) c.set_faultmask(v);
    else if (n == 22) c.set_control(v);
    else return false;
    return true;
}

std::string GdbStub::read_memory(Addr a, std::size_t len) {
    // A byte takes two hex digits, so half the packet less a margin is the limit. A longer request
    // is answered short, which the protocol allows.
    len = std::min<std::size_t>(len, (PacketReader::kMaxPacket - 8) / 2);
    std::string s;
    std::size_t done = 0;
    while (done < len) {
        const Addr at = a + Addr(done);
        if (at < a) break;  // past the top of the address space
        // Registers are read at their width where the request allows it.
        unsigned size = 1;
        // Alignment and the remaining length choose the width: 7 bytes from 0x40000001 are read as
        // 1, 2 and 4 bytes.
        if ((at & 3) == 0 && len - done >= 4) size = 4;
        else if ((at & 1) == 0 && len - done >= 2) size = 2;
        std::uint32_t v;
        if (!m_.peek(at, size, v)) {
            // If the wide read fails, a single byte is tried, so data up to the edge of readable
            // memory is still returned.
            if (size > 1 && m_.peek(at, 1, v)) size = 1;
            else break;
        }
        for (unsigned i = 0; i < size; ++i) put_hex8(s, std::uint8_t(v >> (8 * i)));
        done += size;
    }
    // Bytes read before a failure are returned as a short reply; only a request that got nothing
    // is an error.
    if (done == 0 && len > 0) return error(0x0e);
    return s;
}

bool GdbStub::write_memory(Addr a, const std::vector<std::uint8_t>& b) {
    if (b.empty()) return true;
    // When memory_at accepts the range it is loaded in one call; otherwise the loop below splits
    // it into aligned writes.
    if (m_.bus().memory_at(a, Addr(b.size()))) return m_.load_bytes(a, b.data(), b.size());
    // Registers: at their width where the write allows it, with the write's effects.
    std::size_t done = 0;
    while (done < b.size()) {
        const Addr at = a + Addr(done);
        unsigned size = 1;
        if ((at & 3) == 0 && b.size() - done >= 4) size = 4;
        else if ((at & 1) == 0 && b.size() - done >= 2) size = 2;
        std::uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) v |= std::uint32_t(b[done + i]) << (8 * i);
        if (!m_.write(at, size, v)) return false;
        done += size;
    }
    return true;
}

std::string GdbStub::point(bool insert, const std::string& args) {
    // type,addr,kind[;cond...]
    const std::string_view t(args);
    // The packet Z1,8000124,2 arrives here as 1,8000124,2: one type digit, a comma, then address
    // and kind.
    if (t.size() < 2 || t[1] != ',') return reply(error(0x16));
    const int type = hex_digit(t[0]);
    std::uint32_t a, len;
    const std::string_view rest = t.substr(2);
    const std::size_t semi = rest.find(';');
    if (!parse_addr_len(rest.substr(0, semi), a, len, 0, nullptr)) return reply(error(0x16));
    if (type == 0 || type == 1) {
        // Bit 0 is the Thumb bit, not part of the address; clearing it lets insert, remove and the
        // PC comparison in run_ended meet on one value.
        a &= ~1u;
        auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(), [a](const auto& b) { return b.first == a; });
        if (insert) {
            if (it == breakpoints_.end()) breakpoints_.push_back({a, type == 1});
            m_.set_breakpoint(a, true);
        } else if (it != breakpoints_.end()) {
            breakpoints_.erase(it);
            m_.set_breakpoint(a, false);
        }
        return reply("OK");
    }
    if (type >= 2 && type <= 4) {
        if (len == 0 || len > 0x10000) return reply(error(0x16));
        // Address, length and type must all agree, so a read and a write watch on one address stay
        // separate and are removed separately.
        auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
            return w.addr == a && w.len == len && w.type == type;
        });
        if (insert && it == watches_.end()) watches_.push_back({a, len, std::uint8_t(type)});
        if (!insert && it != watches_.end()) watches_.erase(it);
        update_watches();
        return reply("OK");
    }
    return reply("");  // not a kind we know
}

void GdbStub::update_watches() {
    // The whole list is rebuilt on each change, in the order of watches_, because a hit comes back
    // as an index into it.
    std::vector<Cpu::WatchRange> r;
    for (const Watch& w : watches_) {
        const std::uint8_t kinds = w.type == 2 ? Cpu::kWatchWrite : w.type == 3 ? Cpu::kWatchRead
                                                                              : Cpu::kWatchWrite | Cpu::kWatchRead;
        // An end that wraps is clamped: 0xfffffff0 + 0x20 gives 0x10, below the start, so
        // 0xffffffff is used.
        const Addr hi = w.addr + w.len < w.addr ? 0xFFFFFFFFu : w.addr + w.len;
        r.push_back({w.addr, hi, kinds});
    }
    m_.cpu().set_watches(std::move(r));
}

std::string GdbStub::resume(bool step) {
    if (!step) {
        running_ = true;
        return "";
    }
    running_ = true;  // for run_ended
    const Stop s = m_.step(!mask_interrupts_while_stepping);
    std::string r = run_ended(s);
    // A step that ends on no breakpoint, watch or fault still owes the debugger a stop.
    if (r.empty()) r = stop_reply(kSigTrap);
    return r;
}

std::string GdbStub::vcont(const std::string& args) {
    // One thread: the first action decides. t (stop) is answered at once.
    const std::string first = args.substr(0, args.find(';'));
    // For s:1;c the first action is s:1 and its name s; a three-character C05 carries a signal,
    // which is dropped.
    const std::string action = first.substr(0, first.find(':'));
    if (action == "c" || (action.size() == 3 && action[0] == 'C')) return resume(false);
    if (action == "s" || (action.size() == 3 && action[0] == 'S')) return resume(true);
    if (action == "t") return stop_reply(0);
    return reply(error(0x16));
}

std::string GdbStub::query(const std::string& pkt) {
    auto starts = [&](const char* p) { return pkt.rfind(p, 0) == 0; };
    if (starts("qSupported"))
        return reply("PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;"
                     "swbreak+;hwbreak+;vContSupported+");
    if (pkt == "QStartNoAckMode") {
        std::string r = reply("OK");
        no_ack_ = true;
        return r;
    }
    if (starts("qXfer:")) {
        // qXfer:object:read:annex:offset,length
        std::vector<std::string> parts;
        // 6 is the length of qXfer:. From qXfer:features:read:target.xml:0,100 the loop takes
        // features, read and target.xml and leaves 0,100 as the range.
        std::size_t from = 6;
        for (int i = 0; i < 3; ++i) {
            const std::size_t c = pkt.find(':', from);
            if (c == std::string::npos) return reply(error(0x16));
            parts.push_back(pkt.substr(from, c - from));
            from = c + 1;
        }
        if (parts[1] != "read") return reply("");
        return transfer(parts[0], parts[2], pkt.substr(from));
    }
    // 1 says that the target existed before gdb attached, so quitting gdb detaches instead of
    // killing it.
    if (pkt == "qAttached" || starts("qAttached:")) return reply("1");
    if (pkt == "qC") return reply("QC1");
    if (pkt == "qfThreadInfo") return reply("m1");
    if (pkt == "qsThreadInfo") return reply("l");
    if (starts("qSymbol")) return reply("OK");
    if (starts("qRcmd,")) {
        std::vector<std::uint8_t> b;
        if (!parse_hex_bytes(std::string_view(pkt).substr(6), b)) return reply(error(0x16));
        return monitor_command(std::string(b.begin(), b.end()));
    }
    return reply("");
}

std::string GdbStub::transfer(const std::string& object, const std::string& annex, const std::string& range) {
    const char* text = nullptr;
    if (object == "features" && annex == "target.xml") text = target_xml();
    else if (object == "memory-map" && annex.empty()) text = memory_map_xml();
    // A known object with a wrong annex is an error; an unknown object gets the empty reply that
    // means unsupported.
    if (!text) return reply(object == "features" || object == "memory-map" ? error(0x00) : "");
    std::uint32_t off, len;
    if (!parse_addr_len(range, off, len, 0, nullptr)) return reply(error(0x16));
    const std::size_t size = std::strlen(text);
    if (off >= size) return reply("l");
    len = std::min<std::uint32_t>(len, PacketReader::kMaxPacket - 8);
    const std::string chunk(text + off, std::min<std::size_t>(len, size - off));
    // l marks the last part and m says more follows: with 2500 bytes of text, offset 2000 and
    // length 1000, the chunk has 500 bytes and ends the text, so l.
    return reply((off + chunk.size() >= size ? "l" : "m") + chunk);
}

std::string GdbStub::monitor_command(const std::string& cmd_in) {
    std::string cmd = cmd_in;
    while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\n')) cmd.pop_back();
    while (!cmd.empty() && cmd.front() == ' ') cmd.erase(cmd.begin());
    std::string text;
    if (cmd == "help" || cmd.empty()) {
        text =
            "monitor commands:\n"
            "  reset            system reset of the chip (the board and its devices are kept)\n"
            "  time             simulated time and core cycles since reset\n"
            "  maskisr on|off   hold interrupts off while single-stepping (now: " +
            std::string(mask_interrupts_while_stepping ? "on" : "off") + ")\n";
        if (monitor) {
            if (auto extra = monitor("help")) text += *extra;
        }
    } else if (cmd == "reset") {
        m_.system_reset();
        text = "system reset: the core is at the reset vector\n";
    } else if (cmd == "time") {
        char b[128];
        const double t = (time ? time() : m_.time()).seconds();
        std::snprintf(b, sizeof b, "time %.9f s, cycle %llu, %llu instructions (core clock %u Hz)\n", t,
                      (unsigned long long)m_.now(), (unsigned long long)m_.cpu().instructions(), m_.sysclk_hz());
        text = b;
    } else if (cmd == "maskisr" || cmd.rfind("maskisr ", 0) == 0) {
        const std::string v = cmd.size() > 8 ? cmd.substr(8) : "";
        if (v == "on") mask_interrupts_while_stepping = true;
        else if (v == "off") mask_interrupts_while_stepping = false;
        else if (!v.empty()) return reply(hex_of("maskisr takes on or off\n"));
        text = std::string("maskisr ") + (mask_interrupts_while_stepping ? "on" : "off") +
               ": interrupts are " + (mask_interrupts_while_stepping ? "held off" : "taken") +
               " while single-stepping\n";
    } else if (monitor) {
        // A command unknown here goes to the monitor callback; a result without a value means that
        // it does not know the command either.
        if (auto extra = monitor(cmd)) text = *extra;
        else text = "unknown monitor command '" + cmd + "' (monitor help lists them)\n";
    } else {
        text = "unknown monitor command '" + cmd + "' (monitor help lists them)\n";
    }
    if (text.empty()) return reply("OK");
    // The text goes out as console output packets, then the command's OK.
    std::string out;
    // Each packet carries at most 400 characters as 800 hex digits after the O, so a text of 1000
    // characters goes out as three packets.
    for (std::size_t i = 0; i < text.size(); i += 400) out += reply("O" + hex_of(text.substr(i, 400)));
    return out + reply("OK");
}

}  // namespace sim::debug
