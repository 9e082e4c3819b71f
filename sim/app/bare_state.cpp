/*
 * Saves a chip's state under a header that ties it to one program image, board and simulator, and
 * loads it back only after that header has been checked against the same three. Both directions
 * build this identity in one helper, which hashes the program file as it is on disk at that
 * moment. The run helper brings a machine to the point where a save is wanted and reports whether
 * it got there, but saves nothing itself.
 */
#include "bare_state.hpp"

#include <algorithm>
#include <ctime>

#include "car/state_file.hpp"
#include "harness/car.hpp"

namespace carsim::bare {

namespace {

sim::car::StateOwner owner(const std::string& program) {
    sim::car::StateOwner o;
    o.image = program;
    o.image_hash = sim::car::sha256_file(program);
    o.board = kBoard;
    o.simulator = sim::harness::Car::simulator_id();
    return o;
}

// A stop after which the run just goes on.
bool goes_on(sim::Stop s) { return s == sim::Stop::Limit || s == sim::Stop::None || s == sim::Stop::Attention; }

}  // namespace

std::string save(sim::Chip& chip, const std::string& program, const std::string& path, const std::string& creator) {
    sim::car::StateFile f;
    try {
        const sim::car::StateOwner o = owner(program);
        f.header.image_hash = o.image_hash;
        f.header.board = o.board;
        f.header.simulator = o.simulator;
    } catch (const sim::StateError& e) {
        // A program that cannot be identified ends the save here, before the machine is read or
        // the path written.
        return e.what();
    }
    f.header.creator = creator;
    f.header.saved_unix = std::uint64_t(std::time(nullptr));
    f.header.car_time_ps = std::uint64_t(chip.machine().time().ps());
    sim::StateOut out;
    chip.machine().save_state(out);
    f.payload = std::move(out.out);
    return sim::car::write_state_file(path, f);
}

void load(sim::Chip& chip, const std::string& program, const std::string& path) {
    const sim::car::StateFile f = sim::car::read_state_file(path);
    sim::car::check_fits(f.header, owner(program), path);
    sim::StateIn in(f.payload.data(), f.payload.size(), path);
    chip.machine().load_state(in);
    // By now the machine has already taken the state, so after this error the chip no longer holds
    // what it held before the call.
    if (in.left() != 0) in.fail(std::to_string(in.left()) + " bytes more than the bare chip holds");
}

bool run_to(sim::Machine& m, const SavePoint& p, sim::Cycles limit, sim::Stop& stop) {
    stop = sim::Stop::None;
    if (p.address) {
        // Bit 0 is dropped, so 0x101 and 0x100 both hook 0x100.
        const sim::Addr a = *p.address & ~1u;
        bool reached = false;
        m.on_address(a, [&reached](sim::Machine&) {
            reached = true;
            return true;
        });
        do stop = m.run_until(limit);
        while (!reached && goes_on(stop) && m.now() < limit);
        // The hook holds a reference to the local flag, so it must be gone before this function
        // returns.
        m.remove_hook(a);
        return reached;
    }
    if (p.cycle) {
        // With a cycle of 500 and a limit of 300 the machine runs to 300, then the check below
        // returns false with Limit.
        const sim::Cycles target = std::min<sim::Cycles>(*p.cycle, limit);
        while (m.now() < target) {
            stop = m.run_until(target);
            if (!goes_on(stop)) return false;
        }
        if (*p.cycle > limit) {
            stop = sim::Stop::Limit;
            return false;
        }
        return true;
    }
    // A time: in steps computed at the clock's present rate, which the program may change.
    while (m.time() < *p.time) {
        if (m.now() >= limit) {
            stop = sim::Stop::Limit;
            return false;
        }
        // The time left rounded up to whole nanoseconds, then to whole cycles.
        const sim::Duration left = sim::Duration::ns(((*p.time - m.time()).ps() + 999) / 1000);
        // With 1500 ps left, the rounding gives 2 ns; the minimum of one cycle keeps the loop
        // advancing.
        const sim::Cycles step = std::max<sim::Cycles>(1, m.cycles_for(left));
        stop = m.run_until(std::min(limit, m.now() + step));
        if (!goes_on(stop)) return false;
    }
    return true;
}

}  // namespace carsim::bare
