#pragma once
// carsim has two modes with their own options: the bare chip running any program with
// semihosting (--bare), and the car running a firmware image. Each mode parses its own
// command line and returns the process exit code.
namespace carsim {
int bare_main(int argc, char** argv);
int car_main(int argc, char** argv);
}  // namespace carsim
