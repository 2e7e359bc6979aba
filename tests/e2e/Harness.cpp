/*
 * Runs the real server and clients as child processes and drives each client over a Unix socket,
 * one JSON line each way. The run's loopback block is chosen once, and the addresses of server and
 * clients are built from it. Harness owns the processes and their temporary folder, and a client
 * learns of the server only when that was started first. Waiting is mostly done by polling through
 * WaitFor, and a broken or late control connection comes back as an ordinary answer with "ok"
 * false, so callers need no second error path.
 */
#include "tests/e2e/Harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll() takes a negative time as "wait forever"; with 0 it only looks and
// returns.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Has the same "ok": false as a refusal by the client; "transport" tells the two apart.
json TransportError(const std::string& what) {
    return json{{"ok", false}, {"error", what}, {"transport", true}};
}

// A file that cannot be opened reads as an empty string, which Client::Logs relies on when there
// is no log.txt.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// RestartServer uses this both ways: first until nothing accepts on the port, then until the new
// server does.
bool TcpAccepts(const std::string& address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// Takes the lock file of the first free block and keeps it for the life of the process.
std::string PickLoopbackNet() {
    if (const char* env = std::getenv("TOLVANE_E2E_NET"); env && *env) {
        std::string net = env;
        if (net.back() != '.') net += '.';
        return net;
    }
    for (int block = 0; block < 256; ++block) {
        std::string path = "/tmp/tolvane-e2e-net-" + std::to_string(block) + ".lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // The descriptor stays open on purpose, since closing it would give up the lock. O_CLOEXEC
        // keeps it out of the started programs, so the lock ends with this process and not with a
        // child left behind.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return "127.0." + std::to_string(block) + ".";
        ::close(fd);
    }
    // Reached when none of the 256 lock files could be opened and locked; block 0 is then used
    // without a lock.
    return "127.0.0.";
}

}  // namespace

// The static picks the block once. A second pick would find the first one's lock held, even in the
// same process, and move on to another block, and the addresses would no longer agree.
const std::string& LoopbackNet() {
    static const std::string net = PickLoopbackNet();
    return net;
}

std::string HostAddress(int n) { return LoopbackNet() + std::to_string(n); }
std::string ServerAddress() { return HostAddress(1); }

// The predicate runs before the clock is looked at, so it is tried at least once even with a
// timeout of 0. With 100 ms and an interval of 50 a quick predicate runs at about 0, 50 and 100
// ms. A slow predicate is not cut short and can stretch the wait past the timeout.
bool WaitFor(const std::function<bool()>& predicate, Ms timeout, Ms interval) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

// ---- ControlClient ----

bool ControlClient::Connect(const std::string& path, Ms timeout,
                            const std::function<bool()>& keepTrying) {
    Close();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must leave room for its closing zero, which the zeroed struct supplies: sun_path
    // has 108 bytes on Linux, so 107 characters still fit.
    if (path.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    return WaitFor(
               [&] {
                   // True only ends the wait here. fd_ is still -1, so the check after WaitFor
                   // turns this into a failed Connect.
                   if (keepTrying && !keepTrying()) return true;  // give up at once
                   // Each try gets a new socket, and fd_ is set only after connect() succeeds, so
                   // Connected() does not report a socket that is still trying.
                   int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                   if (fd < 0) return false;
                   if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                       fd_ = fd;
                       return true;
                   }
                   ::close(fd);
                   return false;
               },
               timeout, Ms(50)) &&
           fd_ >= 0;
}

// May be called again on a closed connection. Unread bytes are thrown away, so that they cannot
// pass for the answer to a request on the next connection.
void ControlClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

// dump() without an indent writes one line and escapes newlines inside strings, so the request
// keeps to one line.
json ControlClient::Request(const json& request, Ms timeout) {
    return RequestLine(request.dump(), timeout);
}

