/*
 * Accepts TCP connections and relays packets between them by client number. A connection
 * alternates between reading a header and its body, then hands the whole packet to OnPacket, which
 * forwards it, joins the connection to a number or drops it. connections_ holds the open
 * connections, and joined_ maps client numbers to some of them. Both belong to the thread that
 * runs io_, so an answer computed on another loop is posted back before it touches them.
 */
#include "server/RelayListener.h"

#include <iostream>

#include "server/Listen.h"

// Handlers of pending reads and writes hold a shared pointer to the connection, so it outlives its
// removal from the listener's tables until the last of them has run.
class RelayListener::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(RelayListener& owner, asio::ip::tcp::socket socket)
        : owner_(owner), socket_(std::move(socket)) {}

    void Start() { ReadHeader(); }

    // Queues one whole packet; false when the queue is over its bound (the packet is dropped).
    bool Send(std::span<const uint8_t> packet) {
        // The packet being written still counts towards the bound. With the default of 1048576
        // bytes and 1048000 queued, a packet of 1000 is refused while one of 500 fits.
        if (closed_) return false;
        if (queuedBytes_ + packet.size() > owner_.options_.maxQueuedBytes) return false;
        queue_.emplace_back(packet.begin(), packet.end());
        queuedBytes_ += packet.size();
        // A write is started only when the queue was empty before. Otherwise one is already under
        // way and its handler goes on to this packet; two overlapping async_write calls could mix
        // their bytes on the stream.
        if (queue_.size() == 1) WriteNext();
        return true;
    }

    void Close() {
        if (closed_) return;
        // Set before the socket is closed: the cancelled reads and writes still call their
        // handlers, and Lost then returns without going to the owner a second time.
        closed_ = true;
        asio::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    asio::ip::address Remote() const {
        asio::error_code ec;
        auto ep = socket_.remote_endpoint(ec);
        // Gives the default (unspecified) address when the peer is already gone.
        return ec ? asio::ip::address() : ep.address();
    }

private:
    void ReadHeader() {
        auto self = shared_from_this();
        asio::async_read(socket_, asio::buffer(packet_.data(), TransferHeader::kSize),
                         [this, self](const asio::error_code& ec, size_t) {
                             if (ec) return Lost();
                             auto h = TransferHeader::Unpack(
                                 std::span<const uint8_t>(packet_.data(), TransferHeader::kSize));
                             // The announced length counts only for a pack request. Pack data has
                             // a fixed size, and other codes are taken as a bare header, including
                             // unknown ones, which OnPacket answers by dropping the connection.
                             size_t body = 0;
                             if (h->code == kPacketPackData)
                                 body = kPackDataSize;
                             else if (h->code == kPacketPackRequest)
                                 body = h->length;
                             ReadBody(*h, body);
                         });
    }

    void ReadBody(const TransferHeader& h, size_t body) {
        auto self = shared_from_this();
        auto done = [this, self, h, body](const asio::error_code& ec, size_t) {
            if (ec) return Lost();
            // The span points into packet_, so it is valid only during this call; the next read
            // overwrites it. Send therefore copies what it queues.
            owner_.OnPacket(self, h,
                            std::span<const uint8_t>(packet_.data(), TransferHeader::kSize + body));
            if (!closed_) ReadHeader();
        };
        // Without a body the packet is complete, so the handler is called directly instead of
        // starting an empty read.
        if (body == 0) return done({}, 0);
        // Growing keeps the header bytes already read, which are needed because the packet is
        // passed on header included. The buffer must not be resized once the read below has
        // started.
        if (packet_.size() < TransferHeader::kSize + body)
            packet_.resize(TransferHeader::kSize + body);
        asio::async_read(socket_, asio::buffer(packet_.data() + TransferHeader::kSize, body),
                         std::move(done));
    }

    void WriteNext() {
        auto self = shared_from_this();
        // The buffer refers to the front element, so that element stays in the queue until the
        // write is done. Appending to a deque leaves references to its elements valid, so Send may
        // add packets meanwhile.
        asio::async_write(socket_, asio::buffer(queue_.front()),
                          [this, self](const asio::error_code& ec, size_t) {
                              if (ec) return Lost();
                              queuedBytes_ -= queue_.front().size();
                              queue_.pop_front();
                              if (!queue_.empty()) WriteNext();
                          });
    }

    void Lost() {
        if (closed_) return;
        owner_.Drop(shared_from_this());
    }

    RelayListener& owner_;
    asio::ip::tcp::socket socket_;
    bool closed_ = false;
    // The packet being read: grows to the largest body announced so far (at most 64 KiB).
    std::vector<uint8_t> packet_ = std::vector<uint8_t>(kTransferDatagramSize);
    std::deque<std::vector<uint8_t>> queue_;
    size_t queuedBytes_ = 0;
};

