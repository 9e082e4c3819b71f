#pragma once
// carsim run by a test as a user runs it: the program and the car images the build made, a
// private directory for the files the test writes, and a run that waits for carsim to end.
// For test programs built with CARSIM_PATH and ROBOCAR_IMAGE_DIR defined.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "child_process.hpp"

namespace carsimtest {

inline const std::string kCarsim = CARSIM_PATH;
inline const std::string kImages = ROBOCAR_IMAGE_DIR;
inline const std::string kPemrod = kImages + "/firmware/car/Pemrod.elf";
inline const std::string kTarvik = kImages + "/firmware/car/Tarvik.elf";

// The test program's own directory under /tmp, removed when the program ends.
inline const childproc::TempDir& temp_dir() {
    static const childproc::TempDir dir("carsim-test");
    return dir;
}
inline std::string temp(const std::string& name) { return temp_dir().file(name); }

// Runs carsim with `input` on its standard input (closed after it) until it ends. Its
// standard streams go to files in the test directory, or in its folder `where` (made if
// need be) for runs side by side.
inline childproc::Result run(const std::vector<std::string>& args, const std::string& input = "",
                             const std::string& where = "") {
    std::string dir = temp_dir().path();
    if (!where.empty()) {
        dir = temp(where);
        ::mkdir(dir.c_str(), 0755);
    }
    return childproc::run(kCarsim, args, dir, input);
}

}  // namespace carsimtest
