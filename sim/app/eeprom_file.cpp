/*
 * Ties the EEPROM part to a file: open loads the file or creates it from an erased part, and sync
 * writes the whole contents back once the part's generation differs from the one last recorded.
 * open has to come first, since it creates the AtomicFile that save goes through. Errors come back
 * as text, with "" for success.
 */
#include "eeprom_file.hpp"

#include "base/atomic_file.hpp"
#include "board/eeprom.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace carsim {

EepromFile::EepromFile() = default;
EepromFile::~EepromFile() = default;

std::string EepromFile::open(const std::string& path, sim::board::Eeprom24& part) {
    path_ = path;
    file_ = std::make_unique<sim::AtomicFile>(path);  // a link is resolved here, once
    if (!file_->error().empty()) return "EEPROM file: " + file_->error();
    for (const std::string& t : file_->remove_stale_temporaries())
        std::fprintf(stderr, "carsim: removed %s, left by an interrupted save of the EEPROM file\n", t.c_str());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return "cannot read EEPROM file " + path + ": " + std::strerror(errno);
        part.erase();
        // Taken after the erase, so that whatever the erase did to the generation does not make
        // the next sync save again.
        generation_ = part.generation();
        return save(part);
    }
    if (!S_ISREG(st.st_mode)) return "EEPROM file " + path + " is not a regular file";
    std::vector<char> buf;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot read EEPROM file " + path + ": " + std::strerror(errno);
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string e = std::strerror(errno);
            ::close(fd);
            return "cannot read EEPROM file " + path + ": " + e;
        }
        if (n == 0) break;
        buf.insert(buf.end(), chunk, chunk + n);
    }
    ::close(fd);
    // The size has to match exactly, and is checked before the preset, so a file of another size
    // leaves the part as it was.
    if (buf.size() != part.size())
        return "EEPROM file " + path + " holds " + std::to_string(buf.size()) + " bytes; the part holds " +
               std::to_string(part.size());
    part.preset(0, std::vector<std::uint8_t>(buf.begin(), buf.end()));
    generation_ = part.generation();
    return "";
}

std::string EepromFile::sync(sim::board::Eeprom24& part) {
    // Cheap when nothing changed: it compares two numbers and leaves the file alone.
    if (!active() || part.generation() == generation_) return "";
    generation_ = part.generation();
    return save(part);
}

std::string EepromFile::save(const sim::board::Eeprom24& part) {
    const auto& c = part.contents();
    const std::string e = file_->save(c.data(), c.size());
    return e.empty() ? "" : "EEPROM file " + path_ + ": " + e;
}

}  // namespace carsim
