#pragma once

#include <asio.hpp>
#include <cstdint>
#include <string>

// Opens, binds (address reuse on) and listens `acceptor` on address:port. Empty on success;
// otherwise the acceptor is closed again and the reason is returned ("TCP a:p: why").
inline std::string ListenOn(asio::ip::tcp::acceptor& acceptor, const std::string& address,
                            uint16_t port) {
    asio::error_code ec;
    auto ip = asio::ip::make_address_v4(address, ec);  // the wire speaks IPv4 only
    if (!ec) {
        asio::ip::tcp::endpoint local(ip, port);
        acceptor.open(local.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(local, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) return {};
    asio::error_code ignored;
    acceptor.close(ignored);
    return "TCP " + address + ":" + std::to_string(port) + ": " + ec.message();
}