json ControlClient::RequestLine(const std::string& text, Ms timeout) {
    if (fd_ < 0) return TransportError("not connected");
    // The deadline is set before sending, so time spent there is taken off the wait for the
    // answer.
    auto deadline = Clock::now() + timeout;
    std::string line = text + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // send() may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; otherwise SIGPIPE would end the test program.
        ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Close();
            return TransportError("send failed");
        }
        sent += static_cast<size_t>(n);
    }
    for (;;) {
        // Looked at before poll(), since an earlier recv() may already have brought a whole line.
        // What follows the newline stays in pending_ for the next call.
        if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
            std::string answer = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            // With false as the last argument a bad answer gives a discarded value instead of an
            // exception. The line is already used up, so the connection can stay open.
            json out = json::parse(answer, nullptr, false);
            if (out.is_discarded()) return TransportError("answer is not JSON: " + answer);
            return out;
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            Close();
            return TransportError("no answer within " + std::to_string(timeout.count()) +
                                  " ms to " + text);
        }
        char buf[65536];
        // poll() also wakes on a hang-up or an error; recv() then tells which, with 0 for the end
        // of the stream.
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Close();
            return TransportError("connection closed");
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// ---- ChildProcess ----

bool ChildProcess::Start(const std::string& exe, const std::vector<std::string>& args,
                         const std::string& logPath, std::string& error) {
    // Checked before the fork, because afterwards a failed execv() would show only as exit code
    // 127.
    if (::access(exe.c_str(), X_OK) != 0) {
        error = exe + " is not an executable";
        return false;
    }
    logPath_ = logPath;
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, so it must not change from here until execv().
    // The list has to end with a null pointer.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The dup2() copies lose the close-on-exec flag, so the child keeps the log as its descriptors
    // 1 and 2 while the original closes by itself.
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) {
        error = "cannot open " + logPath;
        if (log >= 0) ::close(log);
        if (null >= 0) ::close(null);
        return false;
    }
    pid_t pid = ::fork();
    // The child gets a process group of its own, numbered like its pid, which is what Stop
    // signals. The arguments were prepared before the fork, so only plain system calls run here.
    // _exit() leaves out the parent's exit handlers and unflushed output.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(log);
    ::close(null);
    if (pid < 0) {
        error = std::string("fork failed: ") + std::strerror(errno);
        return false;
    }
    pid_ = pid;
    // Forgets an earlier child's status; otherwise Running would report the new one as ended.
    status_.reset();
    return true;
}

// Once a status is stored, waitpid() is not called again, because the system may have given the
// pid to another process.
bool ChildProcess::Running() {
    if (pid_ < 0 || status_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        return false;
    }
    // 0 means still running. An error also counts as not running, but then no status is stored.
    return r == 0;
}

bool ChildProcess::WaitExit(Ms timeout) {
    return WaitFor([&] { return !Running(); }, timeout, Ms(20));
}

// A child known to have ended gets no signal, since its pid may be in use again. The negative pid
// reaches the whole group made in Start, including helpers the child started there. The wait after
// SIGKILL also reaps the child.
void ChildProcess::Stop(Ms grace) {
    if (!Running()) return;
    ::kill(-pid_, SIGTERM);
    if (WaitExit(grace)) return;
    ::kill(-pid_, SIGKILL);
    WaitExit(Ms(5000));
}

std::string ChildProcess::Log() const { return logPath_.empty() ? "" : ReadFile(logPath_); }

// ---- Client ----

Client::Client(std::string name, std::string profile, std::string bind, std::string control)
    : name_(std::move(name)),
      profile_(std::move(profile)),
      bind_(std::move(bind)),
      control_(std::move(control)) {}

// Reconnects by itself after a time-out has closed the connection, which can add up to 2 seconds
// to `timeout`. A failed Connect needs no check: the request then answers "not connected".
json Client::Request(const json& request, Ms timeout) {
    if (!control_client_.Connected()) control_client_.Connect(control_, Ms(2000));
    return control_client_.Request(request, timeout);
}

json Client::Windows() { return Request({{"cmd", "windows"}}); }

// False also when the client does not answer, so it does not prove that the window is closed.
bool Client::HasWindow(const std::string& cls) {
    json w = Windows();
    if (!w.value("ok", false)) return false;
    for (auto& win : w["windows"])
        if (win.value("class", "") == cls) return true;
    return false;
}

json Client::Get(const std::string& window, const std::string& id) {
    return Request({{"cmd", "get"}, {"window", window}, {"id", id}});
}

