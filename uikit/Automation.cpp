/*
 * Lets another process drive the Qt user interface through a local socket, with one JSON request
 * per line and one JSON line in answer. Incoming bytes are cut into lines, each line is queued on
 * the event loop, and Automation::Handle looks up its command among the built-in ones and then
 * among those the client registered. A command finds its target by window class and object name,
 * checks the request at once and passes the effect to Defer, so an answer of ok means accepted,
 * not finished. Problems are thrown as Failure and become error answers. The registries are
 * unlocked statics, so callers must stay on the UI thread.
 */
#include "uikit/Automation.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeView>
#include <map>
#include <memory>
#include <vector>

#include "common/ErrorLog.h"

using nlohmann::json;

namespace {

// Dynamic property that overrides a window's C++ class name; WindowClass reads it first.
constexpr const char* kClassProperty = "tolvaneClass";
constexpr const char* kCommandProperty = "tolvaneCommand";
// 1048576 bytes, the most that may pile up without a newline before the connection is dropped.
constexpr qsizetype kMaxLine = 1 << 20;

// Carries the text of an error answer. It does not derive from std::exception, so it needs a catch
// of its own, as in Handle and in Automation::FindControl.
struct Failure {
    std::string error;
};

// ---- process-wide registries (UI thread only) ----

std::vector<std::function<void(json&)>>& StateProviders() {
    // A static inside the function is created on first use, so registration works even during the
    // start-up of other static objects.
    static std::vector<std::function<void(json&)>> providers;
    return providers;
}

// Keyed by the raw window pointer. AddCommand arranges for the entry to be erased with the window;
// otherwise a new window at the same address would inherit the old handlers.
std::map<const QWidget*, std::map<int, std::function<void()>>>& CommandHandlers() {
    static std::map<const QWidget*, std::map<int, std::function<void()>>> handlers;
    return handlers;
}

// A QPointer turns null when the window is destroyed, which CmdQuit relies on.
QPointer<QWidget>& MainWindow() {
    static QPointer<QWidget> window;
    return window;
}

QLocalServer*& Server() {
    static QLocalServer* server = nullptr;
    return server;
}

// Kept apart from the server because Stop needs the path after the server object is gone.
std::string& ServerPath() {
    static std::string path;
    return path;
}

std::string U8(const QString& s) { return s.toUtf8().toStdString(); }
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The bracketed form at the end goes first as a whole; removing just the ampersand would leave
// "(C)" behind the text.
QString StripMnemonic(QString text) {
    // "关闭(&C)" and "&Yes" are matched as the user reads them.
    text.remove(QRegularExpression(QStringLiteral("\\(&.\\)$")));
    // A doubled ampersand stands for a real one and is parked as \x01 while the single ones are
    // removed: "Save && &Exit" becomes "Save & Exit".
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove('&');
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text.trimmed();
}

// ---- request fields ----

std::string NeedString(const json& req, const char* key) {
    // Integers are accepted and turned into text, so an id of 12 and an id of "12" find the same
    // control. Other types throw.
    auto it = req.find(key);
    if (it == req.end()) throw Failure{std::string("missing \"") + key + "\""};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    throw Failure{std::string("\"") + key + "\" must be a string"};
}

// The mirror of NeedString: "12" is accepted as 12. A fraction such as 3.0, or text that is not a
// whole number, ends at the last throw.
long long NeedInt(const json& req, const char* key) {
    auto it = req.find(key);
    if (it == req.end()) throw Failure{std::string("missing \"") + key + "\""};
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_string()) {
        bool ok = false;
        long long v = Q(it->get<std::string>()).toLongLong(&ok);
        if (ok) return v;
    }
    throw Failure{std::string("\"") + key + "\" must be an integer"};
}

// Strict, unlike the two above: 1 and "true" are refused.
bool NeedBool(const json& req, const char* key) {
    auto it = req.find(key);
    if (it == req.end()) throw Failure{std::string("missing \"") + key + "\""};
    if (!it->is_boolean()) throw Failure{std::string("\"") + key + "\" must be true or false"};
    return it->get<bool>();
}

// ---- windows and controls ----

std::vector<QWidget*> VisibleWindows() {
    std::vector<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        Qt::WindowType type = w->windowType();
        // Open menus, combo lists and tooltips are top-level widgets too, but are not windows a
        // request can address.
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::Desktop) continue;
        out.push_back(w);
    }
    return out;
}

