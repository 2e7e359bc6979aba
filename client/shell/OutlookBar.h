#pragma once

#include <QIcon>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <vector>

#include "client/platform/Automation.h"

class QListWidget;
class QListWidgetItem;
class QToolBox;

// What the outlook bar tells its owner. The owner's answer matters for the delete and label
// notifications: false keeps the item (or folder, or old text).
struct OutbarNotification {
    enum Code { kItemClick, kLabelEdited, kFolderChange, kDeleteItem, kDeleteFolder };
    Code code = kItemClick;
    int folder = -1;  // folder id
    int item = -1;    // index in the folder; -1 for folder notifications
    QString text;     // kLabelEdited: the new text
};

// The outlook bar: a column of folders, one open at a time. A folder either lists items
// (text, image of the bar's image list, item data) or shows one control of the owner (a list,
// a tree). Folders are addressed by the id AddFolder returns, which stays valid when other
// folders are removed; items by their index in the folder.
//
// Automation: "get" adds `folders` ([{"name", "items": [texts]}]) and `folder` (the open one);
// "activate" with "folder": NAME and "row": N clicks an item ("delete": true asks to delete it,
// "label": TEXT edits its text); "select" with "folder": NAME opens the folder.
class COutlookBar : public QWidget, public AutomationTarget {
    Q_OBJECT
public:
    explicit COutlookBar(QWidget* parent = nullptr);
    ~COutlookBar() override;

    // The images of the items, by index.
    void SetImageList(std::vector<QIcon> images);
    void SetIconSize(int pixels);

    using NotifyHandler = std::function<bool(const OutbarNotification&)>;
    void SetNotifyHandler(NotifyHandler handler) { notify_ = std::move(handler); }

    // ---- folders
    int AddFolder(const QString& name);
    // A folder that shows `control` (reparented into the bar) instead of items.
    int AddFolderControl(const QString& name, QWidget* control);
    int FindFolder(const QString& name) const;  // -1 when none
    bool HasFolder(int folder) const;
    QString FolderName(int folder) const;
    std::vector<int> Folders() const;  // ids, top to bottom
    int CurrentFolder() const;         // -1 when there is none
    // Opens the folder (a kFolderChange notification follows when it changes).
    void SetCurrentFolder(int folder);
    // Asks the owner (kDeleteFolder); removes the folder when it agrees. True when removed.
    bool DeleteFolder(int folder);

    // ---- items of an item folder
    // Inserts at `index` (-1 or past the end: appends); returns the index, -1 for no such folder.
    int InsertItem(int folder, int index, const QString& text, int image,
                   const QVariant& data = {});
    int ItemCount(int folder) const;
    QString ItemText(int folder, int item) const;
    void SetItemText(int folder, int item, const QString& text);
    int ItemImage(int folder, int item) const;
    void SetItemImage(int folder, int item, int image);
    QVariant ItemData(int folder, int item) const;
    int FindItemByData(int folder, const QVariant& data) const;  // -1 when none
    void RemoveItem(int folder, int item);
    void RemoveAllItems(int folder);

    // ---- what the user does (the mouse, the keyboard and the automation interface end here)
    void ClickItem(int folder, int item);
    // Asks the owner (kDeleteItem); removes the item when it agrees. True when removed.
    bool DeleteItem(int folder, int item);
    // Asks the owner (kLabelEdited); the item keeps the new text when it agrees.
    bool EditItemLabel(int folder, int item, const QString& text);
    // Starts the in-place editor of an item.
    void BeginLabelEdit(int folder, int item);

    // AutomationTarget
    void AutomationDescribe(nlohmann::json& out) const override;
    bool AutomationSelect(const nlohmann::json& request, std::string& error) override;
    bool AutomationActivate(const nlohmann::json& request, std::string& error) override;

private:
    struct Folder {
        int id = 0;
        QString name;
        QWidget* page = nullptr;      // what the tool box shows
        QListWidget* list = nullptr;  // item folders only
    };

    const Folder* Find(int folder) const;
    QListWidgetItem* Item(int folder, int item) const;
    int FolderOfList(const QListWidget* list) const;
    bool Notify(const OutbarNotification& n);
    void ShowContextMenu(QListWidget* list, const QPoint& pos);
    void OnItemChanged(QListWidget* list, QListWidgetItem* item);
    QIcon Image(int index) const;

    QToolBox* box_ = nullptr;
    std::vector<Folder> folders_;
    std::vector<QIcon> images_;
    NotifyHandler notify_;
    int nextId_ = 0;
    int iconSize_ = 32;
    int lastCurrent_ = -1;
    bool updating_ = false;  // programmatic changes are not label edits
};
