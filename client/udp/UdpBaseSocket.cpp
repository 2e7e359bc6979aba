/*
 * Sends and receives IPv4 UDP datagrams, with one receiving thread per socket and a pace for
 * senders. Bind must come before StartReceiving, whose thread runs the derived class's loop;
 * StopReceiving clears the running flag, wakes the thread's wait and joins it. The descriptor is
 * an atomic that each operation loads once, with -1 meaning no socket. Sends pass through the
 * virtual SendData, where CUdpBaseSocket adds the pause; the base sends without one.
 */
#include "client/udp/UdpBaseSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

std::atomic<int> g_udpSendPauseMs{5};

}  // namespace

// The value is clamped, not refused: -3 becomes 0, which turns pacing off, and 5000 becomes 1000.
void SetUdpSendPause(int ms) { g_udpSendPauseMs.store(std::clamp(ms, 0, 1000)); }
int UdpSendPause() { return g_udpSendPauseMs.load(); }

void SendPacer::Wait(int pauseMs) {
    using Clock = std::chrono::steady_clock;
    if (pauseMs <= 0) {
        // Forgets the schedule, so that a pause switched on later starts from the current time.
        next_ = {};
        return;
    }
    const auto pause = std::chrono::milliseconds(pauseMs);
    const auto now = Clock::now();
    // With a pause of 5 ms, a first call at 100 sets the slot to 105. A next call at 106 gives
    // 110, not 111, so the late millisecond is made up. At 125 the limit of 110 + 10 is passed and
    // a new schedule begins at 130.
    if (next_ == Clock::time_point{} || now > next_ + 2 * pause)
        next_ = now + pause;
    else
        next_ += pause;
    // The slot may already be past, as with a slot of 105 and a call at 114, which gives 110; the
    // sleep then returns at once.
    std::this_thread::sleep_until(next_);
}

bool ResolveIPv4(const std::string& host, in_addr& out) {
    if (host.empty()) return false;
    // Dotted text is tried first, because a name lookup can block the calling thread for a long
    // time.
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    // The hints ask for AF_INET only, which is what makes this cast valid. The address is copied
    // out before the list is freed.
    out = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
    return true;
}

sockaddr_in MakeSockAddr(in_addr address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address;
    a.sin_port = htons(port);
    return a;
}

std::string DottedAddress(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) return {};
    return text;
}

// ---------------------------------------------------------------- UdpSocketCore

UdpSocketCore::~UdpSocketCore() {
    // The stop may time out, or do nothing when the socket is already closed. JoinThread then
    // waits without a limit, since destroying a joinable std::thread would end the program. The
    // descriptor is closed last, after the thread that reads it.
    StopReceiving();
    JoinThread();
    Close();
}

bool UdpSocketCore::Bind(const std::string& address, uint16_t port) {
    in_addr local{};
    if (!ResolveIPv4(address, local)) {
        Close();
        return false;
    }
    // Any failure leaves the object without a socket, the old one included.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        Close();
        return false;
    }
    const sockaddr_in a = MakeSockAddr(local, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        Close();
        return false;
    }
    // The new descriptor goes in only once it is bound. A sender on another thread loads either
    // the old or the new one, never -1 in between.
    const int old = fd_.exchange(fd);
    if (old >= 0) close(old);
    return true;
}

bool UdpSocketCore::StartReceiving(int /*priority*/) {
    if (!HasSocket()) return false;
    std::lock_guard guard(threadLock_);
    if (running_.load()) return true;
    // A loop that ended by itself (code 1907) leaves its thread to be joined.
    if (thread_.joinable()) thread_.join();
    const int fd = fd_.load();
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    wake_.Clear();  // an earlier stop's wake
    exit_.Reset();
    // Set before the thread exists: the loop tests it on entry and would end at once otherwise.
    // Setting it inside the thread could also undo a stop that came first.
    running_.store(true);
    thread_ = std::thread([this] {
        ReceivingLoop();
        running_.store(false);
        // Comes after the flag is cleared, so whoever waits on the event then sees Running() as
        // false.
        exit_.Set();
    });
    return true;
}

