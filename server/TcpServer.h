#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "server/ServerCore.h"
#include "server/WorkerPool.h"

struct TcpServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 8848;
    size_t maxSessions = 20000;        // beyond this, new connections are closed at once
    size_t maxQueuedBytes = 8u << 20;  // a session that lets more pile up is closed
};

// Accepts the message connections on one io_context and hands every whole message to the core;
// gives the core the workers its password hashing runs on.
class TcpServer {
public:
    TcpServer(asio::io_context& io, ServerCore& core);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    bool Start(const TcpServerOptions& options, std::string* error = nullptr);
    void Stop();
    size_t ConnectionCount() const { return connections_.size(); }

private:
    class Connection;
    friend class Connection;
    void Accept();
    void Closed(const std::shared_ptr<Connection>& c);

    asio::io_context& io_;
    ServerCore& core_;
    asio::ip::tcp::acceptor acceptor_;
    TcpServerOptions options_;
    std::set<std::shared_ptr<Connection>> connections_;
    std::unordered_map<std::string, size_t> byAddress_;  // open connections of each address
    WorkerPool workers_;  // the core's password hashing
    bool stopping_ = false;
};
