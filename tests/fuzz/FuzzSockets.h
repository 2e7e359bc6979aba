#pragma once

// The TCP side of the fuzz targets that speak to a real listener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace fuzz {

// A connection to `address`:`port`; the target stops when it cannot be made. Its close is a
// reset, so that thousands of connections a second leave no TIME_WAIT behind to use up the
// local ports.
inline int ConnectTcp(const char* address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("fuzz: connect to the listener");
        std::abort();
    }
    return fd;
}

// Every byte, unless the far end has gone.
inline void SendAll(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data = data.subspan(static_cast<size_t>(n));
    }
}

}  // namespace fuzz