json Client::Set(const std::string& window, const std::string& id, const std::string& text) {
    return Request({{"cmd", "set"}, {"window", window}, {"id", id}, {"text", text}});
}

json Client::Click(const std::string& window, const std::string& id) {
    return Request({{"cmd", "click"}, {"window", window}, {"id", id}});
}

// The command id goes out as a number, while control ids are strings.
json Client::Command(const std::string& window, int id) {
    return Request({{"cmd", "command"}, {"window", window}, {"id", id}});
}

json Client::MsgBox() { return Request({{"cmd", "msgbox"}}); }

json Client::Answer(const std::string& button) {
    return Request({{"cmd", "answer"}, {"button", button}});
}

json Client::State() { return Request({{"cmd", "state"}}); }

// Asking the process first avoids trying to reconnect to a client that has ended.
bool Client::WaitForWindow(const std::string& cls, Ms timeout) {
    return WaitFor([&] { return process_.Running() && HasWindow(cls); }, timeout, Ms(100));
}

bool Client::WaitForMsgBox(Ms timeout, json* box) {
    return WaitFor(
        [&] {
            if (!process_.Running()) return false;
            json b = MsgBox();
            if (!b.value("open", false)) return false;
            // `box` is written only when a box is open; after a time-out it keeps its old value.
            if (box) *box = b;
            return true;
        },
        timeout, Ms(100));
}

// The predicate sees only descriptions with "ok" true. It may run many times, so it should have no
// side effects.
bool Client::WaitForControl(const std::string& window, const std::string& id,
                            const std::function<bool(const json&)>& predicate, Ms timeout) {
    return WaitFor(
        [&] {
            json c = Get(window, id);
            return c.value("ok", false) && predicate(c);
        },
        timeout, Ms(100));
}

bool Client::Quit(Ms timeout) {
    if (!process_.Running()) return true;
    // The answer is ignored, since the client may be gone before it sends one.
    Request({{"cmd", "quit"}}, Ms(5000));
    // Quitting while a waiting window is up makes it ask whether to end the program: a person
    // who quits says yes.
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    // WaitExit doubles as the pause between two looks for the box. Only a box with exactly this
    // text is answered; with another one open the loop runs on to the time limit.
    while (!(ended = process_.WaitExit(Ms(200))) && std::chrono::steady_clock::now() < end) {
        json box = Request({{"cmd", "msgbox"}}, Ms(1000));
        if (box.value("open", false) && box.value("text", "") == "是否退出程序?")
            Request({{"cmd", "answer"}, {"button", "确定"}}, Ms(1000));
    }
    control_client_.Close();
    // A client that had to be stopped here still gives false.
    if (!ended) process_.Stop(Ms(2000));
    return ended;
}

std::string Client::Logs() const {
    std::string out = "----- " + name_ + " (" + bind_ + ") output -----\n" + process_.Log();
    std::string log = ReadFile(profile_ + "/log.txt");
    if (!log.empty()) out += "\n----- " + name_ + " log.txt -----" + log + "\n";
    return out;
}

// ---- Harness ----

Harness::Harness() {
    // mkdtemp() writes the final name into the array, so it cannot be a literal. On failure root_
    // stays empty, which StartServer and StartClient check.
    char tmpl[] = "/tmp/tolvane-e2e-XXXXXX";
    if (char* dir = ::mkdtemp(tmpl)) root_ = dir;
}

// The order matters: the processes end first, so that their logs are complete and nothing writes
// to the folder any more, and the logs are read before the folder goes. The error code keeps a
// failed removal from throwing out of the destructor.
Harness::~Harness() {
    Shutdown();
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", Logs().c_str());
    if (!root_.empty() && !std::getenv("TOLVANE_E2E_KEEP")) {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    } else if (!root_.empty()) {
        std::fprintf(stderr, "e2e: kept %s\n", root_.c_str());
    }
}

// The environment wins over the folder built in at compile time; an empty variable counts as
// unset.
std::string Harness::BuildDir() {
    const char* dir = std::getenv("TOLVANE_BUILD_DIR");
    if (dir && *dir) return dir;
#ifdef TOLVANE_DEFAULT_BUILD_DIR
    return TOLVANE_DEFAULT_BUILD_DIR;
#else
    return ".";
#endif
}