// The title is optional and must match exactly. The result is not null, since no match throws.
QWidget* FindWindow(const json& req) {
    QString cls = Q(NeedString(req, "window"));
    bool byTitle = req.contains("title");
    QString title = byTitle ? Q(NeedString(req, "title")) : QString();
    std::vector<QWidget*> matches;
    for (QWidget* w : VisibleWindows()) {
        if (Automation::WindowClass(w) != cls) continue;
        if (byTitle && w->windowTitle() != title) continue;
        matches.push_back(w);
    }
    if (matches.empty()) throw Failure{"no visible window of class " + U8(cls)};
    // Several of one class (chat windows): the active one, else the first.
    for (QWidget* w : matches)
        if (w == QApplication::activeModalWidget() || w == QApplication::activeWindow()) return w;
    return matches.front();
}

// Searches the whole tree below the window by object name. A hidden control can be returned, so
// that get can describe it; commands that act on it call NeedUsable as well.
QWidget* FindControl(QWidget* window, const json& req) {
    QString id = Q(NeedString(req, "id"));
    QList<QWidget*> found = window->findChildren<QWidget*>(id);
    if (found.isEmpty())
        throw Failure{"no control " + U8(id) + " in " + U8(Automation::WindowClass(window))};
    // A window's own controls come before those of the windows it owns (a modeless child
    // dialog may reuse an id of its owner).
    for (QWidget* w : found)
        if (w->isVisible() && w->window() == window) return w;
    // The window's own control wins here even when hidden, over a visible one of the same id in a
    // dialog it owns.
    for (QWidget* w : found)
        if (w->window() == window) return w;
    for (QWidget* w : found)
        if (w->isVisible()) return w;
    return found.front();
}

// The setters and signals used by the commands would work on hidden or disabled widgets too, so
// this check keeps requests to what a user could do. A control on a hidden page or in a disabled
// group is refused as well.
void NeedUsable(QWidget* control) {
    if (!control->isVisible())
        throw Failure{"control " + U8(control->objectName()) + " is not visible"};
    if (!control->isEnabled())
        throw Failure{"control " + U8(control->objectName()) + " is disabled"};
}

// ---- item views: rows in depth-first order (a tree lists every item, expanded or not) ----

void CollectRows(const QAbstractItemModel* model, const QModelIndex& parent, int depth,
                 std::vector<std::pair<QModelIndex, int>>& out) {
    // Each item is placed right before its children. For A with children A1 and A2, followed by B,
    // the rows are 0 A, 1 A1, 2 A2, 3 B with depths 0, 1, 1, 0.
    int rows = model->rowCount(parent);
    for (int r = 0; r < rows; ++r) {
        QModelIndex idx = model->index(r, 0, parent);
        out.emplace_back(idx, depth);
        if (model->hasChildren(idx)) CollectRows(model, idx, depth + 1, out);
    }
}

// Starts from the view's root index, so a view showing part of a model lists just that part.
// Without a model the list is empty. Views other than trees get their top level only, at depth 0.
std::vector<std::pair<QModelIndex, int>> ViewRows(const QAbstractItemView* view) {
    std::vector<std::pair<QModelIndex, int>> out;
    const QAbstractItemModel* model = view->model();
    if (!model) return out;
    bool tree = qobject_cast<const QTreeView*>(view) != nullptr;
    if (tree) {
        CollectRows(model, view->rootIndex(), 0, out);
    } else {
        int rows = model->rowCount(view->rootIndex());
        for (int r = 0; r < rows; ++r) out.emplace_back(model->index(r, 0, view->rootIndex()), 0);
    }
    return out;
}

// Uses the numbering that Describe reports, so a row read with get can be sent back. It holds
// until the model changes, which is why callers keep the result in a QPersistentModelIndex.
QModelIndex ViewRow(QAbstractItemView* view, long long row) {
    auto rows = ViewRows(view);
    if (row < 0 || row >= static_cast<long long>(rows.size()))
        throw Failure{"row " + std::to_string(row) + " out of range (" +
                      std::to_string(rows.size()) + " rows)"};
    return rows[size_t(row)].first;
}