RelayListener::RelayListener(asio::io_context& io) : io_(io), acceptor_(io) {}

RelayListener::~RelayListener() { Stop(); }

void RelayListener::Log(std::string_view line) const {
    if (options_.log)
        options_.log(line);
    else
        std::cerr << "relay: " << line << '\n';
}

bool RelayListener::Start(const RelayListenerOptions& options, std::string* error) {
    // A running listener is stopped first, so Start can be repeated with other options. The
    // counters carry on across restarts.
    Stop();
    options_ = options;
    if (std::string why = ListenOn(acceptor_, options.address, options.port); !why.empty()) {
        why = "cannot listen on " + why;
        if (error) *error = why;
        Log(why);
        return false;
    }
    Log("relay listener on " + options.address + ":" + std::to_string(options.port));
    Accept();
    return true;
}

void RelayListener::Stop() {
    asio::error_code ec;
    acceptor_.close(ec);
    // Close does not call back into the listener, so the set stays unchanged while it is walked.
    for (const auto& c : connections_) c->Close();
    connections_.clear();
    joined_.clear();
}

void RelayListener::Accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        // A closed acceptor ends the chain of accepts. Other errors concern a single attempt, and
        // accepting goes on below.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (!ec) {
            // The limit is checked after the accept: with 1000 connections open, the next one is
            // taken and closed at once, and counted as refused.
            if (connections_.size() >= options_.maxConnections) {
                ++counters_.refused;
                asio::error_code ignored;
                socket.close(ignored);
            } else {
                asio::error_code ignored;
                // Small packets are sent on without waiting to be merged with later ones.
                socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                auto c = std::make_shared<Connection>(*this, std::move(socket));
                connections_.insert(c);
                ++counters_.accepted;
                c->Start();
            }
        }
        Accept();
    });
}

void RelayListener::PassOn(uint32_t addressee, std::span<const uint8_t> packet) {
    // The sender gets no notice of a drop; it shows only in the counters.
    auto it = joined_.find(addressee);
    if (it != joined_.end() && it->second->Send(packet))
        ++counters_.forwarded;
    else
        ++counters_.dropped;
}

void RelayListener::OnPacket(const std::shared_ptr<Connection>& c, const TransferHeader& h,
                             std::span<const uint8_t> packet) {
    switch (h.code) {
        case kPacketPackData:
        case kPacketPackRequest:
        case kPacketJoin:
            PassOn(h.addressee, packet);
            return;
        case kPacketLeaving:
            // The leaver is this connection, whatever client number it names: one connection
            // cannot take another's away.
            Drop(c);
            return;
        case kPacketEcho: {
            // An echo with client number 0 is ignored and leaves the connection open.
            if (h.sender == 0) return;
            if (!options_.acceptsClient) return Join(c, h.sender);
            if (!options_.checkOn) {
                if (options_.acceptsClient(h.sender, c->Remote())) return Join(c, h.sender);
                Log("relay: echo for client " + std::to_string(h.sender) + " refused");
                return;
            }
            // The check and its arguments are copied because the lambda runs on another loop,
            // where options_ and the socket must not be touched. Holding c keeps the connection
            // object alive until the answer is back on io_.
            asio::post(*options_.checkOn, [this, c, check = options_.acceptsClient,
                                           sender = h.sender, from = c->Remote()] {
                const bool accepted = check(sender, from);
                asio::post(io_, [this, c, sender, accepted] {
                    if (!connections_.count(c)) return;  // gone meanwhile
                    if (accepted)
                        Join(c, sender);
                    else
                        Log("relay: echo for client " + std::to_string(sender) + " refused");
                });
            });
            return;
        }
        default:
            Log("relay: unknown packet code " + std::to_string(h.code) + ", connection closed");
            Drop(c);
            return;
    }
}

// A repeated echo from the same connection changes nothing. One connection may hold several
// numbers: if A joined as 5 and 6 and B then joins as 5, A is closed and 6 is unmapped as well.
void RelayListener::Join(const std::shared_ptr<Connection>& c, uint32_t clientNumber) {
    auto it = joined_.find(clientNumber);
    if (it != joined_.end() && it->second != c) {
        // A newer connection of the same client replaces the old one.
        auto old = it->second;
        // The pointer was copied out of the map because Drop erases the entry that the iterator
        // refers to.
        Drop(old);
    }
    joined_[clientNumber] = c;
}

// The caller must hold its own shared pointer, since c is still used after both tables have let go
// of it. Dropping a connection twice does no harm.
void RelayListener::Drop(const std::shared_ptr<Connection>& c) {
    for (auto it = joined_.begin(); it != joined_.end();) {
        if (it->second == c)
            it = joined_.erase(it);
        else
            ++it;
    }
    connections_.erase(c);
    c->Close();
}
