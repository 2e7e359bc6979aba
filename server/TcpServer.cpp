#include "server/TcpServer.h"

#include <algorithm>
#include <array>
#include <deque>
#include <iostream>

#include "server/Listen.h"

namespace {

// What one read takes at most: one buffer per loop thread, so an idle connection keeps only the
// part of a message that has come so far.
constexpr size_t kReadChunk = 64 * 1024;

std::vector<uint8_t>& ReadBuffer() {
    static thread_local std::vector<uint8_t> buffer(kReadChunk);
    return buffer;
}

}  // namespace

// Everything but Send and Close runs on the connection's loop. Send and Close run on the core
// thread and only stage work for the loop.
class TcpServer::Connection : public std::enable_shared_from_this<Connection>, public SessionLink {
public:
    Connection(TcpServer& owner, asio::ip::tcp::socket socket, size_t loop)
        : owner_(owner), socket_(std::move(socket)), loop_(loop) {
        asio::error_code ec;
        auto ep = socket_.remote_endpoint(ec);
        address_ = ec ? std::string("?") : ep.address().to_string();
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
        socket_.non_blocking(true, ec);
    }

    // Core thread, once: registers the session, then the loop starts reading.
    void Begin() {
        id_ = owner_.serverCore_.Connect(this, ServerCore::Clock::now());
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            self->owner_.loopSessions_[self->loop_][self->id_] = self.get();
            self->ReadReady();
        });
    }
    ~Connection() override { Unlist(); }
    uint64_t Id() const { return id_; }

    // SessionLink, core thread.
    void Send(const OutMsg& msg) override {
        if (!closeAsked_) owner_.Stage(loop_, {this, msg.get(), nullptr, 0}, msg);
    }
    void Close() override {
        if (closeAsked_) return;
        closeAsked_ = true;
        owner_.Stage(loop_, {this, nullptr, nullptr, 0}, nullptr);
    }
    std::string RemoteAddress() const override { return address_; }
    size_t Loop() const { return loop_; }

    // Loop: takes one staged message; true when the connection has to be flushed after the batch.
    bool Enqueue(const OutMsg& msg) {
        if (shut_) return false;
        if (!msg) {
            closing_ = true;
        } else if (!closing_) {
            queuedBytes_ += msg->size();
            if (queuedBytes_ > owner_.options_.maxQueuedBytes) {
                std::cerr << "tolvane-server: client at " << address_
                          << " does not read its messages, closing\n";
                Shut();
                return false;
            }
            queue_.push_back(msg);
        }
        if (flushDue_) return false;
        flushDue_ = true;
        return true;
    }

    void Flush() {
        flushDue_ = false;
        if (shut_ || writing_ > 0) return;
        if (!queue_.empty())
            WriteNext();
        else if (closing_)
            Shut();
    }

    void Shut() {
        if (shut_) return;
        shut_ = true;
        closing_ = true;
        asio::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        Unlist();
        // The core hears of it once, after the messages read before.
        asio::post(owner_.core_, [&owner = owner_, id = id_] {
            owner.serverCore_.Disconnect(id, ServerCore::Clock::now());
            owner.Closed(id);
        });
    }

