// tolvane-server: the central server. A pool of event loops reads and writes the message
// connections (TCP 8848); the core thread handles their messages and serves the UDP registration
// and relay ports and the relay listener (TCP 9851).
#include <sys/resource.h>

#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>

#include "server/AccountStore.h"
#include "server/RelayListener.h"
#include "server/ServerConfig.h"
#include "server/ServerCore.h"
#include "server/TcpServer.h"
#include "server/UdpService.h"

namespace {

void LogLine(std::string_view line) {
    std::time_t t = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    std::cerr << stamp << " " << line << '\n';
}

// Gives the core lookup and removal of UDP registrations without owning the service. It keeps a
// reference, so the service must outlive it.
struct UdpServiceDirectory : UdpDirectory {
    UdpService& udp;
    explicit UdpServiceDirectory(UdpService& u) : udp(u) {}
    const ClientPorts* Find(uint32_t clientNumber) const override { return udp.Find(clientNumber); }
    void Forget(uint32_t clientNumber) override { udp.Forget(clientNumber); }
};

#ifndef TOLVANE_VERSION
#define TOLVANE_VERSION "0"
#endif

void Usage() {
    std::cout
        << "usage: tolvane-server [--address ADDR] [--db PATH] [--config PATH] [--fast-hash]\n"
           "  --address ADDR  IPv4 address of every port (default 127.0.0.1)\n"
           "  --db PATH       SQLite database (default tolvane-server.db; :memory: for none)\n"
           "  --config PATH   JSON catalogue and policies (default: empty catalogue);\n"
           "                  read again on SIGHUP\n"
           "  --threads N     event loops for the message connections (0: one per core;\n"
           "                  default: the configuration's threads, one per core unless set)\n"
           "  --fast-hash     cheapest password hashing, for tests and benchmarks only\n"
           "  --help          show this text\n"
           "  --version       show the program's version\n";
}

// Many sessions need many descriptors: a session each and some to spare, beyond the hard limit
// too where the process may raise it.
void RaiseDescriptorLimit(rlim_t wanted) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    if (r.rlim_max < wanted) {
        // Raising the hard limit needs privilege. When it is refused, the code below still lifts
        // the soft limit as far as the present hard limit, and the server goes on with that.
        rlimit more{wanted, wanted};
        if (setrlimit(RLIMIT_NOFILE, &more) == 0) return;
    }
    // The soft limit goes to the whole hard limit, which can exceed what was asked: with 24096
    // wanted and a hard limit of 1048576, it becomes 1048576.
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1", db = "tolvane-server.db", configPath;
    bool fastHash = false;
    std::string threadsArg;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances `i` past the value, so the loop does not read it as an option. Whatever follows
        // is taken as the value, even if it begins with dashes.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                std::cerr << "tolvane-server: " << a << " needs a value\n";
                std::exit(2);
            }
            into = argv[++i];
        };
        if (a == "--address")
            value(address);
        else if (a == "--db")
            value(db);
        else if (a == "--config")
            value(configPath);
        else if (a == "--threads")
            value(threadsArg);
        else if (a == "--fast-hash")
            fastHash = true;
        else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else if (a == "--version") {
            std::cout << "tolvane-server " << TOLVANE_VERSION << "\n";
            return 0;
        } else {
            std::cerr << "tolvane-server: unknown argument " << a << "\n";
            Usage();
            return 2;
        }
    }
    asio::error_code ec;
    // Parsed only to reject bad text before anything is opened; the services below are given the
    // string itself.
    asio::ip::make_address_v4(address, ec);
    if (ec) {
        std::cerr << "tolvane-server: --address must be an IPv4 address, not " << address << "\n";
        return 2;
    }

    ServerConfig config;
    std::string error;
    if (!configPath.empty() && !LoadServerConfig(configPath, config, error)) {
        std::cerr << "tolvane-server: configuration: " << error << "\n";
        return 1;
    }
    // The command line wins over the configuration, and 0 from either means one loop per core.
    int threads = config.threads;
    if (!threadsArg.empty()) {
        try {
            threads = std::stoi(threadsArg);
        } catch (const std::exception&) {
            // Text that is no number, or one too large for an int, makes std::stoi throw; -1 sends
            // it to the same error as a negative count.
            threads = -1;
        }
        if (threads < 0) {
            std::cerr << "tolvane-server: --threads must be 0 (one per core) or more\n";
            return 2;
        }
    }
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
    if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    AccountStore store;
    if (!store.Open(db, fastHash, error)) {
        std::cerr << "tolvane-server: database " << db << ": " << error << "\n";
        return 1;
    }
    // With the default of 20000 sessions this asks for 24096 descriptors.
    RaiseDescriptorLimit(TcpServerOptions{}.maxSessions + 4096);

    // The UDP ports and the relay listener are read on a loop of their own; declared before the
    // core's io_context, so that work the core still holds for it goes first.
    asio::io_context sideLoop(1);
    // Keeps sideLoop.run() from returning while no handler is pending; shutdown has to release it
    // before the side thread can be joined.
    auto sideWork = asio::make_work_guard(sideLoop);
    asio::io_context io(1);
    // Copied first because the next line moves `config` into the core.
    std::vector<std::string> ignoreUdp = config.ignore_udp_from;
    ServerCore core(std::move(config), store, LogLine);

    UdpService udp(io, &core);
    UdpServiceDirectory directory(udp);
    // The core and the UDP service refer to each other: the service takes the core as its listener
    // when built, so the core gets its directory afterwards.
    core.SetUdpDirectory(&directory);
    UdpServiceOptions udpOptions;
    udpOptions.address = address;
    udpOptions.ignoreFrom = ignoreUdp;
    udpOptions.log = LogLine;
    udpOptions.receiveOn = &sideLoop;
    if (!udp.Start(udpOptions, &error)) {
        std::cerr << "tolvane-server: UDP: " << error << "\n";
        return 1;
    }
    RelayListener relay(sideLoop);
    RelayListenerOptions relayOptions;
    relayOptions.address = address;
    relayOptions.log = LogLine;
    relayOptions.acceptsClient = [&core](uint32_t clientNumber, const asio::ip::address& from) {
        return core.AcceptsRelayClient(clientNumber, from.to_string());
    };
    relayOptions.checkOn = &io;
    if (!relay.Start(relayOptions, &error)) {
        std::cerr << "tolvane-server: relay listener: " << error << "\n";
        return 1;
    }
    TcpServer tcp(io, core);
    TcpServerOptions tcpOptions;
    tcpOptions.address = address;
    tcpOptions.threads = threads;
    if (!tcp.Start(tcpOptions, &error)) {
        std::cerr << "tolvane-server: " << error << "\n";
        return 1;
    }

    asio::steady_timer tick(io);
    // A std::function, so that the lambda can call itself. The next second is counted from the end
    // of a tick, so slow ticks delay later ones instead of piling up; cancelling the timer ends
    // the chain.
    std::function<void()> arm = [&] {
        tick.expires_after(std::chrono::seconds(1));
        tick.async_wait([&](asio::error_code e) {
            if (e) return;
            core.Tick(ServerCore::Clock::now());
            arm();
        });
    };
    arm();

    // SIGHUP reads the configuration again; a file that does not parse leaves the old one.
    asio::signal_set hangup(io, SIGHUP);
    std::function<void()> awaitHangup = [&] {
        hangup.async_wait([&](asio::error_code e, int) {
            if (e) return;
            // Loaded into a fresh object, so a failed read cannot leave the running configuration
            // half changed. The thread count and UDP ignore list were handed over at start and
            // stay as they were.
            ServerConfig next;
            if (configPath.empty())
                LogLine("SIGHUP: no configuration file to read");
            else if (!LoadServerConfig(configPath, next, error))
                LogLine("SIGHUP: configuration kept, " + configPath + ": " + error);
            else
                core.ReloadConfig(std::move(next));
            awaitHangup();
        });
    };
    awaitHangup();

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](asio::error_code, int sig) {
        LogLine(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
        tick.cancel();
        hangup.cancel();
        tcp.Stop();
        // Posted because the relay listener works on the side loop, whose thread is still running
        // here.
        asio::post(sideLoop, [&] { relay.Stop(); });
        udp.Stop();
        // The stops just posted count as work themselves, so the side loop still runs them before
        // it can return.
        sideWork.reset();
        // Let the closing sessions finish their leaving effects, then end.
        asio::post(io, [&] { asio::post(io, [&] { io.stop(); }); });
    });
    // Writing to a connection the peer has closed then gives an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    LogLine("tolvane-server listening on " + address +
            " (TCP 8848, UDP registration, relay 9851), " + std::to_string(tcp.LoopCount()) +
            " event loops");
    // Started only once setup has succeeded, so the early returns above have no thread to join.
    // Handlers posted to the side loop during setup have waited until now.
    std::thread side([&] { sideLoop.run(); });
    // The nested posts in the stop handler let handlers already queued run, and then those they
    // queued in turn; anything still pending after io.stop() is not run.
    io.run();
    sideWork.reset();
    // The side thread uses locals of main, so it must end before they are destroyed; destroying a
    // std::thread that is still joinable would also terminate the program.
    side.join();
    LogLine("tolvane-server stopped");
    return 0;
}