std::string Harness::ClientExe() { return BuildDir() + "/client/tolvane"; }
std::string Harness::ServerExe() { return BuildDir() + "/server/tolvane-server"; }
bool Harness::ServerAvailable() { return ::access(ServerExe().c_str(), X_OK) == 0; }

// Only writes the configuration; the launch is RestartServer's, so first start and restart take
// the same path.
bool Harness::StartServer(const std::string& configJson, Ms timeout) {
    if (root_.empty()) return false;
    serverConfig_ = root_ + "/server.json";
    std::ofstream(serverConfig_) << configJson;
    return RestartServer(timeout);
}

// The signal goes to the server process alone, not to its group as in Stop. Dropping server_ lets
// RestartServer start a new one.
void Harness::KillServer() {
    if (!server_) return;
    ::kill(server_->Pid(), SIGKILL);
    server_->WaitExit(Ms(10000));
    server_.reset();
}

bool Harness::RestartServer(Ms timeout) {
    if (server_ && !server_->Running()) server_.reset();  // stopped by the test itself
    // Refuses before StartServer has named a configuration file, and while a server is running.
    if (serverConfig_.empty() || server_) return false;
    const std::string address = ServerAddress();
    // The block is this run's own; a server still there is one of ours that has not gone yet.
    if (!WaitFor([&] { return !TcpAccepts(address, 8848); }, Ms(180000), Ms(200))) {
        ADD_FAILURE() << address << ":8848 stays in use by another server";
        return false;
    }
    // Becomes server_ only once it is listening, so ServerRunning() stays false after a failed
    // start.
    auto server = std::make_unique<ChildProcess>();
    std::string error;
    // Each start appends to the one log.
    const std::string log = root_ + "/server.log";
    if (!server->Start(ServerExe(), {"--address", address, "--db", db_, "--config", serverConfig_},
                       log, error)) {
        ADD_FAILURE() << "server: " << error;
        return false;
    }
    // The child must be alive as well, because an accepted connection alone does not tell who is
    // listening.
    bool up =
        WaitFor([&] { return server->Running() && TcpAccepts(address, 8848); }, timeout, Ms(50));
    if (!up) {
        ADD_FAILURE() << "server did not start listening on " << address << ":8848\n"
                      << server->Log();
        server->Stop(Ms(1000));
        return false;
    }
    server_ = std::move(server);
    return true;
}

Client* Harness::StartClient(const ClientOptions& options, Ms timeout) {
    if (root_.empty()) {
        ADD_FAILURE() << "no temporary folder";
        return nullptr;
    }
    // Client numbers come from the time of day in steps of 86.4 ms: clients that take theirs
    // closer than that would share one and push each other off the server. The previous client
    // has taken its number (below); this one takes its own later still.
    std::this_thread::sleep_until(lastStart_ + Ms(150));
    lastStart_ = std::chrono::steady_clock::now();
    int host = options.host > 0 ? options.host : nextHost_;
    // Keeps automatic numbers above those already used: after an explicit host 5 the next
    // automatic one is 6, and a later explicit 3 leaves that unchanged.
    nextHost_ = std::max(nextHost_, host + 1);
    std::string name = "client" + std::to_string(host);
    std::string profile = options.profile.empty() ? root_ + "/" + name : options.profile;
    std::filesystem::create_directories(profile);
    std::string bind = HostAddress(host);
    std::string control = root_ + "/" + name + ".sock";

    auto client = std::make_unique<Client>(name, profile, bind, control);
    std::vector<std::string> args{"--headless", "--profile", profile, "--bind",
                                  bind,         "--control", control};
    // Without a running server the option is left out silently, so StartServer has to come before
    // the clients that need it.
    if (options.useServer && server_) {
        args.push_back("--server");
        args.push_back(ServerAddress());
    }
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    std::string error;
    if (!client->process_.Start(ClientExe(), args, root_ + "/" + name + ".log", error)) {
        ADD_FAILURE() << name << ": " << error;
        return nullptr;
    }
    // The pointer stays good while clients_ grows, since the vector moves only the unique_ptrs.
    // The client is stored before connecting, so if that fails its output still shows in Logs()
    // and Shutdown still ends it.
    Client* raw = client.get();
    clients_.push_back(std::move(client));
    if (!raw->control_client_.Connect(control, timeout,
                                      [raw] { return raw->process_.Running(); })) {
        ADD_FAILURE() << name << ": no control socket at " << control << "\n" << raw->Logs();
        return nullptr;
    }
    // The control socket opens before the client takes its number; on a busy machine that can
    // be long after the start. The next start is spaced from the moment the number exists.
    WaitFor(
        [raw] {
            // True only ends the wait early for a client that has died.
            if (!raw->process_.Running()) return true;
            return raw->Request({{"cmd", "state"}}, Ms(2000)).value("client_number", 0) != 0;
        },
        Ms(10000), Ms(20));
    lastStart_ = std::chrono::steady_clock::now();
    return raw;
}

