/*
 * Carries bytes between one TCP debugger and the protocol stub. serve polls the listening and the
 * client socket, feeds received bytes to stub_.receive and sends back what it returns; run_ended
 * and fault_entered push the stop replies the stub produces after a run. client_ is -1 while
 * nobody is attached, and that value gates sending, reading and stop reports. The ways a
 * connection ends differ: a lost one leaves the core stopped, a detach lets it run on.
 */
#include "debug/gdb_server.hpp"
#include "base/errors.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::debug {

bool is_loopback_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
    bool all = res != nullptr;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            all = all && (ntohl(a->sin_addr.s_addr) >> 24) == 127;
        } else if (ai->ai_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            all = all && IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
        } else {
            all = false;
        }
    }
    ::freeaddrinfo(res);
    return all;
}

GdbServer::GdbServer(Machine& m, const std::string& host, int port, bool wait_for_debugger)
    : stub_(m), host_(host), waiting_(wait_for_debugger) {
    if (port < 0 || port > 65535) throw ListenError("--gdb: port " + std::to_string(port) + " is not a TCP port");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); e != 0)
        throw ListenError("--gdb-host " + host + ": " + ::gai_strerror(e));
    // Addresses are tried in resolver order until one listens; why keeps the latest failure for
    // the message if none does.
    std::string why = "no address";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
            why = std::strerror(errno);
            ::close(fd);
            continue;
        }
        // With port 0 the system picks the port, so the real number is read back from the socket.
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
        listen_ = fd;
        break;
    }
    ::freeaddrinfo(res);
    if (listen_ < 0) throw ListenError("--gdb: cannot listen on " + host + ":" + service + ": " + why);
}

GdbServer::~GdbServer() {
    if (client_ >= 0) ::close(client_);
    if (listen_ >= 0) ::close(listen_);
}

bool GdbServer::holds_core() const {
    return waiting_ || !stub_.running();
}

void GdbServer::send(const std::string& bytes) {
    std::size_t done = 0;
    // A non-blocking send may take part of the data, so done advances until all is out. client_ is
    // tested again because drop_client sets it to -1 and thereby ends the loop.
    while (client_ >= 0 && done < bytes.size()) {
        const ssize_t w = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += std::size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full socket buffer gets up to 5 seconds to drain before the connection is dropped.
            pollfd p{client_, POLLOUT, 0};
            if (::poll(&p, 1, 5000) > 0) continue;
        }
        drop_client("the debugger's connection failed");
    }
}

void GdbServer::drop_client(const char* why) {
    if (client_ < 0) return;
    ::close(client_);
    client_ = -1;
    // connection_lost clears the breakpoints and marks the core as not running, so holds_core
    // stays true until a debugger resumes it.
    stub_.connection_lost();
    if (on_note) on_note(why);
}

void GdbServer::accept_client() {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // The refused connection gets a ready-made error packet: 0x45 + 0x30 + 0x31 for E01 gives the
    // checksum a6.
    if (client_ >= 0) {
        // One debugger at a time.
        const char msg[] = "$E01#a6";
        (void)!::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
        ::close(fd);
        if (on_note) on_note("refused a second debugger connection (one is attached)");
        return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    waiting_ = false;
    // attach stops the core in the stub, so ending the wait does not let time run on.
    stub_.attach();
    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    if (on_note) on_note(std::string("debugger attached from ") + host + ":" + serv + "; the core is stopped");
}

void GdbServer::serve(int timeout_ms) {
    for (;;) {
        // The array is rebuilt in each round because client_ can change. A client accepted in this
        // round has revents 0 and is read after the next poll.
        pollfd fds[2] = {{listen_, POLLIN, 0}, {client_, POLLIN, 0}};
        const int n = ::poll(fds, client_ >= 0 ? 2 : 1, timeout_ms);
        if (n <= 0) return;
        timeout_ms = 0;  // after the first wake-up, only what is waiting
        if (fds[0].revents & POLLIN) accept_client();
        if (client_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t r = ::recv(client_, buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                drop_client("the debugger went away without detaching; the core stays stopped until one "
                            "attaches and lets it run");
                continue;
            }
            if (r > 0) {
                send(stub_.receive(buf, std::size_t(r)));
                // Tested after the send so that the OK to vKill still goes out before the close.
                if (stub_.kill_requested()) {
                    drop_client("the debugger ended the simulation");
                    return;
                }
                // drop_client is not used here, since its connection_lost would stop the core that
                // the detach has set running.
                if (stub_.detached()) {
                    // After a detach the connection ends and the core runs on.
                    ::close(client_);
                    client_ = -1;
                    stub_.connection_closed();
                    if (on_note) on_note("debugger detached; the core runs on");
                }
            }
        }
    }
}

bool GdbServer::run_ended(Stop s) {
    if (client_ < 0) return false;
    const std::string r = stub_.run_ended(s);
    if (r.empty()) return false;
    send(r);
    return true;
}

bool GdbServer::fault_entered() {
    if (client_ < 0) return false;
    const std::string r = stub_.fault_stop();
    if (r.empty()) return false;
    send(r);
    return true;
}

}  // namespace sim::debug
