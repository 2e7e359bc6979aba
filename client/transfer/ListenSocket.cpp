#include "client/transfer/ListenSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/ErrorLog.h"

namespace {

// Descriptor 0 stands for "no socket".
int AwayFromZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

void SetPeerOptions(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    linger noLinger{};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
}

// How often the accept thread looks at its running flag while no one connects.
constexpr int kAcceptPollMs = 200;

}  // namespace

CListenSocket::CListenSocket(AcceptHandler onAccepted) : onAccepted_(std::move(onAccepted)) {}

CListenSocket::~CListenSocket() {
    running_.store(false);
    int fd = fd_.load();
    if (fd != 0) shutdown(fd, SHUT_RDWR);  // wakes a waiting accept
    if (thread_.joinable()) {
        if (!exit_.Wait(kStopWaitMs))
            ErrorLog::Write("CListenSocket::~CListenSocket:accept thread still running");
        // Past the bound it can only be handing over a socket; it touches our members.
        thread_.join();
    }
    fd = fd_.exchange(0);
    if (fd != 0) close(fd);
    std::lock_guard guard(listLock_);
    accepted_.clear();
}

bool CListenSocket::Listen(uint16_t port, const std::string& bindAddress) {
    if (fd_.load() != 0) return true;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0 || (fd = AwayFromZero(fd)) < 0) return false;
    SetPeerOptions(fd);
    // A relay that restarts must get its port back while old connections linger in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(port);
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bindAddress.empty() || inet_pton(AF_INET, bindAddress.c_str(), &self.sin_addr) == 1;
    ok = ok && bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
         listen(fd, SOMAXCONN) == 0;
    if (!ok) {
        close(fd);
        return false;
    }
    port_ = port;
    fd_.store(fd);
    return true;
}

void CListenSocket::StartAccepting() {
    int fd = fd_.load();
    if (fd == 0 || thread_.joinable()) return;
    exit_.Reset();
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    running_.store(true);
    thread_ = std::thread([this] { AcceptThrd(); });
}

void CListenSocket::AcceptThrd() {
    bool more = true;
    while (more && running_.load())
        Guarded("CListenSocket::Accept", [&] { more = Accept(); });
    exit_.Set();
}

bool CListenSocket::Accept() {
    int fd = fd_.load();
    if (fd == 0) return false;
    // Waits in short steps, so a cleared running flag ends the thread even if no one connects.
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, kAcceptPollMs);
    if (rc < 0) return errno == EINTR;
    if (rc == 0) return true;
    if (!running_.load()) return false;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int s = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (s < 0) {
        // A connection that went away before it was taken is no reason to stop listening.
        return errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EMFILE ||
               errno == ENFILE || errno == ENOBUFS || errno == ENOMEM || errno == EPROTO;
    }
    s = AwayFromZero(s);
    if (s < 0) return true;
    {
        std::lock_guard guard(listLock_);
        if (accepted_.size() >= maximum_.load()) {
            close(s);
            return true;
        }
        accepted_.push_back(s);
    }
    SetPeerOptions(s);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    if (onAccepted_) onAccepted_(s, text);
    return true;
}

void CListenSocket::Remove(int fd) {
    std::lock_guard guard(listLock_);
    auto it = std::find(accepted_.begin(), accepted_.end(), fd);
    if (it != accepted_.end()) accepted_.erase(it);
}

size_t CListenSocket::Count() const {
    std::lock_guard guard(listLock_);
    return accepted_.size();
}
