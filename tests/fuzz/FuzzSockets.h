#pragma once

// The socket side of the fuzz targets that speak to a real listener or service.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

namespace fuzz {

// A failure of the harness itself, not of the code under test: it says so and ends the run with
// an exit code of its own, so that it is never taken for a crash of the product.
[[noreturn]] inline void HarnessFault(const char* what) {
    const int e = errno;
    std::fprintf(stderr, "fuzz harness fault (not the code under test): %s: %s\n", what,
                 std::strerror(e));
    std::fflush(stderr);
    std::_Exit(3);
}

// A loopback address that belongs to this process: the fixed ports the product binds are shared
// by every worktree, test and fuzz run on the machine, and a run bound to its own address
// collides with none of them (they use 127.0.x.y). A process id is below 2^22.
inline const std::string& OwnLoopbackAddress() {
    static const std::string address = [] {
        const unsigned pid = static_cast<unsigned>(getpid());
        return "127." + std::to_string(100 + ((pid >> 16) & 63)) + "." +
               std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255);
    }();
    return address;
}

// Waits out a connect that a signal interrupted (libFuzzer's timer is a SIGALRM without
// SA_RESTART): the connection goes on being made in the kernel.
inline int FinishConnect(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do rc = poll(&p, 1, 10000);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0) return -1;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
    errno = error;
    return error == 0 ? 0 : -1;
}

// Local addresses to make connections from (127.250.0.1 and on): a connection whose stream this
// side ends (shutdown) and the far end then closes leaves a TIME_WAIT here for a minute whatever
// the close does, and thousands a second from one address to one listener use up the local
// ports of that address pair. `NextSourceAddress` takes them in turn.
inline constexpr int kSourceAddresses = 64;
inline in_addr SourceAddress(unsigned index) {
    in_addr a{};
    a.s_addr = htonl((127u << 24) | (250u << 16) | (index % kSourceAddresses + 1));
    return a;
}
inline in_addr NextSourceAddress() {
    static unsigned next = 0;
    return SourceAddress(next++);
}

// A connection from `source` to `address`:`port`. Its close is a reset, so that a connection
// this side closes first leaves no TIME_WAIT behind. A moment without a free local port is
// waited out; any other failure is a harness fault.
inline int ConnectTcp(const std::string& address, uint16_t port, in_addr source) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) HarnessFault("address");
    for (int attempt = 0;; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) HarnessFault("socket");
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // The port is chosen at connect, where only the whole address pair must be unused.
        const int noPort = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = source;
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            HarnessFault("bind to a source address");
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (rc != 0 && (errno == EINTR || errno == EINPROGRESS)) rc = FinishConnect(fd);
        if (rc == 0) return fd;
        const int e = errno;
        close(fd);
        errno = e;
        if ((e == EADDRNOTAVAIL || e == EAGAIN) && attempt < 400) {
            usleep(25000);
            continue;
        }
        HarnessFault("connect to the listener");
    }
}

// Every byte, unless the far end has gone.
inline void SendAll(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data = data.subspan(static_cast<size_t>(n));
    }
}

// Whether the far end has ended the connection; whatever it sent is read away.
inline bool PeerHasClosed(int fd) {
    uint8_t sink[65536];
    for (;;) {
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

}  // namespace fuzz
