/*
 * Runs the simulated microcontroller: it ties core, bus, interrupt controller, SysTick and circuit
 * together and drives them in one loop. Time is the core's cycle count, so running the core, or
 * moving its count on while it sleeps, is what makes events fall due. The run loop and the single
 * step both deliver due events first, then serve a requested reset, test for lockup, wake the core
 * and take exceptions, and only then execute. Address hooks and breakpoints share one mark per
 * address in the core. BKPT 0xAB is answered here as a semihosting call, which is also how the
 * program ends a run.
 */
#include "core/machine.hpp"

#include <algorithm>
#include <cstdio>

namespace sim {

// The members are complete when the body runs, so wire() may hand out the addresses of those
// declared after the core too, such as circuit_.
Machine::Machine() : cpu_(&bus_, &nvic_) {
    wire();
    bus_.map(Nvic::kBase, Nvic::kSize, &nvic_);
}

Machine::Machine(const Machine& o)
    : Circuit::Host(o), echo_console(o.echo_console), bus_(o.bus_), nvic_(o.nvic_), systick_(o.systick_), cpu_(o.cpu_), circuit_(o.circuit_),
      symbols_(o.symbols_), hooks_(o.hooks_),
      breakpoints_(o.breakpoints_), console_(o.console_),
      last_stop_(o.last_stop_), exit_code_(o.exit_code_), exited_(o.exited_) {
    // The copied core would otherwise go on using the bus and NVIC of the source machine.
    cpu_.rewire(&bus_, &nvic_);
    wire();
    // The copied address map still names the source's NVIC by address. Only that pointer is
    // translated; a device mapped from outside keeps its address and is then shared by both
    // machines.
    const Nvic* old_nvic = &o.nvic_;
    bus_.remap([&](Mmio* m) -> Mmio* { return m == old_nvic ? &nvic_ : m; });
}

// The core's parts and the circuit know each other by address: each machine wires its own.
void Machine::wire() {
    nvic_.core = &cpu_;
    nvic_.systick = &systick_;
    systick_.nvic = &nvic_;
    systick_.listener = &cpu_;
    bus_.watcher = &cpu_;
    bus_.circuit = &circuit_;
    bus_.link_parts();  // a copy's bus calls the copy's parts
    circuit_.sched.listener = &cpu_;
    circuit_.host = this;
}

void Machine::set_sysclk_hz(std::uint32_t hz) { circuit_.clock.set_hz(now(), hz); }

bool Machine::load_bytes(Addr a, const void* data, std::size_t len) {
    // An empty block succeeds at any address, even one outside memory, because the range is not
    // looked up.
    if (!len) return true;
    std::uint8_t* p = bus_.memory_at(a, len);
    if (!p) return false;
    std::memcpy(p, data, len);
    cpu_.code_written(a, unsigned(len));  // drops every cached decode the bytes cover
    return true;
}

void Machine::reset() {
    // The time is read before the resets because now() asks the core. Unlike system_reset(), this
    // leaves the circuit's parts alone and clears the exit state, without which run_until() would
    // return Stop::Exit at once.
    Cycles t = now();
    nvic_.reset();
    systick_.reset(t);
    cpu_.reset();
    exited_ = false;
    exit_code_ = 0;
}

// v starts at 0 and the bus result is dropped, so an access that fails without setting v reads as
// 0. A caller that must tell the two apart uses read().
std::uint32_t Machine::read32(Addr a) { std::uint32_t v = 0; bus_.read(a, 4, v); return v; }
std::uint16_t Machine::read16(Addr a) { std::uint32_t v = 0; bus_.read(a, 2, v); return std::uint16_t(v); }
std::uint8_t Machine::read8(Addr a) { std::uint32_t v = 0; bus_.read(a, 1, v); return std::uint8_t(v); }

bool Machine::write(Addr a, unsigned size, std::uint32_t v) {
    // Debug writes may also patch flash (as a debugger does).
    if (std::uint8_t* p = bus_.memory_at(a, size)) {
        // Takes the first `size` bytes of v in host order: on a little-endian host, 0x1234 with
        // size 1 stores 0x34. The core is told afterwards, since it may hold decoded instructions
        // for these bytes.
        std::memcpy(p, &v, size);
        cpu_.code_written(a, size);
        return true;
    }
    // What is not plain memory goes through the bus, so a register write has its usual side
    // effects.
    return bus_.write(a, size, v);
}
void Machine::write32(Addr a, std::uint32_t v) { write(a, 4, v); }
void Machine::write16(Addr a, std::uint16_t v) { write(a, 2, v); }
void Machine::write8(Addr a, std::uint8_t v) { write(a, 1, v); }

std::string Machine::read_string(Addr a, std::size_t max) {
    std::string s;
    for (std::size_t i = 0; i < max; ++i) {
        std::uint32_t c;
        // A failed read ends the string just as a zero byte does, and the caller gets what was
        // collected up to there.
        if (!bus_.read(a + Addr(i), 1, c) || c == 0) break;
        s.push_back(char(c));
    }
    return s;
}

void Machine::on_address(Addr a, std::function<bool(Machine&)> fn) {
    // Bit 0 is the Thumb bit of a function address, while the PC looked up in run_until() has it
    // clear: 0x08000101 is stored as 0x08000100. A second hook at the same address replaces the
    // first.
    a &= ~1u;
    hooks_[a] = std::move(fn);
    cpu_.set_hook(a, true);
}

void Machine::remove_hook(Addr a) {
    a &= ~1u;
    hooks_.erase(a);
    // The core's mark also serves breakpoints, so it goes only when neither a hook nor a
    // breakpoint is left here.
    if (!breakpoints_.count(a)) cpu_.set_hook(a, false);
}

void Machine::set_breakpoint(Addr a, bool on) {
    a &= ~1u;
    if (on) {
        breakpoints_.insert(a);
        cpu_.set_hook(a, true);
    } else if (breakpoints_.erase(a) && !hooks_.count(a)) {
        cpu_.set_hook(a, false);
    }
}

void Machine::system_reset() {
    // The request is dropped as it is served, or the run loop would reset again on each pass.
    // exited_ and exit_code_ are not touched.
    nvic_.reset_requested = false;
    Cycles t = now();
    nvic_.reset();
    systick_.reset(t);
    cpu_.reset();
    circuit_.system_reset();
}

void Machine::deliver_events() {
    systick_.deliver(now());
    if (circuit_.sched.next_due() <= now()) circuit_.sched.run_due(now());
}

Cycles Machine::next_event() const { return std::min(circuit_.sched.next_due(), systick_.due()); }

// The head of the loop is the one place where events, resets, wake-ups and exceptions are handled;
// whatever makes the core return early is served by going round again.
Stop Machine::run_until(Cycles limit) {
    for (;;) {
        if (exited_) return last_stop_ = Stop::Exit;
        deliver_events();
        if (nvic_.reset_requested) system_reset();
        if (cpu_.locked_up()) return last_stop_ = Stop::Lockup;
        // Waking comes before the exception check because exceptions are taken only by a core that
        // is awake.
        if (cpu_.sleeping() && cpu_.wake_condition()) cpu_.wake();
        // Repeats until nothing more is taken: a more urgent exception may preempt a handler that
        // was just entered, before its first instruction.
        if (!cpu_.sleeping())
            while (cpu_.check_exceptions()) {
            }
        // Tested after delivery, so events due exactly at `limit` have happened and their
        // exceptions are entered before the run returns.
        if (now() >= limit) return last_stop_ = Stop::Limit;
        if (cpu_.sleeping()) {
            // With now() at 250, an event at 400 and a limit of 1000, time jumps to 400 and the
            // next pass delivers the event. Idle needs `limit` to be kNever as well, otherwise the
            // limit itself is the next stop.
            const Cycles next = std::min(limit, next_event());
            // Asleep: time passes to the next event.
            if (next == kNever) return last_stop_ = Stop::Idle;
            if (next > now()) cpu_.set_cycles(next);
            continue;
        }
        // The core counts SysTick's wraps itself: it runs to the next scheduler event.
        Stop s = cpu_.run(std::min(limit, circuit_.sched.next_due()));
        // Asked before the stop reason is looked at, so a watch hit wins over whatever else ended
        // the run.
        if (cpu_.watch_hit_pending()) [[unlikely]] return last_stop_ = Stop::Watch;
        switch (s) {
        case Stop::Limit:
        case Stop::Attention:
        case Stop::None:
            continue;
        case Stop::Breakpoint:
            if (cpu_.bkpt_imm() == 0xAB) {
                if (!semihost()) return last_stop_ = Stop::Exit;
                continue;
            }
            return last_stop_ = Stop::Breakpoint;
        case Stop::Hook: {
            Addr pc = cpu_.r(15);
            auto it = hooks_.find(pc);
            // An address with a breakpoint but no hook has no entry in the map and stops through
            // this default.
            bool stop = true;
            if (it != hooks_.end()) {
                auto fn = it->second;  // the hook may remove itself
                stop = fn(*this);
                if (breakpoints_.count(pc)) stop = true;
            }
            // Lets the next run get past this address, also after a stop. When the hook moved the
            // PC, the new address is not stepped over, so a hook there still fires.
            if (cpu_.r(15) == pc) cpu_.step_over_hook();
            if (stop) return last_stop_ = Stop::Hook;
            continue;
        }
        case Stop::Lockup: return last_stop_ = Stop::Lockup;
        default: return last_stop_ = s;
        }
    }
}

Stop Machine::step(bool take_exceptions) {
    if (exited_) return last_stop_ = Stop::Exit;
    deliver_events();
    if (nvic_.reset_requested) system_reset();
    if (cpu_.locked_up()) return last_stop_ = Stop::Lockup;
    if (cpu_.sleeping() && cpu_.wake_condition()) cpu_.wake();
    // Entering an exception counts as a whole step; the handler's first instruction belongs to the
    // next one.
    if (take_exceptions && !cpu_.sleeping() && cpu_.check_exceptions()) return last_stop_ = Stop::Limit;
    if (cpu_.sleeping()) {
        Cycles next = next_event();
        if (next == kNever) return last_stop_ = Stop::Idle;
        // A sleeping core spends the step on moving to the next event, which the following call
        // delivers. max() keeps an overdue event from turning time back.
        cpu_.set_cycles(std::max(next, now()));
        return last_stop_ = Stop::Limit;
    }
    Stop s = cpu_.step();
    if (s == Stop::Breakpoint && cpu_.bkpt_imm() == 0xAB) {
        if (!semihost()) return last_stop_ = Stop::Exit;
        return last_stop_ = Stop::Limit;
    }
    if (s == Stop::Attention) s = Stop::Limit;
    if (s == Stop::Hook) {
        // A single step executes the instruction at the hook.
        cpu_.step_over_hook();
        s = cpu_.step();
        if (s == Stop::Attention) s = Stop::Limit;
    }
    if (cpu_.watch_hit_pending()) s = Stop::Watch;
    return last_stop_ = s;
}

// Borrows the core: it sets up the arguments, points LR at kCallReturn, where a hook stops the
// run, and puts all sixteen registers back after a normal return. If the call does not complete,
// the core stays where it stopped, with nothing restored. Arguments after the fourth are ignored.
std::optional<std::uint32_t> Machine::call(Addr fn, const std::vector<std::uint32_t>& args, Cycles budget) {
    std::uint32_t saved[16];
    for (int i = 0; i < 16; ++i) saved[i] = cpu_.r(i);
    std::uint32_t saved_xpsr = cpu_.xpsr();
    const bool was_sleeping = cpu_.sleeping();
    cpu_.wake();  // the call runs even when the program sleeps in WFI
    bool had_hook = hooks_.count(kCallReturn) != 0;
    for (std::size_t i = 0; i < args.size() && i < 4; ++i) cpu_.set_r(int(i), args[i]);
    cpu_.set_r(14, kCallReturn | 1);
    cpu_.set_r(15, fn & ~1u);
    cpu_.set_xpsr((saved_xpsr & ~0x0600FC00u) | (1u << 24));  // Thumb, outside any IT block
    if (!had_hook) on_address(kCallReturn, [](Machine&) { return true; });
    Stop s = run_until(now() + budget);
    std::optional<std::uint32_t> result;
    // Other hooks and breakpoints also end the run with Stop::Hook, so the PC must show that the
    // function really returned.
    if (s == Stop::Hook && cpu_.r(15) == kCallReturn) result = cpu_.r(0);
    if (!had_hook) remove_hook(kCallReturn);
    if (result) {
        for (int i = 0; i < 16; ++i) cpu_.set_r(i, saved[i]);
        cpu_.set_xpsr(saved_xpsr);
        if (was_sleeping) cpu_.sleep();
    }
    return result;
}

// ARM semihosting through BKPT 0xAB: r0 the operation, r1 its argument. Returns false when
// the program exited.
bool Machine::semihost() {
    std::uint32_t op = cpu_.r(0), arg = cpu_.r(1);
    auto out = [&](const std::string& s) {
        console_ += s;
        if (echo_console) {
            std::fwrite(s.data(), 1, s.size(), stdout);
            std::fflush(stdout);
        }
    };
    // Word i of the argument block: with r1 at 0x20000100, word(2) is read from 0x20000108.
    auto word = [&](unsigned i) { return read32(arg + 4 * i); };
    std::uint32_t ret = 0;
    switch (op) {
    case 0x01: {  // SYS_OPEN
        std::string name = read_string(word(0), word(2) + 1);
        std::uint32_t mode = word(1);
        // Modes 0-3 read, 4-7 write and 8 upwards append, giving the console handles 0, 1 and 2.
        if (name == ":tt") ret = mode < 4 ? 0 : (mode < 8 ? 1 : 2);
        else ret = std::uint32_t(-1);
        break;
    }
    case 0x02: ret = 0; break;  // SYS_CLOSE
    case 0x03: out(std::string(1, char(read8(arg)))); break;
    case 0x04: out(read_string(arg, 1u << 20)); break;
    case 0x05: {  // SYS_WRITE
        std::uint32_t fd = word(0), buf = word(1), len = word(2);
        if (fd == 1 || fd == 2) {
            std::string s;
            s.reserve(len);
            for (std::uint32_t i = 0; i < len; ++i) s.push_back(char(read8(buf + i)));
            out(s);
            // The result is the number of bytes not written: 0 is full success, while any other
            // handle gets `len` back.
            ret = 0;
        } else {
            ret = len;
        }
        break;
    }
    // The result counts bytes not read, so the full length means end of file.
    case 0x06: ret = word(2); break;             // SYS_READ: nothing to read
    case 0x07: ret = std::uint32_t(-1); break;   // SYS_READC
    case 0x08: ret = 0; break;                   // SYS_ISERROR
    case 0x09: ret = 1; break;                   // SYS_ISTTY
    case 0x0A: ret = 0; break;                   // SYS_SEEK
    case 0x0C: ret = 0; break;                   // SYS_FLEN
    case 0x10: ret = std::uint32_t(time().since_reset() / Duration::ms(10)); break;  // SYS_CLOCK (centiseconds)
    case 0x11: ret = 0; break;                   // SYS_TIME
    case 0x13: ret = 0; break;                   // SYS_ERRNO
    case 0x15: {                                 // SYS_GET_CMDLINE
        std::uint32_t buf = word(0);
        // The command line is empty: a lone terminator if the buffer has room for it, and length 0
        // in the second word.
        if (word(1) > 0) write8(buf, 0);
        write32(arg + 4, 0);
        ret = 0;
        break;
    }
    case 0x16: {  // SYS_HEAPINFO: let the C library use its link-time defaults
        // r1 points at a word that holds the address of the block, hence one more read than in the
        // other calls.
        std::uint32_t block = read32(arg);
        for (unsigned i = 0; i < 4; ++i) write32(block + 4 * i, 0);
        break;
    }
    case 0x18:  // SYS_EXIT: r1 is the reason
        // This call carries no exit code, so any reason other than 0x20026 becomes 1.
        exit_code_ = arg == 0x20026 ? 0 : 1;
        exited_ = true;
        break;
    case 0x20: {  // SYS_EXIT_EXTENDED: r1 points at {reason, code}
        std::uint32_t reason = word(0), code = word(1);
        exit_code_ = reason == 0x20026 ? int(code) : 1;
        exited_ = true;
        break;
    }
    default: ret = std::uint32_t(-1); break;
    }
    if (exited_) return false;
    cpu_.set_r(0, ret);
    // The core stops with the PC still on the BKPT, a two-byte instruction, and would run it again
    // if not moved on. After an exit the PC and r0 are left alone.
    cpu_.set_r(15, cpu_.r(15) + 2);
    cpu_.advance_it();  // BKPT in an IT block takes its slot like any instruction
    return true;
}

}  // namespace sim

namespace sim {

// load_state() reads the fields back in exactly this order, so a change here must be made there
// too. Breakpoints are not part of the state.
void Machine::save_state(StateOut& out) {
    out(bus_, nvic_, systick_, cpu_);
    circuit_.save_state(out);
    out(console_, last_stop_, exit_code_, exited_);
}

void Machine::load_state(StateIn& in) {
    in(bus_, nvic_, systick_, cpu_);
    circuit_.load_state(in);
    in(console_, last_stop_, exit_code_, exited_);
}

}  // namespace sim