private:
    void Unlist() {
        auto& listed = owner_.loopSessions_[loop_];
        auto it = listed.find(id_);
        if (it != listed.end() && it->second == this) listed.erase(it);
    }

    struct Incoming {
        std::array<uint8_t, kServerMsgHeaderSize> header;
        std::vector<uint8_t> payload;
    };

    // The loop waits for input only once a read found nothing: the readiness is reported on each
    // arrival, not while bytes stay unread.
    void AwaitInput() {
        if (shut_) return;
        socket_.async_wait(asio::ip::tcp::socket::wait_read,
                           [self = shared_from_this()](asio::error_code ec) {
                               if (ec || self->shut_) return self->Shut();
                               self->ReadReady();
                           });
    }

    // Reads what is there into the loop's buffer, cuts it into whole messages and hands them to
    // the core in one go; the next read waits until the core has had them, so a session that
    // sends faster than the core handles waits in its socket, not in memory.
    void ReadReady() {
        if (shut_) return;
        std::vector<uint8_t>& buffer = ReadBuffer();
        asio::error_code ec;
        size_t n = socket_.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return AwaitInput();
        if (ec) return Shut();
        std::vector<Incoming> batch;
        std::span<const uint8_t> in(buffer.data(), n);
        while (!in.empty()) {
            const size_t take = std::min(in.size(), Missing());
            partial_.insert(partial_.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(take));
            in = in.subspan(take);
            if (Missing() > 0) continue;  // the payload, or the rest of the header
            Incoming m;
            std::copy_n(partial_.begin(), kServerMsgHeaderSize, m.header.begin());
            m.payload.assign(partial_.begin() + kServerMsgHeaderSize, partial_.end());
            batch.push_back(std::move(m));
            partial_.clear();
        }
        if (partial_.empty() && partial_.capacity() > kKeptCapacity)
            std::vector<uint8_t>().swap(partial_);
        if (batch.empty()) return ReadReady();
        asio::post(owner_.core_, [&owner = owner_, id = id_, weak = weak_from_this(),
                                  batch = std::move(batch)] {
            for (const Incoming& m : batch)
                owner.serverCore_.Receive(id, m.header, m.payload, ServerCore::Clock::now());
            if (auto self = weak.lock())
                asio::post(self->socket_.get_executor(), [self] { self->ReadReady(); });
        });
    }

    // Bytes still needed for the header, then for the whole message.
    size_t Missing() const {
        if (partial_.size() < kServerMsgHeaderSize) return kServerMsgHeaderSize - partial_.size();
        const size_t length = static_cast<size_t>(partial_[2]) | static_cast<size_t>(partial_[3]) << 8;
        return kServerMsgHeaderSize + length - partial_.size();
    }

    // Writes every queued message in one gathered write (up to a bound): each message stays
    // whole and in order, and a busy session costs one system call per batch instead of one
    // per message.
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
                              self->Flush();
                          });
    }

    static constexpr size_t kBatchMessages = 256, kBatchBytes = 256 * 1024;
    static constexpr size_t kKeptCapacity = 4096;

    TcpServer& owner_;
    asio::ip::tcp::socket socket_;
    const size_t loop_;
    std::string address_;
    uint64_t id_ = 0;
    bool closeAsked_ = false;  // core thread
    // The rest belongs to the loop.
    std::vector<uint8_t> partial_;  // the message being read, header included
    std::deque<OutMsg> queue_;
    std::vector<asio::const_buffer> batch_;
    size_t writing_ = 0;  // messages at the front of the queue that are being written
    size_t queuedBytes_ = 0;
    bool flushDue_ = false;
    bool closing_ = false;
    bool shut_ = false;
};

TcpServer::TcpServer(asio::io_context& core, ServerCore& serverCore)
    : core_(core),
      serverCore_(serverCore),
      acceptor_(core),
      workers_(core, serverCore.Config().hash_threads) {
    serverCore_.SetWorkRunner(&workers_);
    serverCore_.SetFanout(this);
}

TcpServer::~TcpServer() {
    Stop();
    for (auto& g : guards_) g.reset();
    for (auto& l : loops_) l->stop();
    for (auto& t : threads_) t.join();
    connections_.clear();
    staged_.clear();
    serverCore_.SetWorkRunner(nullptr);
    serverCore_.SetFanout(nullptr);
}

bool TcpServer::Start(const TcpServerOptions& options, std::string* error) {
    options_ = options;
    if (std::string why = ListenOn(acceptor_, options.address, options.port); !why.empty()) {
        if (error) *error = why;
        return false;
    }
    const int threads = std::max(options.threads, 1);
    if (threads > 1) {
        for (int i = 0; i < threads; ++i) {
            loops_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(loops_.back()->get_executor());
        }
        for (auto& l : loops_) threads_.emplace_back([io = l.get()] { io->run(); });
    }
    staged_.resize(LoopCount());
    writes_.resize(LoopCount());
    loopSessions_.resize(LoopCount());
    Accept();
    return true;
}

asio::io_context& TcpServer::LoopOf(size_t index) {
    return loops_.empty() ? core_ : *loops_[index];
}

void TcpServer::Stop() {
    stopping_ = true;
    asio::error_code ec;
    acceptor_.close(ec);
    auto open = std::move(connections_);
    connections_.clear();
    byAddress_.clear();
    for (auto& [id, c] : open) {
        serverCore_.Disconnect(id, ServerCore::Clock::now());
        c->Close();
    }
    for (auto& [id, c] : open) Release(std::move(c));
}

