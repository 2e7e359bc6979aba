/*
 * Forwards datagrams between clients and runs the thread that obtains the relay role. That thread
 * offers the role while the state is asking; OnRelayOffer turns asking into allowed, and the next
 * pass binds the sockets and ends up running or failed. From then on each socket's receiving
 * thread feeds Handle, which enters echoes in the registry shared by the sockets and sends
 * datagrams on through Forward.
 */
#include "client/udp/TransmitServer.h"

#include <chrono>

#include "common/ExitFlag.h"
#include "common/ErrorLog.h"

namespace {

// Only the odd key kinds 1 to 13 have a class. The server uses the resulting pointers without a
// null check, so each registration port must map to one of these keys.
std::unique_ptr<CUdpBaseTransmitSocket> MakeTransmitSocket(CTransmitServer* owner, int keyKind) {
    switch (keyKind) {
        case 1:
            return std::make_unique<CCinemaVideoTransmitSocket>(owner);
        case 3:
            return std::make_unique<CCinemaAudioTransmitSocket>(owner);
        case 5:
            return std::make_unique<CFriendMovieVideoTransmitSocket>(owner);
        case 7:
            return std::make_unique<CFriendMovieAudioTransmitSocket>(owner);
        case 9:
            return std::make_unique<CFriendVideoTransmitSocket>(owner);
        case 11:
            return std::make_unique<CFriendAudioTransmitSocket>(owner);
        case 13:
            return std::make_unique<CTransferTransmitSocket>(owner);
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- CUdpBaseTransmitSocket

CUdpBaseTransmitSocket::CUdpBaseTransmitSocket(CTransmitServer* owner, int keyKind,
                                               const char* loopName)
    : owner_(owner), keyKind_(keyKind), loopName_(loopName) {}

CUdpBaseTransmitSocket::~CUdpBaseTransmitSocket() { StopReceiving(); }

void CUdpBaseTransmitSocket::ReceivingLoop() {
    if (keyKind_ == 0 || !owner_) return;
    std::array<uint8_t, kMediaDatagramSize> buffer{};
    // The buffer has the media size for both forms, and the span limits what a transfer socket
    // reads. The part of a datagram beyond the span is cut off by the receive call.
    const size_t size = Form() == HeaderForm::Media ? kMediaDatagramSize : kTransferDatagramSize;
    PollLoop(std::span<uint8_t>(buffer.data(), size), loopName_,
             [&](std::span<const uint8_t> d, const sockaddr_in& from) { Handle(d, from); });
}

void CUdpBaseTransmitSocket::Handle(std::span<const uint8_t> datagram, const sockaddr_in& from) {
    const auto f = ReadPacketFields(datagram, Form());
    if (!f) return;  // shorter than the header: nothing in it can be trusted
    // Anything but an echo is forwarded without touching the table, so ordinary traffic never
    // registers its sender.
    if (f->code != kPacketEcho) {
        Forward(f->addressee, datagram);
        return;
    }
    if (f->sender == 0) return;
    // The source address comes from the received datagram, not from its contents, so the table
    // holds the address and port the sender is seen at.
    const bool confirm = owner_->Registry().OnEcho(f->sender, f->kind, keyKind_,
                                                   DottedAddress(from), HostPort(from));
    if (confirm) {
        if (Form() == HeaderForm::Media) {
            const auto c = MakeMediaRelayConfirm();
            SendData(c.data(), c.size(), from);
        } else {
            const auto c = MakeTransferRelayConfirm();
            SendData(c.data(), c.size(), from);
        }
    }
    // A probe through this relay goes on to the peer it names, so that the peer learns that the
    // relay route to the sender works.
    if (f->addressee != 0 && f->addressee != f->sender) Forward(f->addressee, datagram);
}

void CUdpBaseTransmitSocket::Forward(uint32_t addressee, std::span<const uint8_t> datagram) {
    const auto target = owner_->Registry().ForwardTarget(addressee, keyKind_);
    if (!target) return;
    in_addr a{};
    // The table holds dotted text, so this converts it without a name lookup on the receiving
    // thread.
    if (!ResolveIPv4(target->address, a)) return;
    SendData(datagram.data(), datagram.size(), MakeSockAddr(a, target->port));
    // This class's SendData does not pause, so the pace is kept here. Datagrams dropped above cost
    // no pause, and confirmations are not paced.
    pacer_.Wait(UdpSendPause());
}

// ---------------------------------------------------------------- CTransmitServer

CTransmitServer::CTransmitServer(TransmitServerLink link) : link_(std::move(link)) {
    for (size_t i = 0; i < kRegistrationPorts.size(); ++i)
        sockets_[i] = MakeTransmitSocket(this, RelayKeyKindOfPort(kRegistrationPorts[i]));
}

CTransmitServer::~CTransmitServer() {
    // The check thread may still be binding and starting sockets, so it has to end before they are
    // stopped.
    StopCheck();
    // The sockets' threads use the table: they end first, before any socket is taken apart.
    for (auto& s : sockets_) s->StopReceiving();
    for (auto& s : sockets_) s.reset();
}

void CTransmitServer::StartCheck() {
    std::lock_guard guard(lock_);
    // A thread that has finished but was not joined is still joinable, so a second call does
    // nothing until StopCheck has joined it.
    if (check_.joinable()) return;
    exit_.Reset();
    check_ = std::thread([this] { CheckServerStatThrd(); });
}

void CTransmitServer::StopCheck() {
    // The flag is set before the wake, so that a woken sleeper finds it set and does not go back
    // to sleep.
    stop_.store(true);
    WakeStoppedSleepers();
    std::lock_guard guard(lock_);
    if (!check_.joinable()) return;
    // Bounded by the session's send time-out even when the wait runs out.
    exit_.Wait(kStopWaitMs);
    check_.join();
}

void CTransmitServer::OnRelayOffer() {
    int expected = kRelayAsking;
    // Changes the state only if it is still asking. A grant that arrives again while the relay
    // runs or has failed leaves the state alone and cannot cause a second Start.
    state_.compare_exchange_strong(expected, kRelayAllowed);
}

std::string CTransmitServer::FailureText() const {
    std::lock_guard guard(lock_);
    return failure_;
}

bool CTransmitServer::Start() {
    for (size_t i = 0; i < kRegistrationPorts.size(); ++i) {
        auto& s = sockets_[i];
        if (!s->Bind(link_.localAddress, kRegistrationPorts[i])) {
            std::lock_guard guard(lock_);
            failure_ = "端口绑定失败：" + std::to_string(kRegistrationPorts[i]);
            // The role stays off: the sockets bound so far would relay for nobody.
            for (size_t j = 0; j < i; ++j) {
                // Stop has to come before close: without a socket StopReceiving returns at once
                // and the thread would go on. If the third port fails, i is 2 and sockets 0 and 1
                // are undone here; the failed one holds no socket after Bind.
                sockets_[j]->StopReceiving();
                sockets_[j]->Close();
            }
            return false;
        }
        s->StartReceiving(1);
    }
    return true;
}

// The leading :: selects the free function. Without it the lookup would stop at this one-argument
// member and the call would not compile.
bool CTransmitServer::SleepUnlessStopped(int ms) { return ::SleepUnlessStopped(stop_, ms); }

void CTransmitServer::SendRunning() {
    ServerMsgHeader h;
    h.code = MSG_RELAY_STATUS;
    h.arg1 = static_cast<int32_t>(link_.clientNumber ? link_.clientNumber() : 0);
    if (link_.sendServerMsg) link_.sendServerMsg(h);
}

void CTransmitServer::Announce() {
    if (state_.load() == kRelayRunning) SendRunning();
}

void CTransmitServer::CheckServerStatThrd() {
    bool done = false;
    while (!done && !stop_.load() && !ExitRequested()) {
        Guarded("CTransmitServer::CheckServerStatThrd", [&] {
            // Read again on each pass, so an offer carries the client number as it is at that
            // moment.
            const uint32_t self = link_.clientNumber ? link_.clientNumber() : 0;
            switch (state_.load()) {
                case kRelayAsking: {
                    ServerMsgHeader h;
                    h.code = MSG_RELAY_OFFER;
                    h.text = link_.localAddress;
                    h.sender = self;
                    if (link_.sendServerMsg) link_.sendServerMsg(h);
                    break;
                }
                case kRelayAllowed:
                    if (!Start()) {
                        state_ = kRelayFailed;
                        ErrorLog::Write("CTransmitServer::Start:" + FailureText());
                        done = true;
                        // Leaves only the lambda; done is what ends the loop, and it also skips
                        // the sleep.
                        return;
                    }
                    SendRunning();
                    state_ = kRelayRunning;
                    break;
                // Reached on the pass after a successful start. At the default period, a grant
                // that arrives during a sleep is acted on within about a second, and the thread
                // ends about a second after that.
                default:
                    done = true;
                    return;
            }
        });
        if (!done) SleepUnlessStopped(checkMs_.load());
    }
    // Set on the way out of the loop, so that StopCheck's wait can return early.
    exit_.Set();
}
