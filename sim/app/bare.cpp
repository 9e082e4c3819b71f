// Bare mode: the chip without the car, running any program that talks through semihosting.
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "bare_state.hpp"
#include "base/number.hpp"
#include "debug/fault_report.hpp"
#include "base/errors.hpp"
#include "debug/gdb_server.hpp"
#include "exit_status.hpp"
#include "modes.hpp"
#include "chip/chip.hpp"
#include "core/machine.hpp"
#include "trace/event_log.hpp"
#include "trace/vcd.hpp"

namespace carsim {

namespace {

// Exit codes of the bare mode other than the program's own: carsim's one table.
constexpr int kExitUsage = exit_status::kUsage;
constexpr int kExitLoad = exit_status::kImage;
constexpr int kExitLockup = exit_status::kFault;
constexpr int kExitBound = exit_status::kBound;
constexpr int kExitStopped = exit_status::kStopped;
constexpr int kExitInternal = exit_status::kInternal;
constexpr int kExitFile = exit_status::kFile;  // also a state file not written
constexpr int kExitState = exit_status::kState;

// The exit codes and defaults in this text are written out by hand, so a change to the exit_status
// table or to an option's default has to be repeated here.
const char kHelp[] =
    "usage: carsim --bare PROGRAM.elf [--max-cycles N] [--clock-hz HZ] [--stats]\n"
    "                                 [--vcd FILE --trace PINS] [--log FILE]\n"
    "                                 [--gdb PORT [--gdb-host ADDRESS] [--gdb-wait]]\n"
    "                                 [--engine fast|jit|reference]\n"
    "                                 [--save-state FILE (--save-at SECONDS |\n"
    "                                  --save-at-cycle N | --save-at-symbol NAME)]\n"
    "                                 [--load-state FILE]\n"
    "\n"
    "Runs a 32-bit ARM ELF program on the bare simulated chip, from reset through the\n"
    "vector table at 0: Cortex-M3 core, flash, SRAM, NVIC, SysTick and the on-chip\n"
    "peripherals (RCC, FLASH, GPIO A to E, AFIO, TIM2 to TIM5, USART1 and USART2);\n"
    "nothing is connected to the pins. The core clock follows the RCC: 8 MHz HSI from\n"
    "reset until the program switches it.\n"
    "The program's semihosting output (SYS_WRITEC, SYS_WRITE0, SYS_WRITE to stdout or\n"
    "stderr) is printed on stdout; carsim exits with the code the program passes to\n"
    "SYS_EXIT_EXTENDED (SYS_EXIT: 0 for ADP_Stopped_ApplicationExit, else 1).\n"
    "\n"
    "options:\n"
    "  --max-cycles N   stop after N core cycles (default: no bound)\n"
    "  --clock-hz HZ    core clock from reset instead of the 8 MHz HSI, for programs\n"
    "                   that do not set up the clock (a switch in the RCC takes over)\n"
    "  --vcd FILE       write the levels of the --trace pins as a value change dump\n"
    "                   (1 ns timescale, from time 0 to the end of the run)\n"
    "  --trace PINS     pins for --vcd, comma-separated (e.g. PA9,PA0)\n"
    "  --log FILE       write the chip's remarks (clock switches, warnings, pin\n"
    "                   fights, reads of floating inputs) as JSON lines with\n"
    "                   simulated times\n"
    "  --stats          print instructions, cycles, simulated time and MIPS on stderr\n"
    "  --gdb PORT       serve the GDB remote protocol on PORT (0: any free port,\n"
    "                   printed as 'gdb: listening on HOST:PORT');\n"
    "                   see docs/debugging.md\n"
    "  --gdb-host ADDR  the address --gdb listens on (default 127.0.0.1; there is no\n"
    "                   authentication: anyone who reaches it controls the program)\n"
    "  --gdb-wait       hold the core at reset until a debugger attaches\n"
    "  --engine E       the core's engine: jit (fast with hot blocks translated to\n"
    "                   host code; the default on x86-64 hosts, elsewhere the same\n"
    "                   as fast), fast (decoded blocks) or reference (one\n"
    "                   instruction at a time); the same results to the cycle\n"
    "  --save-state FILE\n"
    "                   write the whole machine (core, memory, peripherals, pending\n"
    "                   events, the output so far) to FILE at the point one of these\n"
    "                   names, and run on (the format is the car's: docs/carsim.md):\n"
    "  --save-at SECONDS\n"
    "                   when the simulated time reaches SECONDS (also 20ms, 250us)\n"
    "  --save-at-cycle N\n"
    "                   when the core has run N cycles\n"
    "  --save-at-symbol NAME\n"
    "                   when execution first reaches the function NAME\n"
    "  --load-state FILE\n"
    "                   start from the state in FILE (saved from the same program by\n"
    "                   this simulator build) instead of from reset; the program\n"
    "                   then goes on exactly as the saved run did: the same output\n"
    "                   after the save point, exit code and cycle count\n"
    "                   (--max-cycles counts from reset, as the cycle count does)\n"
    "  -h, --help       this text\n"
    "\n"
    "exit codes besides the program's own (one table with the car mode, see\n"
    "carsim --help):\n"
    "  64  bad command line\n"
    "  65  the program could not be loaded (missing file, not a 32-bit ARM ELF, a\n"
    "      segment outside flash and SRAM)\n"
    "  66  the core locked up (a fault while HardFault or NMI was active)\n"
    "  67  the --max-cycles bound was reached before the program exited\n"
    "  68  the program stopped on a breakpoint other than semihosting, or slept with\n"
    "      no event left that could wake it, or the debugger ended the run\n"
    "  70  internal error of the simulator\n"
    "  73  a --vcd, --log or state file could not be written, or the run ended\n"
    "      before the point to save at\n"
    "  74  a state file could not be loaded (another program or board, another\n"
    "      simulator build or format version, damaged, truncated, not a state file)\n";

// Returns the exit code as well as printing, so that a caller can leave with a single return
// statement. The message goes to stderr because stdout carries the simulated program's output.
int usage_error(const std::string& msg) {
    std::fprintf(stderr, "carsim: %s\n(try 'carsim --bare --help')\n", msg.c_str());
    return kExitUsage;
}

}  // namespace

// Works in fixed stages: parse the options, check how they combine, load the program and perhaps a
// saved state, open the output files and the debugger port, run, finish the files, and turn the
// reason for stopping into an exit code. Each stage returns at once with its own code on failure,
// so a later stage can rely on all earlier ones having succeeded. The result is the program's own
// code only if the run ended with an exit and the output files were completed.
int bare_main(int argc, char** argv) {
    std::string program;
    std::uint64_t max_cycles = 0;
    // A separate flag marks the bound as given, because --max-cycles 0 is accepted and means stop
    // at cycle 0, not run without a bound.
    bool bounded = false, stats = false;
    sim::Engine engine = sim::Cpu::default_engine();
    std::uint64_t clock_hz = sim::Machine::kResetClockHz;
    std::string vcd_path, trace_list, log_path;
    std::uint64_t gdb_port = 0;
    bool gdb = false, gdb_wait = false, gdb_host_given = false;
    std::string gdb_host = "127.0.0.1";
    // save_how keeps the save option as it was typed, for the error message, the progress line and
    // the description passed to bare::save.
    std::string save_path, load_path, save_symbol, save_how;
    bare::SavePoint save_point;
    // Counts every save-point option, repeats included, so that giving two of them, or one of them
    // twice, can be refused after the loop.
    int save_points = 0;
    // Kept apart from clock_hz, since a user may name the reset frequency itself and the value
    // alone would not show that the option was used.
    bool clock_given = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Takes the next argument as the option's value and advances i past it, so the loop does
        // not see it again. Null means the command line ended. A value that begins with a dash is
        // taken as it is.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        if (std::strcmp(a, "--bare") == 0) continue;
        // Help ends the run as soon as it is met: later arguments are not looked at, but an error
        // in an earlier one has already been reported.
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(a, "--stats") == 0) { stats = true; continue; }
        if (std::strcmp(a, "--gdb-wait") == 0) { gdb_wait = true; continue; }
        if (std::strcmp(a, "--gdb") == 0) {
            const char* v = value(a);
            if (!v) return usage_error("--gdb needs a port number");
            // Port 0 is within the range and asks for any free port; the number actually obtained
            // is printed once the server listens.
            const auto n = sim::parse_integer(v, 0, 65535, "port");
            if (!n) return usage_error("--gdb: " + n.error);
            gdb_port = std::uint64_t(n.value);
            gdb = true;
            continue;
        }
        if (std::strcmp(a, "--gdb-host") == 0) {
            const char* v = value(a);
            if (!v || !*v) return usage_error("--gdb-host needs an address");
            gdb_host = v;
            gdb_host_given = true;
            continue;
        }
        if (std::strcmp(a, "--engine") == 0) {
            const char* v = value(a);
            if (!v) return usage_error("--engine needs fast, jit or reference");
            if (!sim::Cpu::engine_named(v, engine))
                return usage_error(std::string("bad --engine '") + v + "' (fast, jit or reference)");
            continue;
        }
        if (std::strcmp(a, "--max-cycles") == 0) {
            const char* v = value(a);
            if (!v) return usage_error("--max-cycles needs a number");
            // The upper limit is that of a signed 64-bit integer, so the conversion to the
            // unsigned cycle count below cannot change the value.
            const auto n = sim::parse_integer(v, 0, INT64_MAX, "cycles");
            if (!n) return usage_error("--max-cycles: " + n.error);
            max_cycles = std::uint64_t(n.value);
            bounded = true;
            continue;
        }
        if (std::strcmp(a, "--save-state") == 0 || std::strcmp(a, "--load-state") == 0) {
            const char* v = value(a);
            if (!v || !*v) return usage_error(std::string(a) + " needs a file name");
            (std::strcmp(a, "--save-state") == 0 ? save_path : load_path) = v;
            continue;
        }
        if (std::strcmp(a, "--save-at-symbol") == 0) {
            const char* v = value(a);
            if (!v || !*v) return usage_error("--save-at-symbol needs a function's name");
            save_symbol = v;
            ++save_points;
            save_how = std::string(a) + " " + v;
            continue;
        }
        if (std::strcmp(a, "--save-at") == 0) {
            const char* v = value(a);
            if (!v) return usage_error("--save-at needs a time in seconds");
            const auto d = sim::parse_duration(v, 0);
            if (!d) return usage_error(std::string("--save-at: ") + d.error);
            // Save times are absolute and counted from reset, so 20ms means 0.02 s of simulated
            // time after reset, also when the run starts from a loaded state.
            save_point.time = sim::Time::reset() + sim::Duration::from_seconds(d.value);
            ++save_points;
            save_how = std::string(a) + " " + v;
            continue;
        }
        if (std::strcmp(a, "--save-at-cycle") == 0) {
            const char* v = value(a);
            if (!v) return usage_error("--save-at-cycle needs a number");
            const auto n = sim::parse_integer(v, 0, INT64_MAX, "cycles");
            if (!n) return usage_error("--save-at-cycle: " + n.error);
            save_point.cycle = std::uint64_t(n.value);
            ++save_points;
            save_how = std::string(a) + " " + v;
            continue;
        }
        if (std::strcmp(a, "--clock-hz") == 0) {
            const char* v = value(a);
            if (!v) return usage_error("--clock-hz needs a number");
            // Zero is refused, and the upper limit is the largest 32-bit value because the
            // frequency is later narrowed to 32 bits for the chip.
            const auto n = sim::parse_integer(v, 1, 0xFFFFFFFF, "Hz");
            if (!n) return usage_error("--clock-hz: " + n.error);
            clock_hz = std::uint64_t(n.value);
            clock_given = true;
            continue;
        }
        // These three options differ in their third character, the first after the dashes: v, t or
        // l. The message and the target string are chosen by it, so another option added to this
        // test needs a distinct letter there.
        if (std::strcmp(a, "--vcd") == 0 || std::strcmp(a, "--trace") == 0 || std::strcmp(a, "--log") == 0) {
            const char* v = value(a);
            if (!v || !*v) return usage_error(std::string(a) + (a[2] == 't' ? " needs a list of pins" : " needs a file name"));
            (a[2] == 'v' ? vcd_path : a[2] == 't' ? trace_list : log_path) = v;
            continue;
        }
        // After a double dash the next argument is the program even if its name begins with a
        // dash. If a program was already named, anything that follows counts as too many.
        if (std::strcmp(a, "--") == 0) {
            if (i + 1 < argc && program.empty()) program = argv[++i];
            if (i + 1 < argc) return usage_error("too many arguments");
            break;
        }
        // A lone dash is not treated as an option and falls through to become the program's name.
        if (a[0] == '-' && a[1]) return usage_error(std::string("unknown option '") + a + "'");
        if (!program.empty()) return usage_error("only one program can be run");
        program = a;
    }
    // Combinations are checked only after the loop because the options may come in any order.
    if (program.empty()) return usage_error("no program given");
    // With both options given but no --gdb, the message names --gdb-wait only.
    if (!gdb && (gdb_wait || gdb_host_given)) return usage_error(std::string(gdb_wait ? "--gdb-wait" : "--gdb-host") + " needs --gdb PORT");
    if (!vcd_path.empty() && trace_list.empty()) return usage_error("--vcd needs --trace PINS");
    if (vcd_path.empty() && !trace_list.empty()) return usage_error("--trace needs --vcd FILE");
    // Exactly one save point is needed: none leaves nothing to wait for, and two would leave it
    // open which one counts.
    if (!save_path.empty() && save_points != 1)
        return usage_error("--save-state needs one of --save-at, --save-at-cycle, --save-at-symbol");
    if (save_path.empty() && save_points > 0)
        return usage_error("--save-at, --save-at-cycle and --save-at-symbol go with --save-state FILE");
    // Saving is done only in the branch that runs without a debugger, so the pair is refused here
    // and not silently ignored.
    if (!save_path.empty() && gdb) return usage_error("--save-state does not go with --gdb");
    if (!load_path.empty() && clock_given)
        return usage_error("--clock-hz does not go with --load-state (the state holds the clock)");
    std::vector<int> trace_pins;
    if (!trace_list.empty()) {
        try {
            // The pin list is parsed before the chip is built, so a bad name ends as a
            // command-line error with no program loaded and no output file opened.
            trace_pins = sim::trace::parse_pins(trace_list);
        } catch (const std::invalid_argument& e) {
            return usage_error(std::string("--trace: ") + e.what());
        }
    }

    // Failures with an exit code of their own are caught close to where they arise; any other
    // standard exception reaches the handler at the end and becomes an internal error.
    try {
        sim::Chip chip;
        sim::Machine& m = chip.machine();
        m.cpu().set_engine(engine);
        try {
            // The program is loaded even when a state follows, since the state is applied to a
            // chip that already holds it.
            chip.load_elf(program);
        } catch (const sim::ElfError& e) {
            std::fprintf(stderr, "carsim: %s\n", e.what());
            return kExitLoad;
        }
        if (!load_path.empty()) {
            try {
                bare::load(chip, program, load_path);
            } catch (const sim::StateError& e) {
                std::fprintf(stderr, "carsim: cannot start from the state: %s\n", e.what());
                return kExitState;
            }
        }
        if (!save_symbol.empty()) {
            // A symbol can be looked up only once the program is loaded, which is why this
            // command-line error appears so late.
            const auto a = chip.symbol(save_symbol);
            if (!a) return usage_error("--save-at-symbol: the program has no symbol '" + save_symbol + "'");
            save_point.address = *a;
            save_point.symbol = save_symbol;
        }
        // With a loaded state this is skipped: --clock-hz was refused above, so clock_hz still has
        // its default and the clock held in the state is not overwritten.
        if (clock_hz != sim::Machine::kResetClockHz) chip.soc().core_clock_changed(std::uint32_t(clock_hz));
        m.echo_console = true;
        std::unique_ptr<sim::trace::VcdWriter> vcd;
        std::unique_ptr<sim::trace::EventLog> log;
        try {
            // The dump starts at the chip's present time, which after loading a state is the save
            // point and not zero. Cycles are converted through the chip because the clock rate may
            // change during a run. The writer refers to the chip, so it is declared after it and
            // destroyed before it.
            if (!vcd_path.empty()) vcd = std::make_unique<sim::trace::VcdWriter>(
                    vcd_path, m.nets(), trace_pins, [&chip](sim::Cycles c) { return chip.time_at(c); }, chip.now());
            if (!log_path.empty()) log = std::make_unique<sim::trace::EventLog>(log_path);
        } catch (const sim::OutputError& e) {
            std::fprintf(stderr, "carsim: %s\n", e.what());
            return kExitFile;
        }

        // A null server means that no debugger was asked for, and selects the plain run below.
        // Declared after the chip, it is gone before the machine it works on.
        std::unique_ptr<sim::debug::GdbServer> server;
        if (gdb) {
            try {
                server = std::make_unique<sim::debug::GdbServer>(m, gdb_host, int(gdb_port), gdb_wait);
            } catch (const sim::ListenError& e) {
                // An address or port that cannot be listened on comes from the command line, so it
                // counts as a usage error.
                return usage_error(e.what());
            }
            if (!sim::debug::is_loopback_host(gdb_host))
                std::fprintf(stderr, "carsim: warning: the GDB server on %s has no authentication: anyone who "
                                     "reaches it can read and change the simulation\n", gdb_host.c_str());
            // The port is asked of the server because --gdb 0 leaves the choice open.
            std::printf("gdb: listening on %s:%d%s\n", gdb_host.c_str(), server->port(),
                        gdb_wait ? " (the core waits at reset for the debugger)" : "");
            // Without the flush this line could stay in the buffer when stdout is a pipe, and a
            // tool waiting for the port number would see nothing.
            std::fflush(stdout);
            server->on_note = [](const std::string& s) {
                std::fprintf(stderr, "carsim: gdb: %s\n", s.c_str());
            };
        }

        auto t0 = std::chrono::steady_clock::now();
        sim::Stop s;
        // The limit is an absolute cycle number, not a length of run. A state saved at cycle
        // 5,000,000 and continued with --max-cycles 6,000,000 runs 1,000,000 cycles more.
        const sim::Cycles limit = bounded ? max_cycles : sim::kNever;
        if (!server) {
            if (!save_path.empty()) {
                // False means that the program stopped or the limit came before the save point. No
                // state file is written then, and the run ends with the file error whatever the
                // program's own result was.
                if (!bare::run_to(m, save_point, limit, s)) {
                    std::fflush(stdout);
                    std::fprintf(stderr, "carsim: the run ended before the point to save at (%s); no state saved\n",
                                 save_how.c_str());
                    return kExitFile;
                }
                // The program's output so far is pushed out before anything is written to stderr,
                // so the two appear in order when they share a terminal.
                std::fflush(stdout);
                // An empty string from bare::save means success; anything else is the text of the
                // error.
                if (const std::string e = bare::save(chip, program, save_path, "carsim --bare " + save_how); !e.empty()) {
                    std::fprintf(stderr, "carsim: %s\n", e.c_str());
                    return kExitFile;
                }
                std::fprintf(stderr, "carsim: state saved at cycle %" PRIu64 " (%.6f s) to %s\n", std::uint64_t(m.now()),
                             m.time().seconds(), save_path.c_str());
            }
            // After a save the same machine simply runs on from the save point, up to the same
            // absolute limit.
            s = m.run_until(limit);
        } else {
            // Slices of the run, with the debugger served between them; no time passes
            // while it holds the core.
            constexpr sim::Cycles kSlice = 1u << 20;
            for (;;) {
                // The debugger is served before every slice, and its kill and hold requests are
                // looked at before the core runs again; otherwise the core could go a whole slice
                // beyond a request to stop.
                server->serve(server->holds_core() ? 20 : 0);
                if (server->kill_requested()) {
                    // This value stands for a run ended by the debugger and selects that message
                    // in the switch below.
                    s = sim::Stop::None;
                    break;
                }
                if (server->holds_core()) continue;
                // A slice is 1,048,576 cycles, cut short at the limit: from cycle 0 with a limit
                // of 1,500,000 the slices end at 1,048,576 and 1,500,000. Without a bound the
                // slice end is the smaller value.
                s = m.run_until(std::min(limit, m.now() + kSlice));
                // Reaching the end of a slice is reported like reaching the limit, so only the
                // cycle count tells whether the real bound was hit.
                if (s == sim::Stop::Limit && m.now() < limit) continue;
                if (s == sim::Stop::Idle && server->connected()) {
                    // Asleep for good: only the debugger can change that (Ctrl-C, kill).
                    server->serve(20);
                    // A sleeping program does not end the run while a debugger is connected.
                    // Without one, the idle stop goes on to the checks below.
                    continue;
                }
                // When the server takes the stop over, the loop goes back to serving it, except
                // after a program exit, which ends the run either way. When it does not, the stop
                // ends the run as it would without a debugger.
                if (server->run_ended(s)) {
                    if (s == sim::Stop::Exit) break;
                    continue;
                }
                break;
            }
        }
        auto t1 = std::chrono::steady_clock::now();
        std::fflush(stdout);
        try {
            // The files are completed before the stop is reported, so a write error here replaces
            // the program's own exit code.
            if (vcd) vcd->finish(chip.now());
            if (log) {
                // Records are written by source: first the chip's events, then pin fights, then
                // floating reads. The log as a whole is therefore not sorted by time, and a reader
                // should go by the time in each record.
                log->record_new(chip.soc().events(), [&chip](sim::Cycles c) { return chip.time_at(c); });
                const auto& nets = m.nets();
                for (const auto& f : nets.fights())
                    log->record(chip.time_at(f.when), {{"source", "pins"}, {"kind", "fight"}, {"text", sim::net_name(f.net)}});
                for (const auto& r : nets.first_floating_reads())
                    log->record(chip.time_at(r.when),
                                {{"source", "pins"}, {"kind", "floating read"}, {"text", sim::net_name(r.net)}});
                // Closed explicitly inside the try block, so that an output error raised by the
                // last write is reported as a file error.
                log->close();
            }
        } catch (const sim::OutputError& e) {
            std::fprintf(stderr, "carsim: %s\n", e.what());
            return kExitFile;
        }

        if (stats) {
            // Host time covers only the run, without loading and without finishing the files.
            // 50,000,000 instructions in 0.5 s print as 100.0 MIPS; a measured time of zero prints
            // 0.0 and avoids the division.
            double secs = std::chrono::duration<double>(t1 - t0).count();
            std::uint64_t n = m.cpu().instructions();
            std::fprintf(stderr,
                         "instructions: %" PRIu64 "\ncycles: %" PRIu64 "\nsimulated time: %.6f s\n"
                         "host time: %.3f s\nMIPS: %.1f\n",
                         n, std::uint64_t(m.now()), m.time().seconds(), secs,
                         secs > 0 ? double(n) / secs / 1e6 : 0.0);
        }

        // The image turns addresses into readable places for the reports below. It is built only
        // now, because nothing during the run uses it.
        const sim::debug::Image image(program);
        auto report = [&](sim::debug::StopKind k) {
            std::fputs(("carsim: " + sim::debug::stop_report(m, image, k)).c_str(), stderr);
        };
        // A run that ends while the core sits in HardFault says where the fault was.
        const bool in_hardfault = m.nvic().is_active(3) && s != sim::Stop::Lockup && s != sim::Stop::Exit;
        switch (s) {
        case sim::Stop::Exit:
            // Exit code 0 adds no report, so a successful program leaves only its own output
            // unless other messages were asked for.
            if (m.exit_code() != 0) {
                report(sim::debug::StopKind::Exit);
                // A handler that ended the program on a fault: where the fault was.
                if (m.nvic().is_active(3)) report(sim::debug::StopKind::HardFault);
            }
            // The program's code is passed on unchanged, even if it ended from within a fault
            // handler.
            return m.exit_code();
        case sim::Stop::Lockup:
            report(sim::debug::StopKind::Lockup);
            return kExitLockup;
        case sim::Stop::Limit:
            // The bound is printed as it was given, counted from reset, and not as the number of
            // cycles run since a loaded state.
            std::fprintf(stderr, "carsim: no exit within %" PRIu64 " cycles (pc %s)\n", max_cycles,
                         image.describe(m.cpu().r(15)).c_str());
            if (in_hardfault) report(sim::debug::StopKind::HardFault);
            return kExitBound;
        case sim::Stop::Breakpoint:
            std::fprintf(stderr, "carsim: breakpoint 0x%02x at 0x%08x\n", m.cpu().bkpt_imm(), m.cpu().r(15));
            report(sim::debug::StopKind::Breakpoint);
            return kExitStopped;
        case sim::Stop::Idle:
            std::fprintf(stderr, "carsim: the program sleeps at %s with nothing left to wake it\n",
                         image.describe(m.cpu().r(15)).c_str());
            if (in_hardfault) report(sim::debug::StopKind::HardFault);
            return kExitStopped;
        // Only the debugger loop sets this value, when a kill was requested.
        case sim::Stop::None:
            std::fprintf(stderr, "carsim: the debugger ended the run at cycle %" PRIu64 "\n", std::uint64_t(m.now()));
            return kExitStopped;
        // Catches any stop reason without a case above, so a new one shows up as an internal error
        // until it is given its own message and code.
        default:
            std::fprintf(stderr, "carsim: the run stopped unexpectedly\n");
            return kExitInternal;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "carsim: internal error: %s\n", e.what());
        return kExitInternal;
    }
}

}  // namespace carsim
