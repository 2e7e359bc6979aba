#include "server/UdpService.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace {

// Large enough for any datagram, so an oversized one is seen whole and dropped instead of
// being passed on cut.
constexpr size_t kReceiveBufferSize = 65536;

constexpr auto kCompleteRepeat = std::chrono::seconds(1);

// Datagrams a receiving loop reads from one port before it hands them over.
constexpr size_t kHandOverDatagrams = 64;

}  // namespace

struct UdpService::Port {
    explicit Port(asio::io_context& io) : socket(io) {}
    ~Port() {
        if (sendFd >= 0) ::close(sendFd);
    }
    asio::ip::udp::socket socket;  // touched by the receiving loop only
    // With a receiving loop of its own: the same socket for the service's sends, so that the
    // two threads share no socket object.
    int sendFd = -1;
    bool stopped = false;  // the service's: Stop() came, nothing more is handled
    uint16_t number = 0;
    // Relay pair served by this port (odd kind), 0 on the two ports that belong to no pair.
    int keyKind = 0;
    HeaderForm form = HeaderForm::Media;
    asio::ip::udp::endpoint from;
    std::array<uint8_t, kReceiveBufferSize> buffer;
};

bool ClientPorts::IsComplete() const {
    return std::all_of(ports.begin(), ports.end(), [](uint16_t p) { return p != 0; });
}

void ClientPorts::CopyTo(OnlineUser& user) const {
    user.address = AddressText();
    for (int k = 1; k <= kSocketKindCount; ++k) user.SetPort(k, Port(k));
}

UdpService::UdpService(asio::io_context& io, UdpRegistryListener* listener)
    : io_(io), listener_(listener) {}

UdpService::~UdpService() { Stop(); }

void UdpService::Log(std::string_view line) const {
    if (options_.log)
        options_.log(line);
    else
        std::cerr << "udp: " << line << '\n';
}

bool UdpService::Start(const UdpServiceOptions& options, std::string* error) {
    Stop();
    options_ = options;
    auto fail = [&](std::string why) {
        ports_.clear();
        if (error) *error = why;
        Log(why);
        return false;
    };

    asio::error_code ec;
    auto address = asio::ip::make_address_v4(options.address, ec);
    if (ec) return fail("bad UDP address " + options.address);
    ignored_.clear();
    for (const auto& text : options.ignoreFrom) {
        auto a = asio::ip::make_address_v4(text, ec);
        if (ec) return fail("bad address in the UDP ignore list: " + text);
        ignored_.push_back(a);
    }

    for (uint16_t number : kServerUdpPorts) {
        auto port = std::make_shared<Port>(options.receiveOn ? *options.receiveOn : io_);
        port->number = number;
        port->keyKind = RelayKeyKindOfPort(number);
        port->form = port->keyKind ? FormOfKind(port->keyKind) : HeaderForm::Media;
        asio::ip::udp::endpoint local(address, number);
        port->socket.open(asio::ip::udp::v4(), ec);
        if (!ec) port->socket.bind(local, ec);
        // Forwards go out from the receiving handler; a full send buffer drops the datagram
        // instead of stalling every session.
        if (!ec) port->socket.non_blocking(true, ec);
        if (!ec && options.receiveOn) {
            port->sendFd = ::dup(port->socket.native_handle());
            if (port->sendFd < 0) ec = asio::error_code(errno, asio::system_category());
        }
        if (ec)
            return fail("cannot bind UDP " + options.address + ":" + std::to_string(number) + ": " +
                        ec.message());
        ports_.push_back(std::move(port));
    }
    for (auto& port : ports_) {
        if (options_.receiveOn)
            asio::post(*options_.receiveOn, [this, port] { ReceiveOnLoop(port); });
        else
            Receive(port);
    }
    Log("UDP registration and relay ports bound on " + options.address);
    return true;
}

