#pragma once

#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

class QAction;
class QObject;
class QWidget;

// A control that the generic automation code cannot read or drive (own widgets such as the
// outlook bar) implements this beside QWidget. Select and activate run on the UI thread inside
// the request: they must not open a modal loop themselves (use Automation::Defer).
class AutomationTarget {
public:
    virtual ~AutomationTarget() = default;
    // Adds to or overrides the generic description returned by "get".
    virtual void AutomationDescribe(nlohmann::json& out) const {}
    // Return false to leave the request to the generic code; true when handled, with `error`
    // left empty on success.
    virtual bool AutomationSelect(const nlohmann::json& request, std::string& error) {
        return false;
    }
    virtual bool AutomationActivate(const nlohmann::json& request, std::string& error) {
        return false;
    }
};

// The automation interface: JSON lines over a Unix socket, served on the UI thread by Qt's
// event loop (it keeps answering while modal dialogs run). The protocol is in the README.
namespace Automation {

// Listens on `path` (a stale socket file is replaced; only this user may connect).
bool Start(const std::string& path, std::string& error);
// Closes every connection and removes the socket file.
void Stop();
bool Running();

// The class name a window is addressed by. By default the QObject class name (our window classes
// carry their design names); SetWindowClass overrides it for windows of a generic class.
void SetWindowClass(QWidget* window, const QString& name);
QString WindowClass(const QWidget* window);

// Menu commands by id: an action carrying an id (menus, tray menu), or a plain handler that the
// window registers. "command" runs the action (when enabled) or the handler.
void SetCommandId(QAction* action, int id);
void AddCommand(QWidget* window, int id, std::function<void()> handler);

// Fields of "state": each provider adds or overrides fields. Providers run on the UI thread.
void AddStateProvider(std::function<void(nlohmann::json&)> provider);

// A further command "name" answered by `handler` on the UI thread (the request in, the answer
// out; add "ok" yourself). Built-in commands cannot be replaced.
void AddCommandHandler(const std::string& name,
                       std::function<nlohmann::json(const nlohmann::json&)> handler);

// The control addressed by the request's "window" (class) and "id", as "get" finds it; nullptr
// with `error` set when there is none.
QWidget* FindControl(const nlohmann::json& request, std::string& error);

// The window that "quit" closes (the main window).
void SetMainWindow(QWidget* window);

// Runs `fn` on a later turn of the event loop, inside the catch guard, unless `context` is gone.
void Defer(QObject* context, std::function<void()> fn);

// Answers one request in-process (what the socket does for each line).
nlohmann::json Handle(const nlohmann::json& request);

}  // namespace Automation
