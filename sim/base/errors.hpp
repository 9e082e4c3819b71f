#pragma once
// The kinds of failure the simulator reports by exception, one type each, so that a caller
// (carsim's ending, a test) tells them apart by type rather than by message. Kinds that belong
// to one layer live there: ElfError (core), StateError (base/state_io), WorldError (world),
// FormatError (a scenario), ImageError, CallError and BootError (harness). Misuse of an API (a
// servo the board does not have, a pin number out of range) stays std::logic_error and
// std::invalid_argument: a fault of the calling code, not of the input.
#include <stdexcept>

namespace sim {

// A file or stream the simulator writes (event log, VCD trace, path picture) could not be
// created or written whole.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The loaded image has no symbol of that name.
class SymbolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A server (the GDB stub, the page) could not listen where it was asked to.
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace sim
