// The automation interface answered in-process against real widgets.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <fstream>

#include "client/platform/Automation.h"
#include "client/platform/FileDialogs.h"
#include "client/platform/MessageBox.h"

using nlohmann::json;

namespace {

// Answers and then lets the deferred effect run, as the next request would see it.
json Do(const json& request) {
    json answer = Automation::Handle(request);
    // Runs the effect the request has posted; processEvents then handles whatever that effect set
    // off. The answer was taken before both, so it cannot reflect the effect.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return answer;
}

// Builds a request for one control of the test dialog. The three keys are written last and replace
// equal keys in extra; others, such as title, pass through.
json On(const char* cmd, const char* id, json extra = json::object()) {
    extra["cmd"] = cmd;
    extra["window"] = "CTestDlg";
    extra["id"] = id;
    return extra;
}

// Each test gets a new dialog with one control of each kind. The dialog owns the controls once
// they are in its layout, so the pointers need no delete and are valid as long as dlg is.
class AutomationTest : public ::testing::Test {
protected:
    void SetUp() override {
        dlg.setWindowTitle("测试");
        // Without this name the dialog would be known by its Qt class, and requests for CTestDlg
        // would not find it.
        Automation::SetWindowClass(&dlg, "CTestDlg");
        auto* layout = new QVBoxLayout(&dlg);
        // The object name is the id by which requests find a control, written as a string of
        // digits.
        auto add = [&](QWidget* w, const char* id) {
            w->setObjectName(id);
            layout->addWidget(w);
        };
        add(edit = new QLineEdit, "1001");
        add(check = new QCheckBox("自动登录"), "1135");
        add(radio = new QRadioButton("A"), "1003");
        add(combo = new QComboBox, "1004");
        combo->addItems({"窄带", "宽带", "全屏"});
        add(list = new QListWidget, "1005");
        list->addItems({"a", "b", "c"});
        add(tree = new QTreeWidget, "1006");
        tree->setColumnCount(1);
        // The group is never expanded, so its child stays hidden from view but still has to count
        // as a row.
        auto* group = new QTreeWidgetItem(tree, {"组"});
        new QTreeWidgetItem(group, {"房间1"});
        new QTreeWidgetItem(tree, {"房间2"});
        add(table = new QTableWidget(2, 2), "1007");
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                table->setItem(r, c, new QTableWidgetItem(QString("%1,%2").arg(r).arg(c)));
        add(button = new QPushButton("确定"), "1");
        add(disabled = new QPushButton("不能"), "2");
        disabled->setEnabled(false);
        add(label = new QLabel("状态"), "1010");
        // Needed for every request below, since a window that is not visible cannot be addressed.
        dlg.show();
    }

    QDialog dlg;
    QLineEdit* edit;
    QCheckBox* check;
    QRadioButton* radio;
    QComboBox* combo;
    QListWidget* list;
    QTreeWidget* tree;
    QTableWidget* table;
    QPushButton* button;
    QPushButton* disabled;
    QLabel* label;
};

}  // namespace

TEST_F(AutomationTest, WindowsListsTheVisibleWindowsByClass) {
    json w = Do({{"cmd", "windows"}});
    ASSERT_EQ(w["ok"], true);
    bool found = false;
    // The list may hold other windows of the test program, so the dialog is searched for and not
    // expected at a fixed place.
    for (auto& win : w["windows"])
        if (win["class"] == "CTestDlg") {
            found = true;
            EXPECT_EQ(win["title"], "测试");
            EXPECT_EQ(win["modal"], false);
        }
    EXPECT_TRUE(found) << w;
    dlg.hide();
    EXPECT_EQ(Do(On("get", "1001"))["ok"], false) << "a hidden window is not addressable";
}

