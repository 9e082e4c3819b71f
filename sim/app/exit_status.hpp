#pragma once
// carsim's exit statuses: one table for the car mode and the bare mode. A bare program's own
// exit code is handed on as carsim's, so carsim's own reasons keep to 64 and above (the range
// of <sysexits.h>); 1 is a scenario's failed expectation. docs/carsim.md lists them.
namespace carsim::exit_status {

inline constexpr int kDone = 0;
inline constexpr int kExpectationFailed = 1;  // an expectation of the scenario did not hold
inline constexpr int kUsage = 64;     // bad command line or scenario file
inline constexpr int kImage = 65;     // the image could not be loaded
inline constexpr int kFault = 66;     // the core locked up, or the firmware sat in HardFault
inline constexpr int kBound = 67;     // bare: --max-cycles reached before the program exited
inline constexpr int kStopped = 68;   // a breakpoint, a semihosting exit of a car image, asleep for good
inline constexpr int kLink = 69;      // no pseudo-terminal for the link
inline constexpr int kInternal = 70;  // the simulator itself failed
inline constexpr int kFile = 73;      // a file (EEPROM, log, trace, world, path, ...) or stdout failed
inline constexpr int kState = 74;     // a state file could not be loaded
inline constexpr int kWeb = 75;       // the page's server could not listen
// A scenario stopped by SIGINT or SIGTERM before its end: neither passed nor failed (128 + SIGINT,
// as a shell reports a command ended by Ctrl-C). A run without a scenario ends with 0 then.
inline constexpr int kInterrupted = 130;

}  // namespace carsim::exit_status
