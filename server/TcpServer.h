#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/ServerCore.h"
#include "server/WorkerPool.h"

struct TcpServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 8848;
    size_t maxSessions = 20000;        // beyond this, new connections are closed at once
    size_t maxQueuedBytes = 8u << 20;  // a session that lets more pile up is closed
    // Event loops the connections are spread over. 1: the core's own io_context does the I/O
    // too; N > 1: N threads of their own, each with its own io_context.
    int threads = 1;
};

// Accepts the message connections and spreads them over a pool of event loops. Each loop reads
// and frames its connections' messages and writes their queued messages with one gathered write
// per turn. The core and its areas stay on the core io_context (one thread): whole messages go
// there in each session's order, and what the core sends goes back to the members' loops in
// batches, each message one shared buffer for all its addressees. No lock is held across I/O:
// the two sides only hand each other work through their io_contexts.
class TcpServer final : public Fanout {
public:
    TcpServer(asio::io_context& core, ServerCore& serverCore);
    ~TcpServer() override;
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    bool Start(const TcpServerOptions& options, std::string* error = nullptr);
    // Ends every session (the core hears it at once) and stops accepting.
    void Stop();
    size_t ConnectionCount() const { return connections_.size(); }
    size_t LoopCount() const { return loops_.empty() ? 1 : loops_.size(); }

    // Fanout, core thread: one item for each loop, which picks out its own sessions.
    void SendToMany(std::shared_ptr<const std::vector<uint64_t>> sessions, uint64_t except,
                    const OutMsg& m) override;

private:
    class Connection;
    friend class Connection;
    // What the core sends to one loop's connections until its next turn ends. The connections
    // are plain pointers: one that closes is released through its loop after its last batch.
    // Each message is held once per batch, however many of the loop's connections it goes to.
    struct LoopBatch {
        struct Item {
            Connection* to;                       // nullptr: to `many`
            const std::vector<uint8_t>* msg;      // nullptr: close after what came before
            const std::vector<uint64_t>* many;
            uint64_t except;
        };
        std::vector<Item> items;
        std::vector<OutMsg> keep;
        std::vector<std::shared_ptr<const std::vector<uint64_t>>> lists;
    };

    void Accept();
    asio::io_context& LoopOf(size_t index);
    // Core thread: queues a message (or the close) for the connection's loop; the batches go
    // out once the handler that is running now has finished.
    void Stage(size_t loop, LoopBatch::Item item, const OutMsg& msg);
    void RunBatch(size_t loop, const std::shared_ptr<LoopBatch>& batch);
    void FlushStaged();
    void Closed(uint64_t session);
    // Drops the server's hold of a connection after every batch staged for it.
    void Release(std::shared_ptr<Connection> c);

    asio::io_context& core_;
    ServerCore& serverCore_;
    asio::ip::tcp::acceptor acceptor_;
    TcpServerOptions options_;
    // Each loop's open connections by session id, touched by that loop's thread only.
    std::vector<std::unordered_map<uint64_t, Connection*>> loopSessions_;
    // The loops of their own (empty with one thread); declared before the connections, so the
    // connections are gone before their io_contexts are.
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections_;  // by session id
    std::unordered_map<std::string, size_t> byAddress_;  // open connections of each address
    std::vector<LoopBatch> staged_;                      // by loop
    // Connections of a loop with messages to write once the loop's queued batches are in,
    // touched by that loop's thread only.
    struct LoopWrites {
        std::vector<std::shared_ptr<Connection>> due;
        bool posted = false;
    };
    std::vector<LoopWrites> writes_;  // by loop
    bool stagePosted_ = false;
    size_t nextLoop_ = 0;
    WorkerPool workers_;  // the core's password hashing
    bool stopping_ = false;
};