TEST_F(AutomationTest, GetDescribesEachKindOfControl) {
    // Row 1, column 0: the selected value checked below is the row.
    table->setCurrentCell(1, 0);
    json c = Do(On("get", "1004"));
    EXPECT_EQ(c["type"], "combo");
    EXPECT_EQ(c["items"], json::array({"窄带", "宽带", "全屏"}));
    // A combo box makes its first item current when items are added to an empty one, so nothing
    // had to be selected.
    EXPECT_EQ(c["selected"], 0);
    EXPECT_EQ(c["text"], "窄带");

    json t = Do(On("get", "1006"));
    EXPECT_EQ(t["type"], "tree");
    EXPECT_EQ(t["items"], json::array({"组", "房间1", "房间2"})) << "depth-first, collapsed too";
    // Runs parallel to items: the entry 1 marks the second row as a child of the row before it.
    EXPECT_EQ(t["depths"], json::array({0, 1, 0}));
    EXPECT_EQ(t["selected"], -1);

    json tb = Do(On("get", "1007"));
    EXPECT_EQ(tb["type"], "table");
    EXPECT_EQ(tb["rows"], json::array({json::array({"0,0", "0,1"}), json::array({"1,0", "1,1"})}));
    EXPECT_EQ(tb["selected"], 1);

    json ch = Do(On("get", "1135"));
    EXPECT_EQ(ch["type"], "checkbox");
    EXPECT_EQ(ch["checked"], false);
    EXPECT_EQ(ch["text"], "自动登录");

    json b = Do(On("get", "2"));
    EXPECT_EQ(b["type"], "button");
    EXPECT_EQ(b["enabled"], false);
    // A plain push button cannot be checked, so the field is absent rather than false.
    EXPECT_FALSE(b.contains("checked"));
}

TEST_F(AutomationTest, UserActionsRunTheWidgetsHandlers) {
    QString edited;
    // Qt emits textEdited for user input but not for setText, so this tells whether a set request
    // acts like typing.
    QObject::connect(edit, &QLineEdit::textEdited, [&](const QString& t) { edited = t; });
    ASSERT_EQ(Do(On("set", "1001", {{"text", "1234"}}))["ok"], true);
    EXPECT_EQ(edit->text(), "1234");
    EXPECT_EQ(edited, "1234");

    bool toggled = false;
    QObject::connect(check, &QCheckBox::toggled, [&](bool on) { toggled = on; });
    ASSERT_EQ(Do(On("check", "1135", {{"checked", true}}))["ok"], true);
    EXPECT_TRUE(check->isChecked());
    EXPECT_TRUE(toggled);

    // On a combo box, set chooses the item with this text, while select below goes by row number.
    ASSERT_EQ(Do(On("set", "1004", {{"text", "全屏"}}))["ok"], true);
    EXPECT_EQ(combo->currentIndex(), 2);
    ASSERT_EQ(Do(On("select", "1004", {{"row", 1}}))["ok"], true);
    EXPECT_EQ(combo->currentIndex(), 1);

    // Rows count through the tree depth-first, as get lists them: row 1 is the child inside the
    // collapsed group, not the second top-level item.
    ASSERT_EQ(Do(On("select", "1006", {{"row", 1}}))["ok"], true);
    EXPECT_EQ(tree->currentItem()->text(0), "房间1");

    QString clicked, doubled;
    QObject::connect(list, &QListWidget::itemClicked,
                     [&](QListWidgetItem* i) { clicked = i->text(); });
    QObject::connect(list, &QListWidget::itemDoubleClicked,
                     [&](QListWidgetItem* i) { doubled = i->text(); });
    // Activate makes the row current and clicks it; a double click comes only when the request
    // asks for one, so doubled must still be empty afterwards.
    ASSERT_EQ(Do(On("activate", "1005", {{"row", 2}}))["ok"], true);
    EXPECT_EQ(clicked, "c");
    EXPECT_EQ(list->currentRow(), 2);
    EXPECT_TRUE(doubled.isEmpty());
    ASSERT_EQ(Do(On("activate", "1005", {{"row", 0}, {"double", true}}))["ok"], true);
    EXPECT_EQ(doubled, "a");

    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    ASSERT_EQ(Do(On("click", "1"))["ok"], true);
    EXPECT_EQ(clicks, 1);
}