// Subclasses must be tested before their bases: a check box is also an abstract button, a text
// browser a text edit, and a tree or table an abstract item view. Moved up, the base test would
// hide them.
const char* TypeOf(QWidget* w) {
    if (qobject_cast<QCheckBox*>(w)) return "checkbox";
    if (qobject_cast<QRadioButton*>(w)) return "radio";
    if (qobject_cast<QAbstractButton*>(w)) return "button";
    if (qobject_cast<QLineEdit*>(w)) return "edit";
    if (qobject_cast<QTextBrowser*>(w)) return "browser";
    if (qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w)) return "textedit";
    if (qobject_cast<QComboBox*>(w)) return "combo";
    if (qobject_cast<QTreeView*>(w)) return "tree";
    if (qobject_cast<QTableView*>(w)) return "table";
    if (qobject_cast<QAbstractItemView*>(w)) return "list";
    if (qobject_cast<QLabel*>(w)) return "label";
    if (qobject_cast<QGroupBox*>(w)) return "group";
    if (qobject_cast<QAbstractSpinBox*>(w)) return "spin";
    if (qobject_cast<QAbstractSlider*>(w)) return "slider";
    if (qobject_cast<QProgressBar*>(w)) return "progress";
    if (qobject_cast<QTabWidget*>(w) || qobject_cast<QTabBar*>(w)) return "tab";
    return "widget";
}

// Needs no usable control: hidden and disabled ones are described too, with their state in the
// answer. A text browser takes the QTextEdit branch, being derived from it.
json Describe(QWidget* w) {
    json out;
    out["type"] = TypeOf(w);
    out["class"] = w->metaObject()->className();
    out["enabled"] = w->isEnabled();
    out["visible"] = w->isVisible();
    std::string text;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        text = U8(b->text());
        // The field is left out for plain buttons, so its presence tells a caller that the button
        // can be checked.
        if (b->isCheckable()) out["checked"] = b->isChecked();
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        text = U8(e->text());
        out["readonly"] = e->isReadOnly();
    } else if (auto* t = qobject_cast<QTextEdit*>(w)) {
        text = U8(t->toPlainText());
        out["readonly"] = t->isReadOnly();
    } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
        text = U8(p->toPlainText());
        out["readonly"] = p->isReadOnly();
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        text = U8(c->currentText());
        json items = json::array();
        for (int i = 0; i < c->count(); ++i) items.push_back(U8(c->itemText(i)));
        out["items"] = items;
        out["selected"] = c->currentIndex();
    } else if (auto* v = qobject_cast<QAbstractItemView*>(w)) {
        // May be null; ViewRows is then empty and the loop that uses the model does not run.
        const QAbstractItemModel* model = v->model();
        json items = json::array(), rows = json::array(), depths = json::array();
        int selected = -1, n = 0;
        // The current index can be in any column, while ViewRows holds column 0. Without this step
        // a click in the second column would leave selected at -1, the value that means no current
        // row.
        QModelIndex current = v->currentIndex().siblingAtColumn(0);
        for (auto& [idx, depth] : ViewRows(v)) {
            json cols = json::array();
            // Asked for the item's own parent, because a tree may have different column counts at
            // different levels.
            int columns = model->columnCount(idx.parent());
            for (int c = 0; c < columns; ++c)
                cols.push_back(U8(model->data(idx.siblingAtColumn(c)).toString()));
            items.push_back(U8(model->data(idx).toString()));
            rows.push_back(cols);
            depths.push_back(depth);
            if (idx == current) selected = n;
            ++n;
        }
        out["items"] = items;
        out["rows"] = rows;
        if (qobject_cast<QTreeView*>(w)) out["depths"] = depths;
        out["selected"] = selected;
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
        text = U8(l->text());
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        text = U8(g->title());
        if (g->isCheckable()) out["checked"] = g->isChecked();
    } else if (auto* s = qobject_cast<QAbstractSpinBox*>(w)) {
        text = U8(s->text());
    } else if (auto* sl = qobject_cast<QAbstractSlider*>(w)) {
        text = std::to_string(sl->value());
        out["value"] = sl->value();
        out["min"] = sl->minimum();
        out["max"] = sl->maximum();
    } else if (auto* pb = qobject_cast<QProgressBar*>(w)) {
        text = std::to_string(pb->value());
        out["value"] = pb->value();
        out["min"] = pb->minimum();
        out["max"] = pb->maximum();
    } else if (auto* tw = qobject_cast<QTabWidget*>(w)) {
        json items = json::array();
        for (int i = 0; i < tw->count(); ++i) items.push_back(U8(tw->tabText(i)));
        out["items"] = items;
        out["selected"] = tw->currentIndex();
        // An empty tab widget has the current index -1, which has no tab text.
        text = tw->currentIndex() >= 0 ? U8(tw->tabText(tw->currentIndex())) : "";
    } else {
        text = U8(w->windowTitle());
    }
    out["text"] = text;
    // Runs last, so a custom widget can add fields or replace those set above, text included.
    if (auto* target = dynamic_cast<AutomationTarget*>(w)) target->AutomationDescribe(out);
    return out;
}

// ---- commands ----

json Ok() { return json{{"ok", true}}; }

