// The state file loader on arbitrary bytes: it refuses them with StateError or accepts them,
// and never reads out of bounds or allocates what the input does not hold. Inputs whose
// checksum is right go on to the payload reader, so that its counts and lengths are tried too.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "car/state_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As given, and with the digest made right, so that the fuzzer gets past the checksum.
    std::vector<std::uint8_t> fixed(data, data + size);
    if (fixed.size() >= 32) {
        const sim::car::Sha256 d = sim::car::sha256(fixed.data(), fixed.size() - 32);
        std::copy(d.begin(), d.end(), fixed.end() - 32);
    }
    try {
        sim::car::StateFile f = sim::car::decode_state(fixed.data(), fixed.size(), "fuzz");
        sim::StateIn r(f.payload.data(), f.payload.size(), "fuzz");
        std::vector<std::uint8_t> bytes;
        std::string text;
        std::map<std::uint32_t, std::vector<std::uint64_t>> table;
        std::vector<std::pair<std::uint64_t, bool>> pairs;
        r(bytes, text, table, pairs);
    } catch (const sim::StateError&) {
    }
    try {
        sim::car::decode_state(data, size, "fuzz");
    } catch (const sim::StateError&) {
    }
    return 0;
}
