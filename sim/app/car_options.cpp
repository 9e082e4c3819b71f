/*
 * Turns the command line of carsim's car mode into one Options value, or prints what is wrong and
 * gives the status to exit with. The options are declared first with the fields or callbacks that
 * receive them, then parsed in one go, then checked against each other, since a rule such as "this
 * needs that" can only be judged once everything is read. A scenario file is loaded part-way
 * through those checks and fills gaps the command line left, so the checks after it see the merged
 * settings. The start pose and the trace pins stay text until the end, where they are converted.
 */
#include "car_options.hpp"

#include "base/number.hpp"
#include "car_commands.hpp"
#include "core/cpu.hpp"
#include "exit_status.hpp"
#include "trace/vcd.hpp"

#include <CLI/CLI.hpp>
#include <cli/help_format.hpp>  // the help formatting shared with carctl (tools/cli)
#include <cstdio>
#include <stdexcept>

namespace carsim {

namespace {

// "X,Y,HEADING": millimetres and degrees. Returns the error, or "" with `pose` set.
std::string parse_pose(const std::string& s, sim::world::Pose& pose) {
    // The values collect here and reach `pose` only when all three are good, so a failure leaves
    // the caller's pose as it was. For "100,-50,90" the commas are found at 3 and 7, giving the
    // fields "100", "-50" and "90".
    double v[3];
    std::size_t at = 0;
    const char* what[3] = {"x", "y", "heading"};
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? s.find(',', at) : s.size();
        // Too few commas show as npos in the first two rounds. The last field runs to the end of
        // the text, so a further comma has to be looked for there: "1,2,3,4" is refused as a whole
        // instead of failing as the odd number "3,4".
        if (end == std::string::npos || (i == 2 && s.find(',', at) != std::string::npos))
            return "'" + s + "' is not X,Y,HEADING (mm, mm, degrees)";
        // Only the heading gets limits here, one full turn either way; where x and y lie in the
        // world is not judged.
        const auto n = i < 2 ? sim::parse_number(s.substr(at, end - at), {.unit = "mm", .suffixes = {}})
                             : sim::parse_number(s.substr(at, end - at), {.min = -360, .max = 360, .unit = "degrees", .suffixes = {}});
        if (!n) return std::string(what[i]) + ": " + n.error;
        v[i] = n.value;
        at = end + 1;
    }
    // The heading is degrees on the command line and radians in a Pose, so 90 is stored as about
    // 1.5708.
    pose = sim::world::Pose{v[0], v[1], sim::world::radians(v[2])};
    return "";
}

}  // namespace