json CmdWindows(const json&) {
    json list = json::array();
    QWidget* active = QApplication::activeWindow();
    for (QWidget* w : VisibleWindows()) {
        // Class and title are the same values that FindWindow compares, so a caller can copy them
        // into its next request.
        list.push_back({{"class", U8(Automation::WindowClass(w))},
                        {"title", U8(w->windowTitle())},
                        {"modal", w->isModal()},
                        {"active", w == active}});
    }
    json out = Ok();
    out["windows"] = list;
    return out;
}

json CmdGet(const json& req) {
    json out = Describe(FindControl(FindWindow(req), req));
    // Set after Describe, so a widget's own description cannot overwrite it.
    out["ok"] = true;
    return out;
}

// Type, read-only state and range are checked before anything is deferred, because a deferred
// change can no longer report an error. The lambdas may hold the raw widget pointer since Defer
// drops the call if its context, the same widget, has been destroyed.
json CmdSet(const json& req) {
    QWidget* c = FindControl(FindWindow(req), req);
    QString text = Q(NeedString(req, "text"));
    NeedUsable(c);
    if (auto* e = qobject_cast<QLineEdit*>(c)) {
        if (e->isReadOnly()) throw Failure{"control is read-only"};
        Automation::Defer(c, [e, text] {
            // setText emits textChanged but not the signals of typing, so those are emitted by
            // hand for slots that listen to them.
            e->setText(text);
            emit e->textEdited(text);
            emit e->editingFinished();
        });
    } else if (auto* t = qobject_cast<QTextEdit*>(c)) {
        if (t->isReadOnly()) throw Failure{"control is read-only"};
        Automation::Defer(c, [t, text] { t->setPlainText(text); });
    } else if (auto* pt = qobject_cast<QPlainTextEdit*>(c)) {
        if (pt->isReadOnly()) throw Failure{"control is read-only"};
        Automation::Defer(c, [pt, text] { pt->setPlainText(text); });
    } else if (auto* cb = qobject_cast<QComboBox*>(c)) {
        // An editable combo box takes any text; a fixed one needs an item with exactly this text.
        if (cb->isEditable()) {
            Automation::Defer(c, [cb, text] { cb->setEditText(text); });
        } else {
            int i = cb->findText(text);
            if (i < 0) throw Failure{"no item \"" + U8(text) + "\" in the combo box"};
            Automation::Defer(c, [cb, i] {
                cb->setCurrentIndex(i);
                // setCurrentIndex does not emit activated, which signals a choice by the user, so
                // it is emitted here.
                emit cb->activated(i);
            });
        }
    } else if (auto* sb = qobject_cast<QSpinBox*>(c)) {
        bool ok = false;
        int v = text.toInt(&ok);
        // setValue would silently clamp: with a range of 0 to 100, 150 would become 100. The
        // request is refused instead.
        if (!ok || v < sb->minimum() || v > sb->maximum()) throw Failure{"value out of range"};
        Automation::Defer(c, [sb, v] { sb->setValue(v); });
    } else if (auto* sl = qobject_cast<QAbstractSlider*>(c)) {
        bool ok = false;
        int v = text.toInt(&ok);
        if (!ok || v < sl->minimum() || v > sl->maximum()) throw Failure{"value out of range"};
        Automation::Defer(c, [sl, v] { sl->setValue(v); });
    } else {
        throw Failure{std::string("a ") + TypeOf(c) + " takes no text"};
    }
    return Ok();
}

json CmdCheck(const json& req) {
    QWidget* c = FindControl(FindWindow(req), req);
    bool want = NeedBool(req, "checked");
    NeedUsable(c);
    if (auto* b = qobject_cast<QAbstractButton*>(c)) {
        if (!b->isCheckable()) throw Failure{"control is not checkable"};
        // Asking for the state the button already has succeeds without a click, so repeating a
        // request does not toggle it back.
        if (b->isChecked() != want) {
            // Clicking a checked button of an exclusive group leaves it checked, so the request
            // could not take effect.
            if (!want && b->autoExclusive())
                throw Failure{"a radio button is cleared by choosing another"};
            Automation::Defer(c, [b] { b->click(); });
        }
    } else if (auto* g = qobject_cast<QGroupBox*>(c); g && g->isCheckable()) {
        Automation::Defer(c, [g, want] { g->setChecked(want); });
    } else {
        throw Failure{"control is not checkable"};
    }
    return Ok();
}

