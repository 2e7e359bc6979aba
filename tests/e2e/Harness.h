#pragma once

// End-to-end harness: the real tolvane-server and several real `tolvane --headless` clients,
// each with its own temporary profile, its own 127.0.0.N and its own control socket, driven
// through the automation interface.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Ms = std::chrono::milliseconds;
using nlohmann::json;

// The loopback block of this run, "127.A.B." (the server is .1, clients .2 and up): the one
// TOLVANE_E2E_NET names ("127.0.5"), else the first block 127.0.K.0/24 whose lock file no other
// run holds, so that the suites of two build folders never meet on a fixed port.
const std::string& LoopbackNet();
// LoopbackNet() + n.
std::string HostAddress(int n);
// The server's address, HostAddress(1).
std::string ServerAddress();

// Polls `predicate` every `interval` until it holds or `timeout` passes; returns whether it held.
bool WaitFor(const std::function<bool()>& predicate, Ms timeout, Ms interval = Ms(50));

// One connection to an automation socket: one request line out, one answer line in.
class ControlClient {
public:
    ControlClient() = default;
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;
    ~ControlClient() { Close(); }

    // Retries until connected, `timeout` passes, or `keepTrying` says stop (the process died).
    bool Connect(const std::string& path, Ms timeout,
                 const std::function<bool()>& keepTrying = nullptr);
    bool Connected() const { return fd_ >= 0; }
    // The answer; on a time-out or a broken connection {"ok":false,"error":...,"transport":true}
    // (the connection is then closed, since a late answer would pair with the next request).
    json Request(const json& request, Ms timeout = Ms(10000));
    // The same with a raw line (without its newline), for malformed requests.
    json RequestLine(const std::string& line, Ms timeout = Ms(10000));
    void Close();

private:
    int fd_ = -1;
    std::string pending_;
};

// A child process whose stdout and stderr go to a log file.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { Stop(Ms(2000)); }

    bool Start(const std::string& exe, const std::vector<std::string>& args,
               const std::string& logPath, std::string& error);
    // Reaps the child when it has ended.
    bool Running();
    // The wait status once ended (see WIFEXITED and friends).
    std::optional<int> WaitStatus() const { return status_; }
    bool WaitExit(Ms timeout);
    // SIGTERM, then SIGKILL after `grace`.
    void Stop(Ms grace);
    pid_t Pid() const { return pid_; }
    const std::string& LogPath() const { return logPath_; }
    std::string Log() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string logPath_;
};

struct ClientOptions {
    int host = 0;                        // N of HostAddress(N); 0 takes the next one from 2 upwards
    std::vector<std::string> extraArgs;  // appended to the command line
    bool useServer = true;               // --server 127.0.0.1 when the harness runs a server
    std::string profile;                 // an existing profile folder; empty: a fresh one
};

// One running client.
class Client {
public:
    Client(std::string name, std::string profile, std::string bind, std::string control);

    const std::string& Name() const { return name_; }
    const std::string& Profile() const { return profile_; }
    const std::string& BindAddress() const { return bind_; }
    const std::string& ControlPath() const { return control_; }
    ChildProcess& Process() { return process_; }
    ControlClient& Control() { return control_client_; }

    json Request(const json& request, Ms timeout = Ms(10000));
    json Windows();
    bool HasWindow(const std::string& cls);
    json Get(const std::string& window, const std::string& id);
    json Set(const std::string& window, const std::string& id, const std::string& text);
    json Click(const std::string& window, const std::string& id);
    json Command(const std::string& window, int id);
    json MsgBox();
    json Answer(const std::string& button);
    json State();

    bool WaitForWindow(const std::string& cls, Ms timeout = Ms(20000));
    // Waits until a message box is open; its description goes to `box`.
    bool WaitForMsgBox(Ms timeout = Ms(20000), json* box = nullptr);
    // Waits until `window`'s control `id` answers `get` with a description that `predicate` likes.
    bool WaitForControl(const std::string& window, const std::string& id,
                        const std::function<bool(const json&)>& predicate, Ms timeout = Ms(20000));

    // "quit", then wait; killed after the bound. True when it ended by itself.
    bool Quit(Ms timeout = Ms(15000));
    // stdout/stderr and the profile's log.txt.
    std::string Logs() const;

private:
    friend class Harness;
    std::string name_, profile_, bind_, control_;
    ChildProcess process_;
    ControlClient control_client_;
};

class Harness {
public:
    Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    // Shuts everything down; prints every log when the current test failed; removes the
    // temporaries (kept when TOLVANE_E2E_KEEP is set).
    ~Harness();

    static std::string BuildDir();
    static std::string ClientExe();  // $TOLVANE_BUILD_DIR/client/tolvane
    static std::string ServerExe();  // $TOLVANE_BUILD_DIR/server/tolvane-server
    static bool ServerAvailable();

    // Starts the server on ServerAddress() with an in-memory database (a file in the temporary
    // folder after KeepServerDatabase) and `configJson` as its --config file, and waits until
    // its TCP port 8848 accepts.
    bool StartServer(const std::string& configJson = "{}", Ms timeout = Ms(20000));
    // The server's database lives in a file, so that a restart keeps it. Before StartServer.
    void KeepServerDatabase() { db_ = root_ + "/server.db"; }
    // Kills the server with SIGKILL, as a crash would, and waits until it is gone.
    void KillServer();
    // Starts it again as StartServer did (same address, ports, database and configuration).
    bool RestartServer(Ms timeout = Ms(20000));
    bool ServerRunning() const { return server_ != nullptr; }
    ChildProcess* Server() { return server_.get(); }

    // Starts a client and connects to its control socket; nullptr on failure (the reason and
    // the client's log are added to the test's failure output).
    Client* StartClient(const ClientOptions& options = {}, Ms timeout = Ms(20000));

    const std::string& Root() const { return root_; }
    std::string Logs() const;
    // Quits every client, stops the server.
    void Shutdown();

private:
    std::string root_;
    std::unique_ptr<ChildProcess> server_;
    std::string db_ = ":memory:";
    std::string serverConfig_;
    std::vector<std::unique_ptr<Client>> clients_;
    int nextHost_ = 2;
    std::chrono::steady_clock::time_point lastStart_{};
};

// ---- steps every kind of test takes

// Past the login window as a guest, up to the main window's rooms folder.
bool EnterAsGuest(Client* c);
// Logs in as `userId` (password "pw") through the login window, up to the rooms folder.
bool LogIn(Client* c, int userId);
// Opens row `row` of the main window's outlook folder `folder`, as a double click does; true
// when the request was taken.
bool ActivateFolderRow(Client* c, const std::string& folder, int row);
// Picks the first room of the rooms folder; true when the request was taken.
bool PickFirstRoom(Client* c);
// The client's number as the state's route table keys it.
std::string NumberText(Client* c);
// `c`'s route to `peer` ({kind, attempts}), or null while it has none.
json RouteTo(Client* c, const std::string& peer);
bool RouteIs(Client* c, const std::string& peer, int kind);

}  // namespace e2e
