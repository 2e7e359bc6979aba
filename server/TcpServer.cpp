#include "server/TcpServer.h"

#include <algorithm>
#include <array>
#include <deque>
#include <iostream>

#include "server/Listen.h"

class TcpServer::Connection : public std::enable_shared_from_this<Connection>, public SessionLink {
public:
    Connection(TcpServer& owner, asio::ip::tcp::socket socket)
        : owner_(owner), socket_(std::move(socket)) {
        asio::error_code ec;
        auto ep = socket_.remote_endpoint(ec);
        address_ = ec ? std::string("?") : ep.address().to_string();
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    }

    void Begin() {
        id_ = owner_.core_.Connect(this, ServerCore::Clock::now());
        ReadHeader();
    }

    void Send(const OutMsg& msg) override {
        if (closing_) return;
        queuedBytes_ += msg->size();
        if (queuedBytes_ > owner_.options_.maxQueuedBytes) {
            std::cerr << "tolvane-server: client at " << address_
                      << " does not read its messages, closing\n";
            Shut();
            return;
        }
        queue_.push_back(msg);
        // Write after the handlers that are ready now have run, so that the messages they
        // produce for this session go out together.
        if (writing_ == 0 && !flushPosted_) {
            flushPosted_ = true;
            asio::post(owner_.io_, [self = shared_from_this()] {
                self->flushPosted_ = false;
                if (self->writing_ == 0 && !self->queue_.empty() && !self->shut_) self->WriteNext();
            });
        }
    }

    void Close() override {
        if (closing_) return;
        closing_ = true;
        // Let the queued messages go out first; the write chain shuts the socket when done.
        if (queue_.empty())
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Shut(); });
    }

    std::string RemoteAddress() const override { return address_; }

    void Shut() {
        if (shut_) return;
        shut_ = true;
        closing_ = true;
        asio::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        // The core hears of it once, outside whatever handler is running now.
        asio::post(owner_.io_, [self = shared_from_this()] {
            self->owner_.core_.Disconnect(self->id_, ServerCore::Clock::now());
            self->owner_.Closed(self);
        });
    }

private:
    void ReadHeader() {
        asio::async_read(socket_, asio::buffer(header_),
                         [self = shared_from_this()](asio::error_code ec, size_t) {
                             if (ec || self->shut_) return self->Shut();
                             self->length_ = header_length(self->header_);
                             self->payload_.clear();
                             if (self->length_ == 0) return self->Deliver();
                             self->ReadPayload();
                         });
    }

    static size_t header_length(const std::array<uint8_t, kServerMsgHeaderSize>& h) {
        return static_cast<size_t>(h[2]) | static_cast<size_t>(h[3]) << 8;
    }

    // The buffer grows with what has arrived (doubling from a small start), so a header that
    // claims a large payload costs nothing until the bytes come.
    void ReadPayload() {
        const size_t have = payload_.size();
        const size_t step = std::min(length_ - have, std::max(kFirstChunk, have));
        payload_.resize(have + step);
        asio::async_read(socket_, asio::buffer(payload_.data() + have, step),
                         [self = shared_from_this()](asio::error_code ec, size_t) {
                             if (ec || self->shut_) return self->Shut();
                             if (self->payload_.size() < self->length_) return self->ReadPayload();
                             self->Deliver();
                         });
    }

    void Deliver() {
        if (!closing_) owner_.core_.Receive(id_, header_, payload_, ServerCore::Clock::now());
        if (payload_.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(payload_);
        if (!shut_) ReadHeader();
    }

    // Writes every queued message in one go (up to a bound): each message stays whole and in
    // order, and a busy session costs one system call per batch instead of one per message.
    void WriteNext() {
        batch_.clear();
        size_t bytes = 0;
        for (const OutMsg& m : queue_) {
            if (batch_.size() == kBatchMessages || (bytes > 0 && bytes + m->size() > kBatchBytes))
                break;
            batch_.push_back(asio::buffer(*m));
            bytes += m->size();
        }
        writing_ = batch_.size();
        asio::async_write(socket_, batch_,
                          [self = shared_from_this()](asio::error_code ec, size_t) {
                              if (ec) return self->Shut();
                              for (size_t i = 0; i < self->writing_; ++i) {
                                  self->queuedBytes_ -= self->queue_.front()->size();
                                  self->queue_.pop_front();
                              }
                              self->writing_ = 0;
                              if (!self->queue_.empty())
                                  self->WriteNext();
                              else if (self->closing_)
                                  self->Shut();
                          });
    }

    static constexpr size_t kBatchMessages = 256, kBatchBytes = 256 * 1024;
    static constexpr size_t kFirstChunk = 1024, kKeptCapacity = 4096;

    TcpServer& owner_;
    asio::ip::tcp::socket socket_;
    std::string address_;
    uint64_t id_ = 0;
    std::array<uint8_t, kServerMsgHeaderSize> header_{};
    std::vector<uint8_t> payload_;
    size_t length_ = 0;  // of the payload being read
    std::deque<OutMsg> queue_;
    std::vector<asio::const_buffer> batch_;
    size_t writing_ = 0;
    bool flushPosted_ = false;  // messages at the front of the queue that are being written
    size_t queuedBytes_ = 0;
    bool closing_ = false;
    bool shut_ = false;
};

TcpServer::TcpServer(asio::io_context& io, ServerCore& core)
    : io_(io), core_(core), acceptor_(io), workers_(io, core.Config().hash_threads) {
    core_.SetWorkRunner(&workers_);
}

TcpServer::~TcpServer() {
    Stop();
    core_.SetWorkRunner(nullptr);
}

bool TcpServer::Start(const TcpServerOptions& options, std::string* error) {
    options_ = options;
    if (std::string why = ListenOn(acceptor_, options.address, options.port); !why.empty()) {
        if (error) *error = why;
        return false;
    }
    Accept();
    return true;
}

void TcpServer::Stop() {
    stopping_ = true;
    asio::error_code ec;
    acceptor_.close(ec);
    for (auto c : std::set<std::shared_ptr<Connection>>(connections_)) c->Shut();
}

void TcpServer::Accept() {
    acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopping_) return;
        if (!ec) {
            asio::error_code aec;
            auto remote = socket.remote_endpoint(aec);
            std::string from = aec ? std::string("?") : remote.address().to_string();
            const size_t perAddress = static_cast<size_t>(core_.Config().max_connections_per_address);
            if (connections_.size() >= options_.maxSessions || byAddress_[from] >= perAddress) {
                if (connections_.size() < options_.maxSessions)
                    core_.Log("refused a connection from " + from + ": " +
                              std::to_string(perAddress) + " are open from there");
                if (byAddress_[from] == 0) byAddress_.erase(from);
                asio::error_code ignored;
                socket.close(ignored);
            } else {
                ++byAddress_[from];
                auto c = std::make_shared<Connection>(*this, std::move(socket));
                connections_.insert(c);
                c->Begin();
            }
        }
        if (ec) {
            // Out of descriptors or similar: wait a little instead of spinning.
            auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
            t->async_wait([this, t](asio::error_code) {
                if (!stopping_) Accept();
            });
            return;
        }
        Accept();
    });
}

void TcpServer::Closed(const std::shared_ptr<Connection>& c) {
    if (connections_.erase(c) == 0) return;
    auto it = byAddress_.find(c->RemoteAddress());
    if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
}