json CmdClick(const json& req) {
    QWidget* c = FindControl(FindWindow(req), req);
    auto* b = qobject_cast<QAbstractButton*>(c);
    if (!b) throw Failure{std::string("a ") + TypeOf(c) + " cannot be clicked"};
    NeedUsable(c);
    // The answer is sent before the click happens. If the handler opens a modal dialog and blocks
    // in its event loop, later requests are still served from that loop.
    Automation::Defer(b, [b] { b->click(); });
    return Ok();
}

json CmdSelect(const json& req) {
    QWidget* c = FindControl(FindWindow(req), req);
    NeedUsable(c);
    if (auto* target = dynamic_cast<AutomationTarget*>(c)) {
        std::string error;
        // A custom widget is asked first. True means it has dealt with the request, with any
        // problem in error; false passes the request on to the standard handling by row, which is
        // why row is not demanded earlier.
        if (target->AutomationSelect(req, error)) {
            if (!error.empty()) throw Failure{error};
            return Ok();
        }
    }
    long long row = NeedInt(req, "row");
    if (auto* cb = qobject_cast<QComboBox*>(c)) {
        // Compared as long long before the cast to int below, so a huge number cannot wrap into a
        // valid row.
        if (row < 0 || row >= cb->count()) throw Failure{"row out of range"};
        Automation::Defer(c, [cb, row] {
            cb->setCurrentIndex(int(row));
            emit cb->activated(int(row));
        });
    } else if (auto* v = qobject_cast<QAbstractItemView*>(c)) {
        // The persistent index follows its row if others are inserted or removed before the
        // deferred call, and turns invalid if the row itself goes, in which case nothing is
        // selected.
        QPersistentModelIndex idx(ViewRow(v, row));
        Automation::Defer(c, [v, idx] {
            if (!idx.isValid()) return;
            v->scrollTo(idx);
            v->setCurrentIndex(idx);
        });
    } else if (auto* tw = qobject_cast<QTabWidget*>(c)) {
        if (row < 0 || row >= tw->count()) throw Failure{"row out of range"};
        Automation::Defer(c, [tw, row] { tw->setCurrentIndex(int(row)); });
    } else {
        throw Failure{std::string("a ") + TypeOf(c) + " has no rows"};
    }
    return Ok();
}

json CmdActivate(const json& req) {
    QWidget* c = FindControl(FindWindow(req), req);
    NeedUsable(c);
    if (auto* target = dynamic_cast<AutomationTarget*>(c)) {
        std::string error;
        // The same contract as AutomationSelect: true ends the command, false leads on to the item
        // views.
        if (target->AutomationActivate(req, error)) {
            if (!error.empty()) throw Failure{error};
            return Ok();
        }
    }
    auto* v = qobject_cast<QAbstractItemView*>(c);
    if (!v) throw Failure{std::string("a ") + TypeOf(c) + " has no items to activate"};
    QPersistentModelIndex idx(ViewRow(v, NeedInt(req, "row")));
    // Optional and false when absent, but a value that is present must be a real boolean.
    bool twice = req.contains("double") && NeedBool(req, "double");
    // What a click does: current item, then pressed and clicked (the item widgets turn these
    // into itemPressed / itemClicked); a double click adds doubleClicked and activated.
    Automation::Defer(c, [v, idx, twice] {
        if (!idx.isValid()) return;
        v->scrollTo(idx);
        v->setCurrentIndex(idx);
        emit v->pressed(idx);
        emit v->clicked(idx);
        // Tested again because the slots of the click may have removed the row.
        if (twice && idx.isValid()) {
            emit v->doubleClicked(idx);
            emit v->activated(idx);
        }
    });
    return Ok();
}

// Looks in two places: actions below the window that SetCommandId has marked, then handlers
// registered for this window with AddCommand.
json CmdCommand(const json& req) {
    QWidget* window = FindWindow(req);
    long long id = NeedInt(req, "id");
    for (QAction* a : window->findChildren<QAction*>()) {
        QVariant v = a->property(kCommandProperty);
        // Without the validity test, an action with no id would read as 0 and answer to command 0.
        if (!v.isValid() || v.toLongLong() != id) continue;
        // A disabled action ends the search; a handler registered under the same id is not tried.
        if (!a->isEnabled()) throw Failure{"command " + std::to_string(id) + " is disabled"};
        Automation::Defer(a, [a] { a->trigger(); });
        return Ok();
    }
    auto& handlers = CommandHandlers();
    if (auto w = handlers.find(window); w != handlers.end()) {
        if (auto h = w->second.find(int(id)); h != w->second.end()) {
            // The handler is copied into the queued call, so replacing or erasing the map entry
            // meanwhile does not affect it.
            Automation::Defer(window, h->second);
            return Ok();
        }
    }
    throw Failure{"no command " + std::to_string(id) + " in " +
                  U8(Automation::WindowClass(window))};
}

