/*
 * Drives the outlook bar in three ways: by direct calls, by changing its inner list widget, and by
 * JSON requests through Automation. The fixture builds a fresh bar for each test, with two item
 * folders and one folder holding a tree. Its handler logs each notification in `seen` and replies
 * with `answer`. Tests flip that flag to refuse or permit a change, then compare the bar's
 * contents with the log.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <vector>

#include "client/platform/Automation.h"
#include "client/shell/OutlookBar.h"

namespace {

using nlohmann::json;

// A shown window holding a bar, with every notification recorded and a configurable answer.
struct BarFixture : ::testing::Test {
    QDialog window;
    COutlookBar* bar = nullptr;
    QTreeWidget* tree = nullptr;
    std::vector<OutbarNotification> seen;
    // Returned to the bar for each notification; false vetoes a delete or a label edit, and the
    // bar must then keep its old state.
    bool answer = true;
    int friends = -1, rooms = -1, catalog = -1;

    void SetUp() override {
        auto* layout = new QVBoxLayout(&window);
        bar = new COutlookBar(&window);
        layout->addWidget(bar);
        // Installed before the folders are added, so anything SetUp triggers would also show up in
        // `seen`.
        bar->SetNotifyHandler([this](const OutbarNotification& n) {
            seen.push_back(n);
            return answer;
        });
        // The bar chooses the ids, so tests keep them in fields and don't assume 0, 1, 2.
        friends = bar->AddFolder(QStringLiteral("好友"));
        rooms = bar->AddFolder(QStringLiteral("电影院"));
        tree = new QTreeWidget;
        tree->setObjectName(QStringLiteral("1005"));
        catalog = bar->AddFolderControl(QStringLiteral("更多电影院"), tree);
        // Request() puts this same name in "window", which is how automation finds the fixture's
        // window.
        Automation::SetWindowClass(&window, QStringLiteral("BarTestWnd"));
        window.show();
    }

    // Takes the request by value and fills in the window and control id, so callers state only the
    // command and its arguments.
    json Request(json req) {
        req["window"] = "BarTestWnd";
        req["id"] = "1000";
        json out = Automation::Handle(req);
        QApplication::processEvents();  // deferred actions run on a later turn
        return out;
    }
};

TEST_F(BarFixture, ItemsKeepTextImageAndDataAndInsertWhereAsked) {
    // Position -1 appends, 0 goes first, and 99, past the end, appends too: b, then a b, then a b
    // c.
    bar->InsertItem(rooms, -1, QStringLiteral("b"), 2, 20);
    bar->InsertItem(rooms, 0, QStringLiteral("a"), 2, 10);
    bar->InsertItem(rooms, 99, QStringLiteral("c"), 1, 30);
    ASSERT_EQ(bar->ItemCount(rooms), 3);
    EXPECT_EQ(bar->ItemText(rooms, 0), QStringLiteral("a"));
    EXPECT_EQ(bar->ItemText(rooms, 2), QStringLiteral("c"));
    EXPECT_EQ(bar->ItemImage(rooms, 2), 1);
    // The search stays inside one folder: data 20 is at row 1 of `rooms` and absent from
    // `friends`.
    EXPECT_EQ(bar->FindItemByData(rooms, 20), 1);
    EXPECT_EQ(bar->FindItemByData(friends, 20), -1);
    EXPECT_EQ(bar->InsertItem(catalog, -1, QStringLiteral("x"), 0), -1);  // a control folder
    EXPECT_EQ(bar->InsertItem(12345, -1, QStringLiteral("x"), 0), -1);
    bar->RemoveItem(rooms, 0);
    // Removing "a" moves "b", with its data 20, up to row 0.
    EXPECT_EQ(bar->ItemData(rooms, 0).toInt(), 20);
    // Programmatic changes are not the user's: no notification at all.
    bar->SetItemText(rooms, 0, QStringLiteral("renamed"));
    bar->RemoveAllItems(rooms);
    EXPECT_EQ(bar->ItemCount(rooms), 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(BarFixture, DeleteAndLabelEditFollowTheOwnersAnswer) {
    bar->InsertItem(friends, -1, QStringLiteral("alice"), 3, 7);
    bar->InsertItem(friends, -1, QStringLiteral("bob"), 0, 8);

    answer = false;
    EXPECT_FALSE(bar->DeleteItem(friends, 1));
    EXPECT_EQ(bar->ItemCount(friends), 2);
    EXPECT_FALSE(bar->EditItemLabel(friends, 0, QStringLiteral("eve")));
    EXPECT_EQ(bar->ItemText(friends, 0), QStringLiteral("alice"));

    answer = true;
    EXPECT_TRUE(bar->EditItemLabel(friends, 0, QStringLiteral("eve")));
    EXPECT_EQ(bar->ItemText(friends, 0), QStringLiteral("eve"));
    EXPECT_TRUE(bar->DeleteItem(friends, 1));
    ASSERT_EQ(bar->ItemCount(friends), 1);
    EXPECT_EQ(bar->ItemData(friends, 0).toInt(), 7);

    // Refused requests are logged as well: refused delete, refused edit, accepted edit, accepted
    // delete.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].code, OutbarNotification::kDeleteItem);
    EXPECT_EQ(seen[0].item, 1);
    EXPECT_EQ(seen[1].code, OutbarNotification::kLabelEdited);
    EXPECT_EQ(seen[1].text, QStringLiteral("eve"));
    EXPECT_EQ(seen[3].folder, friends);
}

TEST_F(BarFixture, UserEditInTheListIsALabelEditThatCanBeRefused) {
    bar->InsertItem(friends, -1, QStringLiteral("alice"), 3, 7);
    auto* list = bar->findChildren<QListWidget*>().front();
    answer = false;
    list->item(0)->setText(QStringLiteral("typed"));  // what the in-place editor commits
    // Exactly one entry: putting "alice" back after the refusal must not count as another edit.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, OutbarNotification::kLabelEdited);
    EXPECT_EQ(seen[0].text, QStringLiteral("typed"));
    EXPECT_EQ(bar->ItemText(friends, 0), QStringLiteral("alice"));
}

TEST_F(BarFixture, FolderChangeAndFolderDeletionKeepIdsStable) {
    bar->SetCurrentFolder(catalog);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, OutbarNotification::kFolderChange);
    EXPECT_EQ(seen[0].folder, catalog);
    bar->SetCurrentFolder(catalog);  // no change, no notification
    EXPECT_EQ(seen.size(), 1u);

    answer = false;
    EXPECT_FALSE(bar->DeleteFolder(friends));
    EXPECT_TRUE(bar->HasFolder(friends));
    answer = true;
    // `friends` was added first, so its removal shifts the positions of the other folders; their
    // ids and the current folder must not move with them.
    EXPECT_TRUE(bar->DeleteFolder(friends));
    EXPECT_FALSE(bar->HasFolder(friends));
    // The remaining folders answer to the ids they were given.
    bar->InsertItem(rooms, -1, QStringLiteral("r"), 2, 1);
    EXPECT_EQ(bar->ItemCount(rooms), 1);
    EXPECT_EQ(bar->FolderName(catalog), QStringLiteral("更多电影院"));
    EXPECT_EQ(bar->CurrentFolder(), catalog);
    EXPECT_EQ(bar->FindFolder(QStringLiteral("好友")), -1);
}

TEST_F(BarFixture, AutomationListsFoldersAndClicksDeletesAndRenamesItems) {
    bar->InsertItem(rooms, -1, QStringLiteral("[窄带]一号厅"), 2, 11);
    bar->InsertItem(rooms, -1, QStringLiteral("[全屏]二号厅"), 2, 12);

    json got = Request({{"cmd", "get"}});
    ASSERT_TRUE(got["ok"]) << got.dump();
    ASSERT_EQ(got["folders"].size(), 3u);
    EXPECT_EQ(got["folders"][1]["name"], "电影院");
    // The braces give a JSON array, because the elements are plain strings and not key/value
    // pairs.
    EXPECT_EQ(got["folders"][1]["items"], json({"[窄带]一号厅", "[全屏]二号厅"}));
    // The folder holding the tree still has an "items" key, with an empty array.
    EXPECT_EQ(got["folders"][2]["items"], json::array());
    EXPECT_EQ(got["folder"], "好友");

    json r = Request({{"cmd", "activate"}, {"folder", "电影院"}, {"row", 1}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    ASSERT_FALSE(seen.empty());
    // Reads the last entry because opening the folder can log a change before the click.
    EXPECT_EQ(seen.back().code, OutbarNotification::kItemClick);
    EXPECT_EQ(seen.back().folder, rooms);
    EXPECT_EQ(bar->ItemData(rooms, seen.back().item).toInt(), 12);
    EXPECT_EQ(bar->CurrentFolder(), rooms);  // a click opens the folder first

    // The same command renames when given "label" and deletes when given "delete"; both pass
    // because `answer` is still true.
    Request({{"cmd", "activate"}, {"folder", "电影院"}, {"row", 0}, {"label", "改名"}});
    EXPECT_EQ(bar->ItemText(rooms, 0), QStringLiteral("改名"));
    Request({{"cmd", "activate"}, {"folder", "电影院"}, {"row", 0}, {"delete", true}});
    EXPECT_EQ(bar->ItemCount(rooms), 1);

    Request({{"cmd", "select"}, {"folder", "更多电影院"}});
    EXPECT_EQ(bar->CurrentFolder(), catalog);

    struct Bad {
        json req;
        // Matched as a substring, so the full message may say more.
        const char* error;
    };
    // An unknown folder, row 5 when a single item is left, and no row at all: each must answer
    // with ok false and a reason.
    for (const Bad& bad :
         {Bad{{{"cmd", "activate"}, {"folder", "没有"}, {"row", 0}}, "no folder"},
          Bad{{{"cmd", "activate"}, {"folder", "电影院"}, {"row", 5}}, "out of range"},
          Bad{{{"cmd", "activate"}, {"folder", "电影院"}}, "missing \"row\""}}) {
        json out = Request(bad.req);
        EXPECT_FALSE(out["ok"]) << bad.req.dump();
        EXPECT_NE(out.value("error", "").find(bad.error), std::string::npos) << out.dump();
    }
}

}  // namespace