void UdpService::Stop() {
    for (auto& port : ports_) {
        port->stopped = true;
        auto close = [port] {
            asio::error_code ec;
            port->socket.close(ec);
        };
        if (options_.receiveOn)
            asio::post(*options_.receiveOn, close);
        else
            close();
    }
    // Receive handlers still queued own their port and run with operation_aborted.
    ports_.clear();
}

void UdpService::Receive(const std::shared_ptr<Port>& port) {
    port->socket.async_receive_from(
        asio::buffer(port->buffer), port->from, [this, port](const asio::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || !port->socket.is_open()) return;
            if (!ec) HandleGuarded(*port, port->from, std::span<const uint8_t>(port->buffer.data(), n));
            // Errors such as ICMP port-unreachable reported on a later read are not fatal.
            Receive(port);
        });
}

// The receiving loop: waits for a datagram, reads what the port holds (up to a bound) and
// hands it to the service's io_context; the next wait starts once the service has had them,
// so a flood waits in the socket, not in memory.
void UdpService::ReceiveOnLoop(const std::shared_ptr<Port>& port) {
    port->socket.async_wait(asio::ip::udp::socket::wait_read, [this, port](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted || !port->socket.is_open()) return;
        std::vector<Datagram> batch;
        for (size_t i = 0; i < kHandOverDatagrams; ++i) {
            asio::error_code rec;
            const size_t n = port->socket.receive_from(asio::buffer(port->buffer), port->from, 0, rec);
            if (rec == asio::error::would_block || rec == asio::error::try_again) break;
            if (rec) continue;  // such as ICMP port-unreachable of an earlier send
            batch.push_back({port->from, std::vector<uint8_t>(port->buffer.begin(),
                                                              port->buffer.begin() + n)});
        }
        asio::post(io_, [this, port, batch = std::move(batch)] {
            if (port->stopped) return;
            for (const Datagram& d : batch) HandleGuarded(*port, d.from, d.bytes);
            asio::post(port->socket.get_executor(), [this, port] { ReceiveOnLoop(port); });
        });
    });
}

void UdpService::HandleGuarded(Port& port, const asio::ip::udp::endpoint& from,
                               std::span<const uint8_t> datagram) {
    try {
        Handle(port, from, datagram);
    } catch (const std::exception& e) {
        Log(std::string("UdpService::Handle: ") + e.what());
    } catch (...) {
        Log("UdpService::Handle");
    }
}

asio::error_code UdpService::SendFrom(Port& port, std::span<const uint8_t> datagram,
                                      const asio::ip::udp::endpoint& to) {
    asio::error_code ec;
    if (port.sendFd < 0) {
        port.socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
        return ec;
    }
    if (::sendto(port.sendFd, datagram.data(), datagram.size(), MSG_DONTWAIT, to.data(),
                 static_cast<socklen_t>(to.size())) < 0)
        ec = asio::error_code(errno, asio::system_category());
    return ec;
}

void UdpService::Handle(Port& port, const asio::ip::udp::endpoint& source,
                        std::span<const uint8_t> datagram) {
    ++counters_.received;
    const size_t length = datagram.size();
    const auto from = source.address();
    const size_t maxSize =
        port.form == HeaderForm::Media ? kMediaDatagramSize : kTransferDatagramSize;
    if (!from.is_v4() || length > maxSize ||
        std::find(ignored_.begin(), ignored_.end(), from.to_v4()) != ignored_.end()) {
        ++counters_.dropped;
        return;
    }
    auto fields = ReadPacketFields(datagram, port.form);
    if (!fields) {
        ++counters_.dropped;
        return;
    }
    if (fields->code == kPacketEcho) {
        HandleEcho(port, source, *fields, datagram);
        return;
    }
    // No client sends a stop to another: passed on, it would let anyone end a peer's transfer
    // socket through the relay.
    if (port.keyKind == 0 || fields->code == kPacketStop) {
        ++counters_.dropped;
        return;
    }
    // Only a registered client's own address may send in its name: anyone else could use the
    // relay to reach a client with forged traffic.
    auto sender = clients_.find(fields->sender);
    if (sender == clients_.end() || sender->second.address != from.to_v4()) {
        ++counters_.dropped;
        return;
    }
    Forward(port, fields->addressee, datagram);
}