// The topmost visible window of class T: the active modal one when it is a T.
template <class T>
T* TopWindowOf() {
    if (auto* m = qobject_cast<T*>(QApplication::activeModalWidget()); m && m->isVisible())
        return m;
    // With no active modal T, the last match in the window list is taken, and null is returned if
    // there is none.
    T* found = nullptr;
    for (QWidget* w : VisibleWindows())
        if (auto* t = qobject_cast<T*>(w)) found = t;
    return found;
}

json CmdFileDialog(const json& req) {
    QFileDialog* dlg = TopWindowOf<QFileDialog>();
    if (!dlg) throw Failure{"no file dialog is open"};
    json out = Ok();
    // Title and mode are read now because the dialog may be gone once the deferred step has run.
    out["title"] = U8(dlg->windowTitle());
    out["mode"] = dlg->acceptMode() == QFileDialog::AcceptSave ? "save" : "open";
    // With cancel absent or false, path is required.
    if (req.contains("cancel") && NeedBool(req, "cancel")) {
        Automation::Defer(dlg, [dlg] { dlg->reject(); });
        return out;
    }
    QString path = Q(NeedString(req, "path"));
    // As a user typing the path into the name field and pressing OK; the dialog's own checks
    // (missing file, overwrite question) still apply.
    Automation::Defer(dlg, [dlg, path] {
        if (auto* edit = dlg->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            edit->setText(path);
        else
            dlg->selectFile(path);
        // The call is virtual, so going through the base class still reaches the accept of
        // QFileDialog with its checks.
        static_cast<QDialog*>(dlg)->accept();  // QFileDialog::accept is protected
    });
    return out;
}

json CmdMsgBox(const json&) {
    QMessageBox* box = TopWindowOf<QMessageBox>();
    json out = Ok();
    // No open box is a normal answer here, not an error, so a caller can poll until one appears.
    if (!box) {
        out["open"] = false;
        return out;
    }
    out["open"] = true;
    out["title"] = U8(box->windowTitle());
    out["text"] = U8(box->text());
    if (!box->informativeText().isEmpty()) out["informative"] = U8(box->informativeText());
    json buttons = json::array();
    // Stripped the same way as in CmdAnswer, so a text from this list can be sent back as the
    // button.
    for (QAbstractButton* b : box->buttons()) buttons.push_back(U8(StripMnemonic(b->text())));
    out["buttons"] = buttons;
    return out;
}

// English names of the standard buttons, accepted beside the texts shown.
const std::map<QString, QMessageBox::StandardButton>& ButtonAliases() {
    // Looked up with the lower-cased request, so new keys must be in lower case.
    static const std::map<QString, QMessageBox::StandardButton> aliases = {
        {"ok", QMessageBox::Ok},         {"cancel", QMessageBox::Cancel},
        {"yes", QMessageBox::Yes},       {"no", QMessageBox::No},
        {"abort", QMessageBox::Abort},   {"retry", QMessageBox::Retry},
        {"ignore", QMessageBox::Ignore}, {"close", QMessageBox::Close}};
    return aliases;
}

// The text shown on a button is tried before the English name, ignoring case and mnemonics. The
// names let a caller answer "yes" whatever language the box is in.
json CmdAnswer(const json& req) {
    QMessageBox* box = TopWindowOf<QMessageBox>();
    if (!box) throw Failure{"no message box is open"};
    QString want = StripMnemonic(Q(NeedString(req, "button")));
    QAbstractButton* hit = nullptr;
    for (QAbstractButton* b : box->buttons())
        if (StripMnemonic(b->text()).compare(want, Qt::CaseInsensitive) == 0) hit = b;
    if (!hit) {
        auto a = ButtonAliases().find(want.toLower());
        // button() gives null when the box has no such button, and the request then fails with the
        // list of those it has.
        if (a != ButtonAliases().end()) hit = box->button(a->second);
    }
    if (!hit) {
        std::string list;
        for (QAbstractButton* b : box->buttons())
            list += (list.empty() ? "" : ", ") + U8(StripMnemonic(b->text()));
        throw Failure{"no button \"" + U8(want) + "\" (buttons: " + list + ")"};
    }
    Automation::Defer(hit, [hit] { hit->click(); });
    return Ok();
}

json CmdState(const json&) {
    // These defaults make the four fields present even with no provider registered. Providers run
    // in order of registration and may overwrite them or add others.
    json state = {
        {"connection_state", 0}, {"logged_in", false}, {"user_id", 0}, {"client_number", 0}};
    for (auto& provider : StateProviders()) Guarded("Automation::state", [&] { provider(state); });
    state["ok"] = true;
    return state;
}

json CmdQuit(const json&) {
    // The close happens later, so a QPointer is captured in case the window is destroyed first.
    QPointer<QWidget> main = MainWindow();
    // As the user would: leave the open modal boxes, then close the main window.
    Automation::Defer(qApp, [main] {
        for (QWidget* w : VisibleWindows()) {
            if (w == main.data()) continue;
            // Rejecting a modal dialog ends its nested event loop, so the code waiting on it can
            // return.
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isModal()) d->reject();
        }
        // Checked here because rejecting a dialog runs its slots, which may have destroyed the
        // main window. It is also null when none was set, and then all windows are closed.
        if (main)
            main->close();
        else
            QApplication::closeAllWindows();
    });
    return Ok();
}

