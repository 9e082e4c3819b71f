#pragma once
// Running a program of ours (carsim, carctl) as a child process from a test, as a person runs
// it from a shell: its standard streams go to and come from files or a pipe, and the test
// reads what it printed and how it ended.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace childproc {

// What a finished child printed and its exit code (128 + the signal when a signal ended it).
struct Result {
    int code = -1;
    std::string out, err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A private directory under /tmp, removed with everything in it when the object goes (a
// function-local static one: when the test program ends).
class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The directory ("/tmp" itself when it could not be made, so that tests still run).
    std::string path() const { return path_.empty() ? "/tmp" : path_; }
    std::string file(const std::string& name) const { return path() + "/" + name; }

private:
    std::string path_;
};

// Polls `done` until it holds; the bound only keeps a broken run from hanging the suite.
inline bool eventually(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Where a child's standard streams go: files opened by path, or for standard input the read
// end of a pipe (`in_fd`, taken over by the child and closed in the parent by the caller).
// An empty `err` sends standard error where standard output goes.
struct Streams {
    std::string in = "/dev/null";
    int in_fd = -1;
    std::string out, err;
};

// Starts `program` with `args`; the child's pid, or -1 when it could not be started.
inline pid_t spawn(const std::string& program, const std::vector<std::string>& args, const Streams& io,
                   int close_in_child = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (io.in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, io.in_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, io.in.c_str(), O_RDONLY, 0);
    if (close_in_child >= 0) posix_spawn_file_actions_addclose(&fa, close_in_child);
    posix_spawn_file_actions_addopen(&fa, 1, io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
    if (io.err.empty()) posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else posix_spawn_file_actions_addopen(&fa, 2, io.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return exit_code(status);
}

// Runs `program` to its end with `input` on its standard input (nothing: /dev/null), its
// output in files in `dir`; `merge_err` puts standard error into `out` as well. A program that
// cannot be started gives code -1.
inline Result run(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                  const std::string& input = "", bool merge_err = false) {
    Streams io;
    if (!input.empty()) {
        io.in = dir + "/stdin";
        std::ofstream(io.in, std::ios::binary) << input;
    }
    io.out = dir + "/stdout";
    if (!merge_err) io.err = dir + "/stderr";
    Result r;
    const pid_t pid = spawn(program, args, io);
    if (pid < 0) return r;
    r.code = wait_for(pid);
    r.out = slurp(io.out);
    if (!merge_err) r.err = slurp(io.err);
    return r;
}

// A child left running in the background, with a pipe on its standard input and its output
// in files; killed when the object goes, if it is still running.
class Background {
public:
    Background(const std::string& program, const std::vector<std::string>& args, const std::string& out_path,
               const std::string& err_path)
        : out_(out_path), err_(err_path) {
        int p[2];
        if (::pipe(p) != 0) return;
        Streams io;
        io.in_fd = p[0];
        io.out = out_;
        io.err = err_;
        pid_ = spawn(program, args, io, p[1]);
        ::close(p[0]);
        in_ = p[1];
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_for(pid_);
        }
        if (in_ >= 0) ::close(in_);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool started() const { return pid_ > 0; }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }
    // Writes `line` and a newline to its standard input; false when that failed.
    bool say(const std::string& line) {
        const std::string l = line + "\n";
        return in_ >= 0 && ::write(in_, l.data(), l.size()) == ssize_t(l.size());
    }
    // Sends `sig` and waits for the end; the exit code.
    int signal_and_wait(int sig) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        const int code = wait_for(pid_);
        pid_ = -1;
        return code;
    }
    // As signal_and_wait, but a child still running `seconds` later is killed: -2.
    int signal_and_wait(int sig, int seconds) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int status = 0;
        for (int i = 0; i < seconds * 20; ++i) {
            const pid_t p = ::waitpid(pid_, &status, WNOHANG);
            if (p == pid_) {
                pid_ = -1;
                return exit_code(status);
            }
            if (p < 0 && errno != EINTR) return -1;
            ::usleep(50000);
        }
        ::kill(pid_, SIGKILL);
        wait_for(pid_);
        pid_ = -1;
        return -2;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    std::string out_, err_;
};

}  // namespace childproc
