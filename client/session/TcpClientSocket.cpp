#include "client/session/TcpClientSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/ErrorLog.h"

namespace {

std::mutex g_bindLock;
std::string g_bindAddress;

// Descriptor 0 stands for "no socket", so a socket must never get it.
int AwayFromZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

bool ResolveIPv4(const std::string& host, in_addr& out) {
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// Old thread priorities (-2 lowest .. 2 highest) to nice values of the calling thread. Only
// lowering is allowed without privileges, so normal and above stay as they are.
void ApplyPriority(int priority) {
    int nice = 0;
    if (priority <= -15)
        nice = 19;
    else if (priority <= -2)
        nice = 10;
    else if (priority == -1)
        nice = 5;
    if (nice) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

// A non-blocking connect that gives up after waitMs, so that a peer whose accept queue is full
// (its SYNs dropped) cannot hold the calling thread beyond its stop bound. Leaves fd blocking.
bool ConnectWithin(int fd, const sockaddr_in& peer, int waitMs) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
    if (!ok && (errno == EINPROGRESS || errno == EINTR)) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            int rc = poll(&p, 1, static_cast<int>(left));
            if (rc < 0 && errno == EINTR) continue;
            if (rc > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            break;
        }
    }
    return fcntl(fd, F_SETFL, flags) == 0 && ok;
}

}  // namespace

TcpClientSocket::TcpClientSocket() = default;

TcpClientSocket::~TcpClientSocket() { EndReceiving(); }

void TcpClientSocket::EndReceiving() {
    std::thread late;
    {
        std::lock_guard<std::recursive_mutex> guard(controlLock_);
        CloseSocket();
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // ended from its own loop, which returns right after
            return;
        }
        late = std::move(thread_);
    }
    // The loop did not return in time. It uses our members, so we wait for it rather than let
    // it go; its socket is shut down, so it ends on its next read.
    ErrorLog::Write("TcpClientSocket::EndReceiving:receiving thread still running");
    late.join();
}

void TcpClientSocket::SetBindAddress(const std::string& address) {
    std::lock_guard<std::mutex> guard(g_bindLock);
    g_bindAddress = address;
}

std::string TcpClientSocket::BindAddress() {
    std::lock_guard<std::mutex> guard(g_bindLock);
    return g_bindAddress;
}

void TcpClientSocket::StopThread() {
    if (running_.exchange(false) && thread_.get_id() != std::this_thread::get_id()) {
        wake_.Wake();
        exitEvent_.Wait(kStopWaitMs);
    }
    // Reap a thread whose loop has returned; signalling is its last act.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id() && exitEvent_.IsSet())
        thread_.join();
}

void TcpClientSocket::CloseSocket() {
    std::lock_guard<std::recursive_mutex> guard(controlLock_);
    int fd = fd_.load();
    // Wake a receive or send blocked in the middle of a block, then give the loop its bound.
    if (fd != 0) shutdown(fd, SHUT_RDWR);
    StopThread();
    fd = fd_.exchange(0);
    if (fd != 0) {
        std::lock_guard<std::mutex> send(sendLock_);
        close(fd);
    }
}

bool TcpClientSocket::Connect(const std::string& host, uint16_t port) {
    std::lock_guard<std::recursive_mutex> guard(controlLock_);
    CloseSocket();

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0 || (fd = AwayFromZero(fd)) < 0) return false;

    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    linger noLinger{};  // linger off: close returns at once, the system sends what is left
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    bool ok = ResolveIPv4(host, peer.sin_addr);

    std::string local = BindAddress();
    if (ok && !local.empty()) {
        sockaddr_in self{};
        self.sin_family = AF_INET;
        ok = inet_pton(AF_INET, local.c_str(), &self.sin_addr) == 1 &&
             bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0;
    }
    if (ok) ok = ConnectWithin(fd, peer, kConnectWaitMs);
    if (!ok) {
        close(fd);
        return false;
    }
    fd_.store(fd);
    return true;
}

bool TcpClientSocket::Attach(int handle) {
    std::lock_guard<std::recursive_mutex> guard(controlLock_);
    if (fd_.load() != 0 || handle <= 0) return false;
    fd_.store(handle);
    return true;
}

bool TcpClientSocket::StartReceiving(int priority) {
    std::lock_guard<std::recursive_mutex> guard(controlLock_);
    int fd = fd_.load();
    if (fd == 0) return false;
    if (running_.load()) return true;
    // A loop that was asked to stop but had not returned yet: give it its bound, then reap it.
    if (thread_.joinable()) {
        exitEvent_.Wait(kStopWaitMs);
        if (exitEvent_.IsSet()) {
            thread_.join();
        } else {
            ErrorLog::Write("TcpClientSocket::StartReceiving:previous thread still running");
            thread_.detach();
        }
    }
    running_.store(true);
    exitEvent_.Reset();
    wake_.Clear();  // an earlier stop's wake
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    thread_ = std::thread([this, priority] { ThreadBody(priority); });
    return true;
}

void TcpClientSocket::ThreadBody(int priority) {
    ApplyPriority(priority);
    Guarded("TcpClientSocket::ReceivingLoop", [&] { ReceivingLoop(); });
    exitEvent_.Set();
}

bool TcpClientSocket::StopReceiving() {
    std::lock_guard<std::recursive_mutex> guard(controlLock_);
    if (fd_.load() == 0) return false;
    StopThread();
    return true;
}

int TcpClientSocket::SendData(const void* data, size_t length) {
    if (data == nullptr) return SOCK_ERROR;
    std::lock_guard<std::mutex> guard(sendLock_);
    int fd = fd_.load();
    if (fd == 0) return SOCK_ERROR;

    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        rc = poll(&p, 1, kSendWaitMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return SOCK_ERROR;
    if (rc == 0 || !(p.revents & POLLOUT)) {
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return SOCK_ERROR;
        return SOCK_TIMEOUT;
    }

    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t left = length;
    while (left > 0) {
        ssize_t sent = send(fd, bytes, left, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return SOCK_ERROR;
        }
        // A blocking send waits for room by itself; a short count is a signal's doing.
        bytes += sent;
        left -= static_cast<size_t>(sent);
    }
    return SOCK_OK;
}

int TcpClientSocket::ReceiveData(void* buffer, size_t length, int waitMs) {
    int fd = fd_.load();
    if (fd == 0 || buffer == nullptr) return SOCK_ERROR;
    // Nothing to read: done, without taking bytes of the next block.
    if (length == 0) return SOCK_OK;

    if (const int ready = WaitReadable(wake_, fd, waitMs); ready != SOCK_OK) return ready;

    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t left = length;
    while (left > 0) {
        ssize_t got = recv(fd, bytes, left, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return SOCK_ERROR;
        }
        if (got == 0) return SOCK_CLOSED;
        bytes += got;
        left -= static_cast<size_t>(got);
        // The rest of the block is read the moment it arrives. A stalled peer holds the read
        // until the rest, a hang-up or a close, as a blocking read would; a stop ends it.
        if (left > 0) {
            switch (wake_.Wait(fd, -1)) {
                case WakeablePoll::Result::Readable:
                    break;
                case WakeablePoll::Result::Error:
                    return SOCK_ERROR;
                default:
                    return SOCK_TIMEOUT;
            }
        }
    }
    return SOCK_OK;
}
