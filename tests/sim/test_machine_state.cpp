// A machine's state taken in the middle of a busy wait and loaded into fresh machines: the
// fast engine has by then recognised the wait as a poll loop and skips its rounds, a state it
// keeps beside the decoded code and not in the state file. The loaded machines, on the fast
// and on the reference engine, must still go on exactly as the one that was never stopped,
// compared every few cycles (registers, flags, cycle and instruction counts, all of SRAM).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "base/state_io.hpp"
#include "core/machine.hpp"
#include "harness/car.hpp"

namespace {

std::string difference(sim::Machine& a, sim::Machine& b) {
    std::ostringstream o;
    for (int i = 0; i < 16; ++i)
        if (a.cpu().r(i) != b.cpu().r(i)) o << "r" << i << " " << std::hex << a.cpu().r(i) << " vs " << b.cpu().r(i) << "; ";
    if (a.cpu().xpsr() != b.cpu().xpsr()) o << "xpsr; ";
    if (a.cpu().cycles() != b.cpu().cycles()) o << "cycles " << a.cpu().cycles() << " vs " << b.cpu().cycles() << "; ";
    if (a.cpu().instructions() != b.cpu().instructions())
        o << "instructions " << a.cpu().instructions() << " vs " << b.cpu().instructions() << "; ";
    if (std::memcmp(a.bus().sram(), b.bus().sram(), sim::kSramSize) != 0) o << "SRAM; ";
    return o.str();
}

// Runs the three to the same bounds in random steps from where they stand and compares them.
void go_on_together(sim::Machine& straight, sim::Machine& fast, sim::Machine& reference, sim::Cycles cycles,
                    std::mt19937& rng) {
    const sim::Cycles end = straight.now() + cycles;
    while (straight.now() < end) {
        const sim::Cycles bound = straight.now() + 1 + rng() % 400;
        for (sim::Machine* m : {&straight, &fast, &reference}) m->run_until(bound);
        const std::string d1 = difference(straight, fast), d2 = difference(straight, reference);
        ASSERT_EQ(d1, "") << "loaded on the fast engine, at cycle " << straight.now();
        ASSERT_EQ(d2, "") << "loaded on the reference engine, at cycle " << straight.now();
    }
}

sim::StateOut saved(sim::Machine& m) {
    sim::StateOut out;
    m.save_state(out);
    return out;
}

void load(sim::Machine& m, const sim::StateOut& s) {
    sim::StateIn in(s.out.data(), s.out.size(), "state");
    m.load_state(in);
    ASSERT_EQ(in.left(), 0u);
}

}  // namespace

// The bare program waits in `while (delay_left) {}` for SysTick's handler, every 72 cycles,
// to count a delay down: a state saved at any cycle of the wait goes on the same.
TEST(MachineState, ALoadInTheMiddleOfAPollLoopGoesOnExactly) {
    const std::string path = std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/cpu/systick_wait.elf";
    sim::Machine straight;
    straight.cpu().set_engine(sim::Engine::Fast);
    straight.load_elf(path);
    straight.reset();
    std::mt19937 rng(5);
    std::uint32_t wait_pc = 0;
    for (int save = 0; save < 12; ++save) {
        // Well inside the waits: past the set-up, on a cycle of its own each time.
        straight.run_until(straight.now() + 20'000 + rng() % 50'000);
        SCOPED_TRACE("saved at cycle " + std::to_string(straight.now()));
        const std::uint32_t pc = straight.cpu().r(15);
        if (straight.cpu().ipsr() == 0) {
            // Thread mode: in the wait loop, which is a few instructions long.
            if (!wait_pc) wait_pc = pc;
            EXPECT_LT(pc > wait_pc ? pc - wait_pc : wait_pc - pc, 16u) << std::hex << pc << " " << wait_pc;
        }
        const sim::StateOut s = saved(straight);
        sim::Machine fast, reference;
        fast.cpu().set_engine(sim::Engine::Fast);
        reference.cpu().set_engine(sim::Engine::Reference);
        for (sim::Machine* m : {&fast, &reference}) {
            m->load_elf(path);
            load(*m, s);
        }
        go_on_together(straight, fast, reference, 30'000, rng);
        if (HasFatalFailure()) return;
    }
    EXPECT_NE(wait_pc, 0u) << "no save fell in the wait loop";
}

// The car image in its start-up delays (SysTick every microsecond, the main line polling the
// count), through the harness's snapshot and restore.
TEST(MachineState, ACarLoadedInItsStartUpDelayGoesOnExactly) {
    using sim::harness::Car;
    Car straight(sim::harness::image_path("Pemrod"));
    straight.machine().cpu().set_engine(sim::Engine::Fast);
    std::mt19937 rng(9);
    for (const sim::Duration at : {sim::Duration::ms(20), sim::Duration::us(53100), sim::Duration::ms(101)}) {
        straight.run_to(sim::Time::reset() + at);
        SCOPED_TRACE("saved at " + std::to_string(straight.time().seconds()) + " s");
        const sim::car::StateFile f = straight.snapshot();
        Car fast(straight.image()), reference(straight.image());
        fast.restore(f, "state");
        reference.restore(f, "state");
        fast.machine().cpu().set_engine(sim::Engine::Fast);
        reference.machine().cpu().set_engine(sim::Engine::Reference);
        go_on_together(straight.machine(), fast.machine(), reference.machine(), 200'000, rng);
        if (HasFatalFailure()) return;
    }
}
