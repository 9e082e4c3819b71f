#pragma once
// A file on the host that is replaced whole and never seen half-written (the EEPROM file,
// state files).
//
// A save writes a new temporary file beside the target, created exclusively under a name no
// one can guess (NAME.tmp.XXXXXX, O_CREAT|O_EXCL|O_NOFOLLOW, so nothing planted there is
// followed), with the target's mode and owner; syncs it, renames it over the target and
// syncs the folder. A symbolic link given as the path is resolved once, when the object is
// made: saves go to the link's target and the link stays a link.
//
//   sim::AtomicFile f("settings.bin");
//   for (auto& name : f.remove_stale_temporaries()) warn(name);
//   if (auto e = f.save(bytes.data(), bytes.size()); !e.empty()) fail(e);
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class AtomicFile {
public:
    explicit AtomicFile(std::string path);

    const std::string& path() const { return path_; }      // as given
    const std::string& target() const { return target_; }  // where the saves go
    // "" or why the path could not be resolved (a link loop, say); saves then fail too.
    const std::string& error() const { return error_; }

    // Removes the temporary files a save killed half-way left beside the target (its own
    // naming patterns only: TARGET.tmp.XXXXXX, and TARGET.tmpPID of older versions).
    // Returns the names removed.
    std::vector<std::string> remove_stale_temporaries() const;

    // Replaces the target's contents. Returns "" or the error (the target is unchanged then).
    std::string save(const std::uint8_t* data, std::size_t size) const;

private:
    std::string path_, target_, error_;
    unsigned new_mode_ = 0644;  // for a target that does not exist yet: 0666 less the umask
};

}  // namespace sim