void UdpService::HandleEcho(Port& port, const asio::ip::udp::endpoint& source, const PacketFields& f,
                            std::span<const uint8_t> datagram) {
    const auto from = source.address().to_v4();
    // The key kind's echo is the out socket of the pair; every other kind on a relay port
    // counts as the in socket, as a relay takes it. The two ports outside the pairs only take
    // echoes that name a real kind.
    int kind;
    if (port.keyKind) {
        kind = RelayEchoTargetKind(port.keyKind, f.kind);
    } else if (IsSocketKind(static_cast<int>(f.kind))) {
        kind = static_cast<int>(f.kind);
    } else {
        ++counters_.dropped;
        return;
    }
    if (f.sender == 0 || (listener_ && !listener_->AcceptsEcho(f.sender, from))) {
        ++counters_.dropped;
        return;
    }

    auto it = clients_.find(f.sender);
    if (it == clients_.end()) {
        if (clients_.size() >= options_.maxClients) {
            ++counters_.dropped;
            if (!tableFullLogged_) Log("UDP registration table full; new clients are refused");
            tableFullLogged_ = true;
            return;
        }
        it = clients_.emplace(f.sender, ClientPorts{}).first;
        it->second.clientNumber = f.sender;
    }
    ++counters_.echoes;
    ClientPorts& c = it->second;
    const bool wasComplete = c.IsComplete();
    const bool changed = c.address != from || c.ports[kind - 1] != source.port();
    c.address = from;
    c.ports[kind - 1] = source.port();
    const bool complete = c.IsComplete();
    bool notifyComplete = false;
    if (complete) {
        auto now = std::chrono::steady_clock::now();
        auto& last = lastComplete_[f.sender];
        if (!wasComplete || changed || now - last >= kCompleteRepeat) {
            last = now;
            notifyComplete = true;
        }
        if (!wasComplete)
            Log("client " + std::to_string(f.sender) + " UDP registered from " + c.AddressText());
    }

    // A relay confirms every echo of a complete client (never the first, which only made the
    // entry).
    if (complete && port.keyKind) {
        const asio::error_code ec = port.form == HeaderForm::Media
                                        ? SendFrom(port, MakeMediaRelayConfirm(), source)
                                        : SendFrom(port, MakeTransferRelayConfirm(), source);
        if (!ec) ++counters_.confirmations;
    }

    // An echo that names an addressee is a route probe through this relay: pass it on, so the
    // addressee learns that the relay route to the sender works.
    if (port.keyKind && f.addressee != 0 && f.addressee != f.sender)
        Forward(port, f.addressee, datagram);

    // The core is told last: it may end the client's session (and Forget it) from a callback.
    if (changed && listener_) listener_->OnPortHeard(f.sender, kind, source);
    if (notifyComplete && listener_) listener_->OnAllPortsHeard(f.sender);
}

void UdpService::Forward(Port& port, uint32_t addressee, std::span<const uint8_t> datagram) {
    auto it = clients_.find(addressee);
    const uint16_t inPort = it == clients_.end() ? 0 : it->second.Port(port.keyKind + 1);
    if (inPort == 0) {
        ++counters_.dropped;
        return;
    }
    // The datagram goes out as it came: same bytes, same length, from the receiving socket.
    if (SendFrom(port, datagram, asio::ip::udp::endpoint(it->second.address, inPort)))
        ++counters_.dropped;
    else
        ++counters_.forwarded;
}

const ClientPorts* UdpService::Find(uint32_t clientNumber) const {
    auto it = clients_.find(clientNumber);
    return it == clients_.end() ? nullptr : &it->second;
}

void UdpService::Forget(uint32_t clientNumber) {
    clients_.erase(clientNumber);
    lastComplete_.erase(clientNumber);
}