TEST_F(AutomationTest, RefusesWhatAUserCouldNotDo) {
    // Checked first, so that the request to uncheck it asks for a real change.
    radio->setChecked(true);
    const json cases[] = {
        On("click", "2"),                       // disabled
        On("set", "1004", {{"text", "没有"}}),  // no such combo item
        On("select", "1005", {{"row", 3}}),     // past the end
        On("activate", "1006", {{"row", -1}}),
        On("check", "1003", {{"checked", false}}),  // a radio is cleared by another
        On("check", "1135", {{"checked", "yes"}}),  // wrong type
        On("activate", "1010", {{"row", 0}}),       // a label has no items
        On("get", "1001", {{"window", "CTestDlg"}, {"title", "别的"}}),
    };
    for (const json& req : cases) {
        // A refusal comes back as an answer with ok false and a text that is not empty; no
        // exception reaches the caller.
        json a = Do(req);
        EXPECT_EQ(a["ok"], false) << req;
        EXPECT_TRUE(a.contains("error") && !a["error"].get<std::string>().empty()) << req;
    }
    // A read-only field is still enabled, so this is a separate ground for refusal, and the text
    // must stay untouched.
    edit->setReadOnly(true);
    EXPECT_EQ(Do(On("set", "1001", {{"text", "x"}}))["ok"], false);
    EXPECT_TRUE(edit->text().isEmpty());
}

// A command number can belong to a QAction or to a handler registered for the window without any
// action; the same request reaches both.
TEST_F(AutomationTest, MenuCommandsByActionIdOrHandler) {
    auto* action = new QAction("关于...(&A)", &dlg);
    Automation::SetCommandId(action, 32796);
    int about = 0, handled = 0;
    QObject::connect(action, &QAction::triggered, [&] { ++about; });
    Automation::AddCommand(&dlg, 32787, [&] { ++handled; });

    // Command ids are JSON numbers, unlike the string ids of controls.
    json cmd = {{"cmd", "command"}, {"window", "CTestDlg"}, {"id", 32796}};
    ASSERT_EQ(Do(cmd)["ok"], true);
    cmd["id"] = 32787;
    ASSERT_EQ(Do(cmd)["ok"], true);
    EXPECT_EQ(about, 1);
    EXPECT_EQ(handled, 1);

    // A disabled action is refused just as a disabled button is.
    action->setEnabled(false);
    cmd["id"] = 32796;
    EXPECT_EQ(Do(cmd)["ok"], false);
    // 1 is the id of a button in this dialog, but not of a command, so it must not be found here.
    cmd["id"] = 1;
    EXPECT_EQ(Do(cmd)["ok"], false);
    EXPECT_EQ(about, 1);
}

TEST_F(AutomationTest, ClickAnswersBeforeTheModalBoxItOpens) {
    // NoButton means the click handler has not finished, which lets the test tell before from
    // after.
    QMessageBox::StandardButton chosen = QMessageBox::NoButton;
    QObject::connect(button, &QPushButton::clicked, [&] {
        chosen = ShowMessageBox(&dlg, "您确定删除该好友吗?", QMessageBox::Yes | QMessageBox::No);
    });
    json box, answer;
    // A real timer (a zero one would be a posted call, run before the click): it fires inside
    // the box's modal loop.
    QTimer::singleShot(20, [&] {
        box = Automation::Handle({{"cmd", "msgbox"}});
        answer = Automation::Handle({{"cmd", "answer"}, {"button", "否"}});
    });
    // Handle is called directly, because Do would deliver the posted click at once and leave no
    // moment to look in between.
    ASSERT_EQ(Automation::Handle(On("click", "1"))["ok"], true);
    EXPECT_EQ(chosen, QMessageBox::NoButton) << "the handler has not run yet";
    // Does not return until the timer's answer has closed the box, so box and answer are filled in
    // by the next line.
    QCoreApplication::sendPostedEvents();  // the click: the box opens and is answered
    EXPECT_EQ(box["open"], true);
    EXPECT_EQ(box["title"], "Tolvane");
    EXPECT_EQ(box["text"], "您确定删除该好友吗?");
    EXPECT_EQ(box["buttons"], json::array({"是", "否"}));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(chosen, QMessageBox::No);

    // English names of standard buttons work as well; unknown buttons are refused.
    QTimer::singleShot(20, [&] {
        answer = Automation::Handle({{"cmd", "answer"}, {"button", "Maybe"}});
        // The refused button leaves the box open, so this second answer is what ends its modal
        // loop.
        Automation::Handle({{"cmd", "answer"}, {"button", "yes"}});
    });
    Do(On("click", "1"));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(chosen, QMessageBox::Yes);
    // Asking about a box when none is shown is a normal request that reports open as false.
    EXPECT_EQ(Do({{"cmd", "msgbox"}})["open"], false);
}