// Returns -1 when the run can go ahead, otherwise the exit status to end with. That status is 0
// after --help, so a caller has to test for 0 or more, not for non-zero. `opt` comes in holding
// the defaults, and after a failure it may already be partly filled in.
int parse_car_options(int argc, char** argv, Options& opt) {
    CLI::App app{
        "Runs a firmware image on the simulated car: the chip with the motor driver, six servos, "
        "ultrasonic module, infrared, line and track sensors, light, settings EEPROM and, for an image "
        "with its driver, the DHT11 on its pins. USART1 (the command link, 9600 8N1) is linked to a new "
        "pseudo-terminal, whose path is printed as the line 'link: PATH'; drive the car with "
        "'carctl --port PATH ...'. Commands on standard input change sensors and faults while it runs "
        "(see below). SIGINT or SIGTERM ends it cleanly. On a terminal, a status follows the car, with "
        "the command being typed under it; otherwise every change is printed as a line with its "
        "simulated time.\n"
        "(carsim --bare --help: any program on the bare chip.)\n",
        "carsim"};
    cli_help::use_wrapped_help(app);
    // kCommandHelp is the same text the `help` command prints during a run, so the two lists
    // cannot drift apart. The exit codes below are plain text: a change to the exit_status
    // constants has to be repeated here by hand.
    app.footer(std::string("\nCommands on standard input (also for --set):\n") + kCommandHelp +
               "\nExit codes (one table with carsim --bare):\n"
               "  0   done (--for elapsed, quit, SIGINT or SIGTERM; with --scenario, every\n"
               "      expectation held)\n"
               "  1   an expectation of the --scenario did not hold\n"
               "  64  bad command line or scenario file\n"
               "  65  the image could not be loaded\n"
               "  66  the core locked up, or the firmware went into HardFault\n"
               "  68  the firmware stopped on a breakpoint or a semihosting exit\n"
               "  69  no pseudo-terminal\n"
               "  70  internal error of the simulator\n"
               "  73  a file (EEPROM, log, trace, world, path, JUnit, profile, state to save)\n"
               "      or standard output could not be read or written\n"
               "  74  a state file could not be loaded (another image, board or simulator;\n"
               "      damaged, truncated)\n"
               "  75  the page's server (--web) could not listen\n"
               "  130 a --scenario stopped by SIGINT or SIGTERM before its end\n");
    // Not marked as required, because --web or the scenario file may still supply the image;
    // whether there is one is checked after both have had their turn.
    app.add_option("image", opt.image, "the firmware image (ELF) to run (with --scenario, the scenario's image: "
                   "when not given)")->type_name("IMAGE.elf");
    app.add_flag("--fast", opt.fast, "run as fast as the simulator can instead of in real time");
    app.add_option("--engine", opt.engine,
                   "the core's engine: jit (the fast engine with its hot blocks translated to host code; the "
                   "default on x86-64 hosts, elsewhere the same as fast), fast (decoded blocks) or reference "
                   "(one instruction at a time); all give the same results to the cycle")
        ->check(CLI::IsMember({"fast", "reference", "jit"}))
        ->type_name("ENGINE");
    // CLI11 runs these callbacks inside app.parse(), after the arguments are read, in the order
    // the options are declared here and not the order they were typed. A ValidationError thrown in
    // one is a ParseError, so it ends in the same message and status as any other bad option.
    app.add_option("--for", [&](const std::vector<std::string>& v) {
        const auto d = sim::parse_duration(v[0]);
        if (!d) throw CLI::ValidationError("--for", d.error);
        opt.run_time = sim::Duration::from_seconds(d.value);
        return true;
    }, "stop after SECONDS of simulated time (from reset, start-up wait included); 1 ps to 106 days, "
       "also as 20ms, 250us, 100ns")->type_name("SECONDS");
    app.add_option("--eeprom", opt.eeprom,
                   "keep the settings EEPROM in FILE (created erased when missing; rewritten whole, "
                   "atomically, after every write cycle, keeping its mode; a link: its target, resolved at "
                   "start)")->type_name("FILE");
    app.add_option("--log", opt.log, "write every device change as a JSON line with its simulated time to FILE")->type_name("FILE");
    app.add_option("--vcd", opt.vcd, "write a value change dump of the --trace pins to FILE")->type_name("FILE");
    app.add_option("--trace", opt.trace, "pins for --vcd, comma-separated (e.g. PA9,PA10,PC6,PA0)")->type_name("PINS");
    // A vector option would otherwise keep taking words: in `--set 'distance 350' car.elf` the
    // image would be swallowed as a second command. With extra arguments off, each --set takes one
    // value and can still be repeated.
    app.add_option("--set", opt.sets, "a command applied before the start (repeatable), e.g. --set 'distance 350'")
        ->type_name("COMMAND")->allow_extra_args(false);
    // Shorthand for a --set: `--distance 350` adds the command "distance 350", with the value
    // passed on as text and not checked here. This option and the two after it must stay declared
    // below --set, whose own conversion replaces the whole vector and would wipe out what they had
    // added. It also means their commands come after those of --set, wherever they were typed.
    app.add_option("--distance", [&](const std::vector<std::string>& v) {
        opt.sets.push_back("distance " + v[0]);
        return true;
    }, "object distance for the ultrasonic module: MM or 'none' (default 1000)")->type_name("MM");
    app.add_option("--ir", [&](const std::vector<std::string>& v) {
        opt.sets.push_back("ir " + v[0]);
        return true;
    }, "infrared sensor: clear, blocked or nc (default nc)")->type_name("STATE");
    app.add_option("--dht-delay", [&](const std::vector<std::string>& v) {
        opt.sets.push_back("dht delay " + v[0]);
        return true;
    }, "the DHT11 begins its answer US microseconds after the end of the start signal "
       "(default 30; its datasheet allows 20 to 40)")->type_name("US");
    // An example of the effect named in the help: an object at 1000 mm echoes after 2000 mm / 343
    // m/s = 5.831 ms, which the firmware's 340 turns into 991 mm, and its 12 mm make that 1003 mm.
    app.add_option("--sound-speed", [&](const std::vector<std::string>& v) {
        const auto c = sim::parse_number(v[0], {.min = 100, .max = 2000, .unit = "m/s", .suffixes = {}});
        if (!c) throw CLI::ValidationError("--sound-speed", c.error);
        opt.sound_speed = c.value;
        return true;
    }, "speed of sound for the ultrasonic echo in m/s (default 343, air at 20 C); the firmware "
       "converts with 340, so at 343 its distances come out 0.9 % short before the 12 mm it "
       "adds for the spacing of the transducers")->type_name("M/S");
    app.add_flag_function("--no-status", [&](std::int64_t) { opt.status = false; },
                 "plain change lines even when standard output is a terminal");
    // This flag and the next write the same field. If both are given, --no-dht11 wins, being
    // declared later and so run later.
    app.add_flag_function("--dht11", [&](std::int64_t) { opt.dht11 = true; },
                          "fit the DHT11 (with its pull-up) on PC0 whatever the image (by default only "
                          "when the image has its driver: the buffered build)");
    app.add_flag_function("--no-dht11", [&](std::int64_t) { opt.dht11 = false; },
                          "leave the DHT11 off the car whatever the image");
    app.add_option("--scenario", opt.scenario,
                   "run the steps and expectations of a scenario file (YAML, docs/scenarios.md) as fast as the "
                   "simulator can, without a pseudo-terminal, and end: status 0 when every expectation held, "
                   "1 when one did not (each reported with what was seen and when)")->type_name("FILE");
    app.add_option("--junit", opt.junit, "with --scenario: write a JUnit XML report to FILE")->type_name("FILE");
    app.add_option("--world", opt.world,
                   "put the car in a world: a world file (docs/world.md) or a shipped world's name "
                   "(oval, track, room, empty); the motors move it and its sensors read the world")
        ->type_name("FILE|NAME");
    // Kept as text here, because a scenario may supply the pose instead; both then go through
    // parse_pose and its limits.
    app.add_option("--pose", opt.pose, "where the car starts in the world: X,Y in mm and its heading in degrees "
                                       "(0 faces east, 90 north); default: the world's start")
        ->type_name("X,Y,HEADING");
    app.add_option("--path", opt.path,
                   "at the end, draw the world and the car's path (time marks, mode changes, collisions) "
                   "to FILE, SVG or PNG by its name")
        ->type_name("FILE.svg|.png");
    app.add_option("--save-state", opt.save_state,
                   "write the whole simulated car to FILE (docs/carsim.md) at the point --save-at, "
                   "--save-at-symbol or --save-after-boot names, and run on")->type_name("FILE");
    app.add_option("--save-at", [&](const std::vector<std::string>& v) {
        const auto d = sim::parse_duration(v[0], 0);
        if (!d) throw CLI::ValidationError("--save-at", d.error);
        // Counted from reset, not from the start of the run, so with --load-state it is still a
        // reading of the car's own clock. The car's run loop saves in its first slice when the
        // loaded state is already past this time.
        opt.save_at = sim::Time::reset() + sim::Duration::from_seconds(d.value);
        return true;
    }, "with --save-state: save when the car's clock reaches SECONDS (since reset)")->type_name("SECONDS");
    app.add_option("--save-at-symbol", opt.save_at_symbol,
                   "with --save-state: save when execution first reaches the function NAME")->type_name("NAME");
    app.add_flag("--save-after-boot", opt.save_after_boot,
                 "with --save-state: save once the start-up is over (the car images: USART1_Config has "
                 "returned)");
    app.add_option("--cache", opt.cache,
                   "keep the state after the start-up in DIR and start from it when it is there "
                   "(default: the XDG cache folder's carsim/); used for a car image run without --for "
                   "or for 60 s or more, and for scenarios that start from boot; a shorter --for run "
                   "takes a kept start-up that ends before it does, unless it has --log, --vcd or --eeprom")->type_name("DIR");
    app.add_flag("--no-cache", opt.no_cache, "always run the start-up, and do not keep it");
    app.add_option("--load-state", opt.load_state,
                   "start from the state in FILE (saved from the same image, board options, simulator and world) "
                   "instead of from reset; --set, --eeprom and stdin commands then apply to it")->type_name("FILE");
    // The value is optional, so the parser hands over whatever word follows --web, be it a port or
    // the image.
    app.add_option("--web", [&](const std::vector<std::string>& v) {
        opt.web = true;
        // A bare --web arrives with no value or an empty one; the port then keeps its default.
        if (v.empty() || v[0].empty()) return true;
        // The image was declared first, so opt.image already holds any image given in its own
        // place. "8080" is taken as the port. "car.elf" has a character that is no digit and
        // becomes the image if there is none yet. "99999" is all digits but out of range, so it is
        // reported as a bad port and not mistaken for a file name.
        const auto p = sim::parse_integer(v[0], 0, 65535);
        if (p) {
            opt.web_port = int(p.value);
        } else if (v[0].find_first_not_of("0123456789") != std::string::npos && v[0][0] != '-' &&
                   opt.image.empty()) {
            opt.image = v[0];  // `--web IMAGE.elf`: the image, not a port
        } else {
            throw CLI::ValidationError("--web", "the port is 0 to 65535, not '" + v[0] + "'");
        }
        return true;
    }, "serve a live page of the car (state, its world, traffic, plot, drive and sensor controls, saving a "
       "state) at a URL printed as "
       "'web: URL'; on PORT, or a free port when none is given or 0; only this machine can reach it "
       "(see --web-host)")->expected(0, 1)->type_name("[PORT]");
    app.add_option("--web-host", opt.web_host,
                   "with --web: listen on ADDRESS instead of 127.0.0.1 (anyone who reaches it can drive the "
                   "car; there is no password)")->type_name("ADDRESS");
    // The folder must exist when the command line is read. The empty description only keeps the
    // validator's own label out of the help; the check still applies.
    app.add_option("--web-state-dir", opt.web_state_dir,
                   "with --web: the folder the page's 'save state' writes to (carsim names the file); "
                   "default: the current folder")
        ->check(CLI::Validator(CLI::ExistingDirectory).description(""))
        ->type_name("DIR");
    app.add_flag("--modules-board", opt.modules,
                 "the driver-module board (24C16, RS-485 on USART2 with PC12, plain peer on USART1)");
    // The range check keeps a given port at 0 or above, which leaves a negative gdb_port to mean
    // that --gdb was not used. The checks below and the start of the servers rely on that.
    app.add_option("--gdb", opt.gdb_port,
                   "serve the GDB remote protocol on PORT (0: any free port, printed as 'gdb: listening on "
                   "HOST:PORT'); while the debugger has the core stopped, time stops for the whole car")
        ->check(CLI::Range(0, 65535))->type_name("PORT");
    app.add_option("--gdb-host", opt.gdb_host,
                   "the address --gdb listens on (default 127.0.0.1; anyone who can reach it controls "
                   "the simulation: there is no authentication)")->type_name("ADDRESS");
    app.add_flag("--gdb-wait", opt.gdb_wait, "hold the core at reset until a debugger attaches (needs --gdb)");
    app.add_option("--profile", opt.profile,
                   "write an execution profile of the run to FILE in the callgrind format (callgrind_annotate, "
                   "KCachegrind): cycles per function, calls, interrupt handlers as roots")->type_name("FILE");
    app.add_flag("--profile-summary", opt.profile_summary, "print the top functions by cycles at the end of the run");
    app.add_option("--trace-calls", opt.trace_calls,
                   "write every function entry and exit with its time and cycle to FILE")->type_name("FILE");
    app.add_option("--trace-filter", opt.trace_filter,
                   "only the functions whose name matches GLOB in --trace-calls (e.g. 'Communication_*')")
        ->type_name("GLOB");
    app.add_option("--trace-calls-max", opt.trace_calls_max,
                   "stop the --trace-calls file at BYTES, with a note (default 64 MiB)")->type_name("BYTES");

    // CallForHelp derives from ParseError, so it has to be caught first, or --help would be
    // reported as a mistake.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Prints the help and returns 0.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11's own exit codes are not passed on: a bad command line has one status in carsim,
        // whatever was wrong with it.
        std::fprintf(stderr, "carsim: %s\n(try 'carsim --help')\n", e.what());
        return exit_status::kUsage;
    }
    // Records that --for was given, which run_time alone does not tell. The run loop compares the
    // car's clock with the end time only when this is set.
    opt.bounded = app.count("--for") > 0;
    // Asks whether the options were typed and not what their fields hold, since a field with a
    // default looks the same either way.
    if (opt.trace_calls.empty() && (app.count("--trace-filter") || app.count("--trace-calls-max"))) {
        std::fprintf(stderr, "carsim: %s needs --trace-calls FILE\n",
                     app.count("--trace-filter") ? "--trace-filter" : "--trace-calls-max");
        return exit_status::kUsage;
    }
    if (opt.gdb_port < 0 && (opt.gdb_wait || app.count("--gdb-host"))) {
        std::fprintf(stderr, "carsim: %s needs --gdb PORT\n", opt.gdb_wait ? "--gdb-wait" : "--gdb-host");
        return exit_status::kUsage;
    }
    if (opt.gdb_port >= 0 && !opt.scenario.empty()) {
        std::fprintf(stderr, "carsim: --gdb does not go with --scenario\n");
        return exit_status::kUsage;
    }
    if (!opt.load_state.empty() && !opt.pose.empty()) {
        std::fprintf(stderr, "carsim: --pose does not go with --load-state (the state holds where the car is)\n");
        return exit_status::kUsage;
    }
    if ((app.count("--web-host") || app.count("--web-state-dir")) && !opt.web) {
        std::fprintf(stderr, "carsim: %s goes with --web\n", app.count("--web-host") ? "--web-host" : "--web-state-dir");
        return exit_status::kUsage;
    }
    // The command line wins: a value from the scenario is used only where the field is still
    // empty. This has to come before the checks on image, world, pose and path, so that `--path
    // run.svg` is accepted when the world is named in the scenario alone.
    if (!opt.scenario.empty()) {
        try {
            opt.plan = scenario::load(opt.scenario);
        } catch (const scenario::FormatError& e) {
            std::fprintf(stderr, "carsim: %s\n", e.what());
            return exit_status::kUsage;
        }
        if (opt.image.empty()) opt.image = opt.plan->image;
        if (opt.world.empty()) opt.world = opt.plan->world;
        if (opt.load_state.empty()) opt.load_state = opt.plan->state;
        if (opt.pose.empty() && opt.plan->pose) {
            char b[96];
            // Written in the form parse_pose reads, so the scenario's pose meets the same limits
            // as one typed by hand. 17 significant digits are enough to tell a double from its
            // neighbours, so the detour through text loses nothing. A number takes at most 24
            // characters this way, which makes 75 with the commas and the closing zero, within the
            // 96 of the buffer.
            std::snprintf(b, sizeof b, "%.17g,%.17g,%.17g", (*opt.plan->pose)[0], (*opt.plan->pose)[1], (*opt.plan->pose)[2]);
            opt.pose = b;
        }
    } else if (!opt.junit.empty()) {
        std::fprintf(stderr, "carsim: --junit goes with --scenario\n");
        return exit_status::kUsage;
    }
    // How many save points were named. save_at is tested for being present and not for its value,
    // so `--save-at 0` counts. With --save-state the sum must be exactly 1, since `--save-at 5
    // --save-after-boot` gives 2 and would leave open which moment is meant; without it the sum
    // must be 0.
    const int save_points = int(opt.save_at.has_value()) + int(!opt.save_at_symbol.empty()) + int(opt.save_after_boot);
    if (!opt.save_state.empty() && save_points != 1) {
        std::fprintf(stderr, "carsim: --save-state needs one of --save-at, --save-at-symbol, --save-after-boot\n");
        return exit_status::kUsage;
    }
    if (opt.save_state.empty() && save_points > 0) {
        std::fprintf(stderr, "carsim: --save-at, --save-at-symbol and --save-after-boot go with --save-state FILE\n");
        return exit_status::kUsage;
    }
    if (opt.image.empty()) {
        std::fprintf(stderr, "carsim: the image to run is missing (IMAGE.elf%s)\n(try 'carsim --help')\n",
                     opt.plan ? ", or image: in the scenario" : "");
        return exit_status::kUsage;
    }
    if (!opt.vcd.empty() && opt.trace.empty()) {
        std::fprintf(stderr, "carsim: --vcd needs --trace PINS\n");
        return exit_status::kUsage;
    }
    if (opt.vcd.empty() && !opt.trace.empty()) {
        std::fprintf(stderr, "carsim: --trace needs --vcd FILE\n");
        return exit_status::kUsage;
    }
    // Applies to a pose from the scenario as well, which by now sits in the same field. When both
    // pose and path lack a world, the message names --pose.
    if (opt.world.empty() && (!opt.pose.empty() || !opt.path.empty())) {
        std::fprintf(stderr, "carsim: %s needs --world\n", opt.pose.empty() ? "--path" : "--pose");
        return exit_status::kUsage;
    }
    if (!opt.world.empty() && opt.modules) {
        std::fprintf(stderr, "carsim: --world puts the car board in a world, not the modules board\n");
        return exit_status::kUsage;
    }
    // The ending selects the picture's format, and the comparison minds case: "run.SVG" is
    // refused. Checked here, a wrong name shows before the run and not at its end, when the path
    // is drawn.
    if (!opt.path.empty() && !opt.path.ends_with(".svg") && !opt.path.ends_with(".png")) {
        std::fprintf(stderr, "carsim: --path: '%s' must end in .svg or .png\n", opt.path.c_str());
        return exit_status::kUsage;
    }
    if (!opt.pose.empty()) {
        sim::world::Pose p;
        if (const std::string e = parse_pose(opt.pose, p); !e.empty()) {
            std::fprintf(stderr, "carsim: --pose: %s\n", e.c_str());
            return exit_status::kUsage;
        }
        // Set only when a pose was given; otherwise start_pose is left alone and the world's own
        // start applies.
        opt.start_pose = p;
    }
    if (!opt.trace.empty()) {
        try {
            // parse_pins reports a bad pin list by throwing; caught here, it becomes a usage error
            // like the others.
            opt.trace_nets = sim::trace::parse_pins(opt.trace);
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "carsim: --trace: %s\n", e.what());
            return exit_status::kUsage;
        }
    }

    // No exit status is negative, so -1 cannot be taken for one; CarRun::start_servers uses the
    // same value for "carry on".
    return -1;
}

}  // namespace carsim