void TcpServer::Stage(size_t loop, LoopBatch::Item item, const OutMsg& msg) {
    LoopBatch& b = staged_[loop];
    b.items.push_back(item);
    if (msg && (b.keep.empty() || b.keep.back() != msg)) b.keep.push_back(msg);
    if (stagePosted_) return;
    stagePosted_ = true;
    asio::post(core_, [this] { FlushStaged(); });
}

void TcpServer::SendToMany(std::shared_ptr<const std::vector<uint64_t>> sessions, uint64_t except,
                           const OutMsg& m) {
    for (size_t i = 0; i < staged_.size(); ++i) {
        Stage(i, {nullptr, m.get(), sessions.get(), except}, m);
        staged_[i].lists.push_back(sessions);
    }
}

void TcpServer::FlushStaged() {
    stagePosted_ = false;
    for (size_t i = 0; i < staged_.size(); ++i) {
        if (staged_[i].items.empty()) continue;
        auto batch = std::make_shared<LoopBatch>(std::move(staged_[i]));
        staged_[i] = LoopBatch();
        staged_[i].items.reserve(batch->items.size());
        asio::post(LoopOf(i), [this, i, batch] { RunBatch(i, batch); });
    }
}

void TcpServer::RunBatch(size_t loop, const std::shared_ptr<LoopBatch>& batch) {
    // Each queued copy shares the batch's hold of its message: only this loop touches that
    // count, where the messages' own counts would be shared by every loop.
    LoopWrites& writes = writes_[loop];
    auto put = [&](Connection* c, const std::vector<uint8_t>* m) {
        if (c->Enqueue(m ? OutMsg(batch, m) : OutMsg())) writes.due.push_back(c->shared_from_this());
    };
    const auto& listed = loopSessions_[loop];
    for (const LoopBatch::Item& item : batch->items) {
        if (item.to) {
            put(item.to, item.msg);
            continue;
        }
        for (uint64_t id : *item.many) {
            if (id == item.except) continue;
            if (auto it = listed.find(id); it != listed.end()) put(it->second, item.msg);
        }
    }
    // The writes wait until the batches already queued for this loop are in too, so that a
    // connection that several of them reach gets one gathered write for all.
    if (writes.posted || writes.due.empty()) return;
    writes.posted = true;
    asio::post(LoopOf(loop), [this, loop] {
        LoopWrites& w = writes_[loop];
        w.posted = false;
        std::vector<std::shared_ptr<Connection>> due;
        due.swap(w.due);
        for (const auto& c : due) c->Flush();
        if (w.due.empty()) {
            due.clear();
            w.due.swap(due);  // keeps the capacity
        }
    });
}

void TcpServer::Release(std::shared_ptr<Connection> c) {
    FlushStaged();
    const size_t loop = c->Loop();
    asio::post(LoopOf(loop), [c = std::move(c)] {});
}

void TcpServer::Accept() {
    const size_t loop = nextLoop_;
    nextLoop_ = (nextLoop_ + 1) % LoopCount();
    acceptor_.async_accept(LoopOf(loop), [this, loop](asio::error_code ec,
                                                      asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopping_) return;
        if (!ec) {
            asio::error_code aec;
            auto remote = socket.remote_endpoint(aec);
            std::string from = aec ? std::string("?") : remote.address().to_string();
            const size_t perAddress =
                static_cast<size_t>(serverCore_.Config().max_connections_per_address);
            if (connections_.size() >= options_.maxSessions || byAddress_[from] >= perAddress) {
                if (connections_.size() < options_.maxSessions)
                    serverCore_.Log("refused a connection from " + from + ": " +
                                    std::to_string(perAddress) + " are open from there");
                if (byAddress_[from] == 0) byAddress_.erase(from);
                asio::error_code ignored;
                socket.close(ignored);
            } else {
                ++byAddress_[from];
                auto c = std::make_shared<Connection>(*this, std::move(socket), loop);
                c->Begin();
                connections_.emplace(c->Id(), c);
            }
        }
        if (ec) {
            // Out of descriptors or similar: wait a little instead of spinning.
            auto t = std::make_shared<asio::steady_timer>(core_, std::chrono::milliseconds(100));
            t->async_wait([this, t](asio::error_code) {
                if (!stopping_) Accept();
            });
            return;
        }
        Accept();
    });
}

void TcpServer::Closed(uint64_t session) {
    auto c = connections_.find(session);
    if (c == connections_.end()) return;
    auto it = byAddress_.find(c->second->RemoteAddress());
    if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
    auto last = std::move(c->second);
    connections_.erase(c);
    Release(std::move(last));
}