TEST_F(AutomationTest, FileDialogsAreAnsweredLikeAUserTypingThePath) {
    QTemporaryDir tmp;
    std::string film = tmp.path().toStdString() + "/film.mpg";
    // The unnamed stream closes at the end of the statement, so a complete file is there for the
    // open dialog to accept.
    std::ofstream(film) << "x";
    json answer, windows;
    // Set up before the dialog is opened, because GetOpenFilePath blocks until it is answered; the
    // timer fires in the dialog's own event loop.
    QTimer::singleShot(20, [&] {
        windows = Automation::Handle({{"cmd", "windows"}});
        answer = Automation::Handle({{"cmd", "filedialog"}, {"path", film}});
    });
    QString opened = GetOpenFilePath(&dlg, "打开影片", tmp.path());
    EXPECT_EQ(opened.toStdString(), film);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["mode"], "open");
    // dump() without arguments writes no spaces, so the text searched for has none either.
    EXPECT_NE(windows.dump().find("\"class\":\"QFileDialog\""), std::string::npos) << windows;

    // The file does not exist yet, which a save dialog accepts.
    std::string target = tmp.path().toStdString() + "/new.asf";
    QTimer::singleShot(20, [&] {
        answer = Automation::Handle({{"cmd", "filedialog"}, {"path", target}});
    });
    EXPECT_EQ(GetSaveFilePath(&dlg, "保存", tmp.path()).toStdString(), target);
    EXPECT_EQ(answer["mode"], "save");

    // Cancelling needs no path and gives the caller an empty one.
    QTimer::singleShot(20, [&] { Automation::Handle({{"cmd", "filedialog"}, {"cancel", true}}); });
    EXPECT_TRUE(GetFolderPath(&dlg, "选择文件夹", tmp.path()).isEmpty());
}

TEST(Automation, StateProvidersAddFieldsAndAFailingOneIsContained) {
    // Taken before this test adds its providers, so these fields come from the state request
    // itself.
    json base = Automation::Handle({{"cmd", "state"}});
    EXPECT_EQ(base["ok"], true);
    EXPECT_EQ(base["connection_state"], 0);
    EXPECT_EQ(base["logged_in"], false);
    // Registered ahead of the working provider, so the fields found below show that the exception
    // stopped neither the later provider nor the answer.
    Automation::AddStateProvider([](json& s) { throw std::runtime_error("not ready"); });
    // Nothing here removes the providers again, so the lambdas capture no local variables that
    // would be gone in later requests.
    Automation::AddStateProvider([](json& s) {
        s["user_id"] = 1234;
        s["frames_sent"] = 7;
    });
    json s = Automation::Handle({{"cmd", "state"}});
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["user_id"], 1234);
    EXPECT_EQ(s["frames_sent"], 7);
    // A built-in field is still there next to those the provider added.
    EXPECT_EQ(s["client_number"], 0);
}

TEST(Automation, WindowClassDefaultsToTheQObjectClass) {
    QLabel plain;
    EXPECT_EQ(Automation::WindowClass(&plain), "QLabel");
    // The name given here wins over the Qt class name for this one widget, whose actual type does
    // not change.
    Automation::SetWindowClass(&plain, "CWaitingDlg");
    EXPECT_EQ(Automation::WindowClass(&plain), "CWaitingDlg");
}