std::string Harness::Logs() const {
    std::string out;
    for (auto& c : clients_) out += c->Logs() + "\n";
    if (server_) out += "----- server output -----\n" + server_->Log() + "\n";
    return out;
}

void Harness::Shutdown() {
    // Quit them together so one slow client does not stretch the others' bounds.
    for (auto& c : clients_)
        if (c->process_.Running()) c->Request({{"cmd", "quit"}}, Ms(3000));
    // The clients stay in the list after they end, so that Logs() can still read their output.
    // Calling Shutdown again finds nothing running and does no harm.
    for (auto& c : clients_) {
        if (!c->process_.WaitExit(Ms(10000))) c->process_.Stop(Ms(2000));
        c->control_client_.Close();
    }
    // The server goes last, so it is still there while the clients leave. server_ is kept for its
    // log, so ServerRunning() remains true.
    if (server_) server_->Stop(Ms(3000));
}

// ---------------------------------------------------------------- common steps

bool EnterAsGuest(Client* c) {
    // The main window counts as ready when its folder bar (control 1000) shows the rooms folder
    // "电影院".
    if (!c->WaitForWindow("CLoginDlg", Ms(30000))) return false;
    if (c->Click("CLoginDlg", "1")["ok"] != true) return false;
    return c->WaitForControl(
        "CTolvaneDlg", "1000", [](const json& bar) { return bar.value("folder", "") == "电影院"; },
        Ms(60000));
}

// A guest reaches the same folder, so the folder alone does not prove a login; the state's
// "logged_in" settles it.
bool LogIn(Client* c, int userId) {
    if (!c->WaitForWindow("CLoginDlg", Ms(30000))) return false;
    if (c->Set("CLoginDlg", "1027", std::to_string(userId))["ok"] != true) return false;
    if (c->Set("CLoginDlg", "1028", "pw")["ok"] != true) return false;
    if (c->Click("CLoginDlg", "1029")["ok"] != true) return false;
    return c->WaitForControl(
               "CTolvaneDlg", "1000",
               [](const json& bar) { return bar.value("folder", "") == "电影院"; }, Ms(60000)) &&
           c->State()["logged_in"] == true;
}

// Rows count from 0, as PickFirstRoom shows.
bool ActivateFolderRow(Client* c, const std::string& folder, int row) {
    return c->Request({{"cmd", "activate"},
                       {"window", "CTolvaneDlg"},
                       {"id", "1000"},
                       {"folder", folder},
                       {"row", row}})["ok"] == true;
}

bool PickFirstRoom(Client* c) { return ActivateFolderRow(c, "电影院", 0); }

// Object keys in JSON are strings, so number 1234 is looked up as "1234". get<long>() throws when
// the state has no number, so the client must be answering.
std::string NumberText(Client* c) {
    return std::to_string(c->State()["client_number"].get<long>());
}

// A state without a route table also gives null, just like a missing route.
json RouteTo(Client* c, const std::string& peer) {
    json routes = c->State()["routes"];
    return routes.contains(peer) ? routes[peer] : json();
}

// False while there is no route yet, so it can be polled from before the first one exists.
bool RouteIs(Client* c, const std::string& peer, int kind) {
    json r = RouteTo(c, peer);
    return !r.is_null() && r["kind"] == kind;
}

}  // namespace e2e
