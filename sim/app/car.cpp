// Car mode: a firmware image on the simulated car, its serial link on a pseudo-terminal.
// The command line (car_options.cpp), the set-up and ending (car_setup.cpp), the run loop
// (car_loop.cpp).
#include "car_options.hpp"
#include "car_run.hpp"
#include "exit_status.hpp"
#include "modes.hpp"

#include <csignal>
#include <cstdio>
#include <exception>

namespace carsim {

int car_main(int argc, char** argv) {
    // A reader of standard output that goes away must not end the car (see flush_stdout).
    std::signal(SIGPIPE, SIG_IGN);
    Options opt;
    if (const int rc = parse_car_options(argc, argv, opt); rc >= 0) return rc;
    try {
        CarRun run(opt);
        return run.run();
    } catch (const std::exception& e) {
        // Every failure of the input has its status above; what reaches here is the simulator's.
        std::fprintf(stderr, "carsim: internal error: %s\n", e.what());
        return exit_status::kInternal;
    }
}

}  // namespace carsim