using Handler = json (*)(const json&);
const std::map<std::string, Handler>& Commands() {
    static const std::map<std::string, Handler> table = {
        {"windows", CmdWindows}, {"get", CmdGet},           {"set", CmdSet},
        {"check", CmdCheck},     {"select", CmdSelect},     {"click", CmdClick},
        {"command", CmdCommand}, {"activate", CmdActivate}, {"filedialog", CmdFileDialog},
        {"msgbox", CmdMsgBox},   {"answer", CmdAnswer},     {"state", CmdState},
        {"quit", CmdQuit}};
    return table;
}

json Fail(const std::string& error) { return json{{"ok", false}, {"error", error}}; }

// Commands added by the client's parts (AddCommandHandler).
std::map<std::string, std::function<json(const json&)>>& ExtraCommands() {
    static std::map<std::string, std::function<json(const json&)>> table;
    return table;
}

// ---- the socket side ----

void AnswerLine(QLocalSocket* socket, const QByteArray& line) {
    json answer;
    // The last argument turns exceptions off, so bad input gives a discarded value instead of a
    // throw.
    json request = json::parse(line.constBegin(), line.constEnd(), nullptr, false);
    if (request.is_discarded())
        answer = Fail("the request is not valid JSON");
    else
        answer = Automation::Handle(request);
    // Compact output escapes newlines inside strings, so the one added below is the only one and
    // ends the answer. Invalid UTF-8 is replaced; the default would throw and leave the caller
    // without an answer.
    std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    text += '\n';
    socket->write(text.data(), qint64(text.size()));
    // Writes the answer out now, before an effect deferred by the command, such as quit, gets its
    // turn.
    socket->flush();
}

void OnReadyRead(QLocalSocket* socket, QByteArray& buffer) {
    // The buffer lives as long as the connection because a read may end inside a line: after
    // "ab\ncd", ab is queued and cd waits for the rest.
    buffer += socket->readAll();
    qsizetype nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
        // Trimming also drops a carriage return, so lines ending in CR LF work. Blank lines get no
        // answer.
        QByteArray line = buffer.left(nl).trimmed();
        buffer.remove(0, nl + 1);
        if (line.isEmpty()) continue;
        // Each line is answered on its own turn of the event loop, after whatever the previous
        // line deferred (a click's handler, for instance): answers follow effects in order.
        QPointer<QLocalSocket> p(socket);
        // The call holds its own copy of the line and a guarded socket pointer, since the buffer
        // moves on and the socket may be deleted before its turn comes.
        QMetaObject::invokeMethod(
            socket,
            [p, line] {
                if (p) AnswerLine(p, line);
            },
            Qt::QueuedConnection);
    }
    // Complete lines have been taken out by now, so this measures the unfinished rest.
    // disconnectFromServer still sends pending data before it closes, so the error text can reach
    // the caller.
    if (buffer.size() > kMaxLine) {
        std::string text = Fail("request line too long").dump() + "\n";
        socket->write(text.data(), qint64(text.size()));
        socket->flush();
        socket->disconnectFromServer();
    }
}

void OnNewConnection(QLocalServer* server) {
    // One signal may stand for several waiting connections, so the loop takes them all.
    while (QLocalSocket* socket = server->nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
            Guarded("Automation::ReadyRead", [&] { OnReadyRead(socket, *buffer); });
        });
        // Deletion is left to the event loop because the socket may still be in use further up the
        // call stack. The buffer goes with it, owned by the connected lambda.
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

}  // namespace

