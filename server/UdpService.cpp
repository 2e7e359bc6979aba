#include "server/UdpService.h"

#include <algorithm>
#include <iostream>

namespace {

// Large enough for any datagram, so an oversized one is seen whole and dropped instead of
// being passed on cut.
constexpr size_t kReceiveBufferSize = 65536;

constexpr auto kCompleteRepeat = std::chrono::seconds(1);

}  // namespace

struct UdpService::Port {
    explicit Port(asio::io_context& io) : socket(io) {}
    asio::ip::udp::socket socket;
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
        auto port = std::make_shared<Port>(io_);
        port->number = number;
        port->keyKind = RelayKeyKindOfPort(number);
        port->form = port->keyKind ? FormOfKind(port->keyKind) : HeaderForm::Media;
        asio::ip::udp::endpoint local(address, number);
        port->socket.open(asio::ip::udp::v4(), ec);
        if (!ec) port->socket.bind(local, ec);
        // Forwards go out from the receiving handler; a full send buffer drops the datagram
        // instead of stalling every session.
        if (!ec) port->socket.non_blocking(true, ec);
        if (ec)
            return fail("cannot bind UDP " + options.address + ":" + std::to_string(number) + ": " +
                        ec.message());
        ports_.push_back(std::move(port));
    }
    for (auto& port : ports_) Receive(port);
    Log("UDP registration and relay ports bound on " + options.address);
    return true;
}

void UdpService::Stop() {
    for (auto& port : ports_) {
        asio::error_code ec;
        port->socket.close(ec);
    }
    // Receive handlers still queued own their port and run with operation_aborted.
    ports_.clear();
}

void UdpService::Receive(const std::shared_ptr<Port>& port) {
    port->socket.async_receive_from(
        asio::buffer(port->buffer), port->from, [this, port](const asio::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || !port->socket.is_open()) return;
            if (!ec) {
                try {
                    Handle(*port, n);
                } catch (const std::exception& e) {
                    Log(std::string("UdpService::Handle: ") + e.what());
                } catch (...) {
                    Log("UdpService::Handle");
                }
            }
            // Errors such as ICMP port-unreachable reported on a later read are not fatal.
            Receive(port);
        });
}

void UdpService::Handle(Port& port, size_t length) {
    ++counters_.received;
    std::span<const uint8_t> datagram(port.buffer.data(), length);
    const auto from = port.from.address();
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
        HandleEcho(port, *fields, datagram);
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

void UdpService::HandleEcho(Port& port, const PacketFields& f, std::span<const uint8_t> datagram) {
    const auto from = port.from.address().to_v4();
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
    const bool changed = c.address != from || c.ports[kind - 1] != port.from.port();
    c.address = from;
    c.ports[kind - 1] = port.from.port();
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
        asio::error_code ec;
        if (port.form == HeaderForm::Media)
            port.socket.send_to(asio::buffer(MakeMediaRelayConfirm()), port.from, 0, ec);
        else
            port.socket.send_to(asio::buffer(MakeTransferRelayConfirm()), port.from, 0, ec);
        if (!ec) ++counters_.confirmations;
    }

    // An echo that names an addressee is a route probe through this relay: pass it on, so the
    // addressee learns that the relay route to the sender works.
    if (port.keyKind && f.addressee != 0 && f.addressee != f.sender)
        Forward(port, f.addressee, datagram);

    // The core is told last: it may end the client's session (and Forget it) from a callback.
    const asio::ip::udp::endpoint source = port.from;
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
    asio::error_code ec;
    port.socket.send_to(asio::buffer(datagram.data(), datagram.size()),
                        asio::ip::udp::endpoint(it->second.address, inPort), 0, ec);
    if (ec)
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
