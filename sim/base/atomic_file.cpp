/*
 * Replaces a file by way of a temporary one in the same folder. The constructor settles where
 * saves go and which mode a new file gets; a failure there stays in error_, and save() returns it
 * before touching the disk. save() depends on its order: owner and mode, data, sync, rename,
 * folder sync. Renaming before the sync could leave the name on incomplete data after a crash.
 */
#include "base/atomic_file.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr const char kTempTag[] = ".tmp.";
// save() builds names from the tag, this length and the alphabet below, and
// remove_stale_temporaries() matches by them, so a change to one makes earlier leftovers
// unrecognisable.
constexpr std::size_t kTempRandom = 6;
constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The result can be opened as a folder: "a.bin" gives ".", "/a.bin" gives "/", "x/a.bin" gives
// "x".
std::string folder_of(const std::string& p) {
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}
std::string base_of(const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}
// Reads errno, so call it before another system call can overwrite it.
std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool all_of(const std::string& s, std::size_t from, const char* set) {
    // An empty tail is no match, so a file named just TARGET.tmp is left alone.
    if (from >= s.size()) return false;
    for (std::size_t i = from; i < s.size(); ++i)
        if (!std::strchr(set, s[i])) return false;
    return true;
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), target_(path_) {
    // Follow the chain of links by hand: the last one may name a file not made yet.
    for (int hops = 0;; ++hops) {
        struct stat st {};
        // Ends at the first name that is not a link, or that does not exist yet.
        if (::lstat(target_.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        if (hops == 40) {
            error_ = "too many levels of symbolic links in " + path_;
            break;
        }
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(target_.c_str(), buf, sizeof buf - 1);
        if (n < 0) {
            error_ = sys_error("cannot read the link " + target_);
            break;
        }
        const std::string link(buf, std::size_t(n));
        // A relative link counts from the folder that holds it: "data/a" linking to "b" becomes
        // "data/b".
        target_ = link[0] == '/' ? link : folder_of(target_) + "/" + link;
    }
    // The mask can only be read by setting it, so it is put straight back. A mask of 022 makes the
    // new mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    new_mode_ = 0666u & ~unsigned(mask);
}

std::vector<std::string> AtomicFile::remove_stale_temporaries() const {
    std::vector<std::string> removed;
    const std::string folder = folder_of(target_), base = base_of(target_);
    DIR* d = ::opendir(folder.c_str());
    if (!d) return removed;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) continue;
        const std::string rest = name.substr(base.size());
        // For "s.bin" this accepts "s.bin.tmp.a1B2c3" and "s.bin.tmp1234".
        const bool ours = (rest.size() == sizeof kTempTag - 1 + kTempRandom && rest.starts_with(kTempTag) &&
                           all_of(rest, sizeof kTempTag - 1, kNameChars)) ||
                          (rest.starts_with(".tmp") && all_of(rest, 4, "0123456789"));
        if (!ours) continue;
        const std::string full = folder + "/" + name;
        struct stat st {};
        // lstat judges a link itself, not what it points to.
        if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (::unlink(full.c_str()) == 0) removed.push_back(full);
    }
    ::closedir(d);
    return removed;
}

std::string AtomicFile::save(const std::uint8_t* data, std::size_t size) const {
    if (!error_.empty()) return error_;
    // The target's mode and owner now, so the new file keeps them.
    struct stat old {};
    const bool exists = ::stat(target_.c_str(), &old) == 0;

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        unsigned char r[kTempRandom];
        if (::getrandom(r, sizeof r, 0) != ssize_t(sizeof r)) return sys_error("cannot make a temporary name");
        tmp = target_ + kTempTag;
        // The -1 leaves out the string's closing NUL, giving 62 characters: byte 200 picks index
        // 14, 'O'.
        for (unsigned char c : r) tmp += kNameChars[c % (sizeof kNameChars - 1)];
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another try.
        if (fd < 0 && errno != EEXIST) return sys_error("cannot write " + tmp);
    }
    if (fd < 0) return "cannot write a temporary file beside " + target_ + ": every name tried exists";
    auto fail = [&](const std::string& what) {
        // The message comes first, as close and unlink may change errno.
        const std::string e = sys_error(what);
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    if (exists) {
        // The owner where the system lets us (root, or the group for a member); the mode always.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, uid_t(-1), old.st_gid);
        // Follows the owner change, which can clear the set-user-ID and set-group-ID bits. The
        // mask drops the file type from st_mode.
        if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("cannot set the mode of " + tmp);
    } else if (::fchmod(fd, new_mode_) != 0) {
        return fail("cannot set the mode of " + tmp);
    }
    // A write may take fewer bytes than asked, so the loop goes on from `done`; size 0 leaves an
    // empty file.
    for (std::size_t done = 0; done < size;) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return fail("cannot write " + tmp);
        }
        done += std::size_t(w);
    }
    if (::fsync(fd) != 0) return fail("cannot write " + tmp);
    const int c = ::close(fd);
    // Cleared before the check, so that fail() does not close the descriptor twice.
    fd = -1;
    if (c != 0) return fail("cannot write " + tmp);
    if (::rename(tmp.c_str(), target_.c_str()) != 0) return fail("cannot replace " + target_);
    // The rename itself lasts once the folder is on disk.
    const int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        const int s = ::fsync(dir);
        const int e = errno;
        ::close(dir);
        // EINVAL means the file system cannot sync a folder, which does not fail the save.
        if (s != 0 && e != EINVAL) {
            errno = e;
            return sys_error("cannot sync the folder of " + target_);
        }
    }
    return "";
}

}  // namespace sim