bool UdpSocketCore::StopReceiving() {
    if (!HasSocket()) return false;
    bool started;
    {
        std::lock_guard guard(threadLock_);
        // A loop that ended by itself has cleared the flag but still left a thread to join, so the
        // flag alone is not enough.
        started = thread_.joinable();
    }
    // The exchange stands first so that the flag is cleared in either case; behind started it
    // would be skipped.
    if (running_.exchange(false) || started) {
        wake_.Wake();
        // After a time-out the thread stays joinable, and a later StartReceiving or the destructor
        // joins it.
        if (exit_.Wait(kStopWaitMs)) JoinThread();
    }
    return true;
}

void UdpSocketCore::JoinThread() {
    std::lock_guard guard(threadLock_);
    // A thread cannot join itself, so a call from the receiving thread leaves the join to another
    // one.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void UdpSocketCore::Close() {
    // The exchange hands the descriptor to one caller only, so a repeated Close does not close a
    // number the system may have reused.
    const int fd = fd_.exchange(-1);
    if (fd >= 0) close(fd);
}

uint16_t UdpSocketCore::LocalPort() const {
    const int fd = fd_.load();
    if (fd < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return HostPort(a);
}

int UdpSocketCore::SendDatagram(const void* buffer, size_t length, const sockaddr_in& to) {
    const int fd = fd_.load();
    if (fd < 0 || !buffer) return SOCK_ERROR;
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        // A signal restarts the wait with the full time, so interruptions can stretch it beyond
        // one second.
        ready = poll(&p, 1, kSendWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return SOCK_ERROR;
    if (ready == 0 || !(p.revents & POLLOUT)) return SOCK_TIMEOUT;
    const ssize_t sent =
        sendto(fd, buffer, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent < 0 ? SOCK_ERROR : SOCK_OK;
}

int UdpSocketCore::SendData(const void* buffer, size_t length, const sockaddr_in& to) {
    return SendDatagram(buffer, length, to);
}

int UdpSocketCore::SendTo(const void* buffer, size_t length, const std::string& host,
                           uint16_t port) {
    if (!HasSocket() || !buffer) return SOCK_ERROR;
    in_addr a{};
    if (!ResolveIPv4(host, a)) return SOCK_ERROR;
    // Goes through the virtual SendData, so a derived class's pause applies here too.
    return SendData(buffer, length, MakeSockAddr(a, port));
}

int UdpSocketCore::ReceiveData(void* buffer, size_t capacity, sockaddr_in& from, size_t& count,
                               int waitMs) {
    const int fd = fd_.load();
    if (fd < 0 || !buffer) return SOCK_ERROR;
    if (const int ready = WaitReadable(wake_, fd, waitMs); ready != SOCK_OK) return ready;
    socklen_t len = sizeof from;
    // Readiness is only a hint: the datagram can be gone by now. MSG_DONTWAIT turns that into a
    // time-out instead of a block that a stop could not wake.
    const ssize_t got =
        recvfrom(fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? SOCK_TIMEOUT : SOCK_ERROR;
    count = static_cast<size_t>(got);
    return got == 0 ? SOCK_CLOSED : SOCK_OK;
}

// ---------------------------------------------------------------- CUdpBaseSocket

int CUdpBaseSocket::SendData(const void* buffer, size_t length, const sockaddr_in& to) {
    const int rc = SendDatagram(buffer, length, to);
    // A failed send returns without pausing and takes no slot of the schedule.
    if (rc != SOCK_OK) return rc;
    // The pause belongs to the sending thread: each thread keeps its own pace over all sockets.
    thread_local SendPacer pacer;
    pacer.Wait(UdpSendPause());
    return SOCK_OK;
}

int CUdpBaseSocket::SendEcho(const sockaddr_in& to, uint32_t clientNumber, int kind,
                             HeaderForm form, uint32_t destination) {
    if (form == HeaderForm::Media) {
        const auto echo = MakeMediaEcho(clientNumber, kind, destination);
        return SendData(echo.data(), echo.size(), to);
    }
    const auto echo = MakeTransferEcho(clientNumber, kind, destination);
    return SendData(echo.data(), echo.size(), to);
}

int CUdpBaseSocket::SendEcho(const std::string& host, uint16_t port, uint32_t clientNumber,
                             int kind, HeaderForm form, uint32_t destination) {
    // Checked before resolving, so a missing socket does not cost a name lookup.
    if (!HasSocket()) return SOCK_ERROR;
    in_addr a{};
    if (!ResolveIPv4(host, a)) return SOCK_ERROR;
    return SendEcho(MakeSockAddr(a, port), clientNumber, kind, form, destination);
}