namespace Automation {

// Any running server is stopped first, so a second call moves the service to the new path. If
// listening fails, nothing is left running and error holds the reason.
bool Start(const std::string& path, std::string& error) {
    Stop();
    auto* server = new QLocalServer(qApp);
    // Limits access to the same user. It must be set before listen, which applies it when the
    // socket is created.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    QString qpath = Q(path);
    // A socket file left by a run that crashed would make listen fail on Unix.
    QLocalServer::removeServer(qpath);
    if (!server->listen(qpath)) {
        error = "cannot listen on " + path + ": " + U8(server->errorString());
        delete server;
        return false;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        Guarded("Automation::NewConnection", [&] { OnNewConnection(server); });
    });
    // Stored only after listen has succeeded, so Running means that the server is listening.
    Server() = server;
    ServerPath() = path;
    return true;
}

// Does nothing when no server runs, so it can be called repeatedly. Accepted sockets are children
// of the server and are deleted with it.
void Stop() {
    if (QLocalServer* server = Server()) {
        server->close();
        delete server;
        Server() = nullptr;
        QFile::remove(Q(ServerPath()));
    }
}

bool Running() { return Server() != nullptr; }

void SetWindowClass(QWidget* window, const QString& name) {
    window->setProperty(kClassProperty, name);
}

QString WindowClass(const QWidget* window) {
    QVariant v = window->property(kClassProperty);
    // An empty name counts as not set. A dialog without a name answers to its C++ class, for
    // example "QDialog".
    if (v.isValid() && !v.toString().isEmpty()) return v.toString();
    return QString::fromLatin1(window->metaObject()->className());
}

void SetCommandId(QAction* action, int id) { action->setProperty(kCommandProperty, id); }

void AddCommand(QWidget* window, int id, std::function<void()> handler) {
    auto& handlers = CommandHandlers();
    // Must come before the assignment below, which creates the entry: this way the cleanup is
    // connected once per window. The cleanup uses the pointer just as a key. A second handler for
    // the same id replaces the first.
    if (handlers.find(window) == handlers.end())
        QObject::connect(window, &QObject::destroyed,
                         [window] { CommandHandlers().erase(window); });
    handlers[window][id] = std::move(handler);
}

void AddStateProvider(std::function<void(json&)> provider) {
    // Nothing here removes a provider, so whatever it captures must stay alive while requests can
    // arrive.
    StateProviders().push_back(std::move(provider));
}

void SetMainWindow(QWidget* window) { MainWindow() = window; }

// Runs fn from the event loop after the current call has returned. Calls are delivered in the
// order they were queued; with a null context the application object receives them.
void Defer(QObject* context, std::function<void()> fn) {
    QPointer<QObject> p(context);
    QMetaObject::invokeMethod(
        context ? context : qApp,
        [p, hasContext = context != nullptr, fn = std::move(fn)] {
            // A QPointer is null both when no context was given and when the context has been
            // destroyed; hasContext tells the two apart, and only the second cancels the call.
            if (hasContext && !p) return;
            Guarded("Automation::Defer", fn);
        },
        Qt::QueuedConnection);
}

void AddCommandHandler(const std::string& name, std::function<json(const json&)> handler) {
    // Registering a name again replaces the handler. A built-in name has no effect here, because
    // Handle looks in its own table first.
    ExtraCommands()[name] = std::move(handler);
}

QWidget* FindControl(const json& request, std::string& error) {
    try {
        // The leading :: selects the helper above, which the function of the same name in this
        // namespace would otherwise hide.
        return ::FindControl(FindWindow(request), request);
    } catch (const Failure& f) {
        error = f.error;
        return nullptr;
    }
}

// Turns each outcome into one JSON answer: a Failure is passed on as its text, while another
// standard exception is also logged and reported as internal.
json Handle(const json& request) {
    try {
        if (!request.is_object()) return Fail("a request is a JSON object");
        auto it = request.find("cmd");
        if (it == request.end() || !it->is_string()) return Fail("missing \"cmd\"");
        auto cmd = Commands().find(it->get<std::string>());
        if (cmd == Commands().end()) {
            auto extra = ExtraCommands().find(it->get<std::string>());
            // An empty function counts as an unknown command. The result is returned as it is, so
            // a client's handler must set ok itself.
            if (extra != ExtraCommands().end() && extra->second) return extra->second(request);
            return Fail("unknown command \"" + it->get<std::string>() + "\"");
        }
        return cmd->second(request);
    } catch (const Failure& f) {
        return Fail(f.error);
    } catch (const std::exception& e) {
        ErrorLog::Write(std::string("Automation::Handle:") + e.what());
        return Fail(std::string("internal error: ") + e.what());
    }
}

}  // namespace Automation
