/*
 * Shows a stack of folders in a QToolBox, where a page is either an item list made by the bar or a
 * control supplied by the owner. Clicks, keys, the context menu and automation end in the same
 * methods, and deletions and renames ask the owner through Notify before they take effect.
 * folders_ is kept in the order of the toolbox pages, so one index serves both, while callers use
 * ids. updating_ marks the bar's own changes, so that the Qt signals they raise are not taken for
 * user actions. An owner may change the bar inside Notify, so positions found before the call must
 * be looked up again after it.
 */
#include "client/shell/OutlookBar.h"

#include <QAction>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QToolBox>
#include <QVBoxLayout>

#include "common/ErrorLog.h"

namespace {

// Beside its text an item carries the owner's data, the last accepted text and its image index.
// The index is kept because an icon cannot be traced back to it when the image list is replaced.
constexpr int kDataRole = Qt::UserRole;
constexpr int kCommittedTextRole = Qt::UserRole + 1;
constexpr int kImageRole = Qt::UserRole + 2;

// The item lists of the bar: Delete asks to delete the current item, F2 edits its text.
class FolderList : public QListWidget {
public:
    std::function<void(QListWidgetItem*)> onDelete;

    using QListWidget::QListWidget;

protected:
    void keyPressEvent(QKeyEvent* e) override {
        // Delete is consumed only when there is an item to delete and a handler to ask. Other keys
        // go on to QListWidget, which starts the F2 edit itself.
        if (e->key() == Qt::Key_Delete && currentItem() && onDelete) {
            onDelete(currentItem());
            return;
        }
        QListWidget::keyPressEvent(e);
    }
};

std::string U8(const QString& s) { return s.toStdString(); }

}  // namespace

COutlookBar::COutlookBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("1000"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    box_ = new QToolBox(this);
    layout->addWidget(box_);
    connect(box_, &QToolBox::currentChanged, this, [this](int index) {
        Guarded("COutlookBar::OnFolderChange", [&] {
            // While a page is being added or removed the signal is ignored, because AddFolder and
            // DeleteFolder settle lastCurrent_ themselves afterwards. An empty toolbox reports
            // index -1.
            if (updating_ || index < 0 || index >= int(folders_.size())) return;
            int id = folders_[size_t(index)].id;
            // lastCurrent_ is the folder the owner already knows to be open, so a signal for the
            // same id is not passed on.
            if (id == lastCurrent_) return;
            lastCurrent_ = id;
            Notify({OutbarNotification::kFolderChange, id, -1, {}});
        });
    });
}

COutlookBar::~COutlookBar() = default;

void COutlookBar::SetImageList(std::vector<QIcon> images) {
    images_ = std::move(images);
    for (auto& f : folders_) {
        if (!f.list) continue;
        for (int i = 0; i < f.list->count(); ++i) {
            QListWidgetItem* it = f.list->item(i);
            // setIcon raises itemChanged too; OnItemChanged lets it pass because the text still
            // equals the accepted one.
            it->setIcon(Image(it->data(kImageRole).toInt()));
        }
    }
}

void COutlookBar::SetIconSize(int pixels) {
    iconSize_ = pixels;
    for (auto& f : folders_)
        if (f.list) f.list->setIconSize(QSize(pixels, pixels));
}

QIcon COutlookBar::Image(int index) const {
    // An index outside the list gives an empty icon, so items can be inserted before the images
    // are there. SetImageList then fills in their icons from the stored indexes.
    if (index < 0 || index >= int(images_.size())) return {};
    return images_[size_t(index)];
}

// Without a callback the answer is yes, so deletions and renames go ahead.
bool COutlookBar::Notify(const OutbarNotification& n) { return notify_ ? notify_(n) : true; }

// ---- folders

int COutlookBar::AddFolder(const QString& name) {
    auto* list = new FolderList(box_);
    list->setViewMode(QListView::ListMode);
    list->setMovement(QListView::Static);
    list->setSpacing(2);
    list->setIconSize(QSize(iconSize_, iconSize_));
    // Limits editing by the user to the edit key. A double click opens no editor; the menu's
    // rename goes through BeginLabelEdit instead.
    list->setEditTriggers(QAbstractItemView::EditKeyPressed);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    list->setFrameShape(QFrame::NoFrame);

    Folder f;
    // Ids count upwards and are not handed out again, so an id kept after its folder was deleted
    // finds nothing instead of another folder.
    f.id = nextId_++;
    f.name = name;
    f.page = list;
    f.list = list;
    folders_.push_back(f);
    int id = f.id;

    // The handlers capture the list and look up its folder when they run, because a folder's
    // position shifts when one before it is deleted.
    list->onDelete = [this, list](QListWidgetItem* item) {
        Guarded("COutlookBar::OnDeleteItem",
                [&] { DeleteItem(FolderOfList(list), list->row(item)); });
    };
    connect(list, &QListWidget::itemClicked, this, [this, list](QListWidgetItem* item) {
        Guarded("COutlookBar::OnItemClick",
                [&] { ClickItem(FolderOfList(list), list->row(item)); });
    });
    connect(list, &QListWidget::itemChanged, this, [this, list](QListWidgetItem* item) {
        Guarded("COutlookBar::OnLabelEdit", [&] { OnItemChanged(list, item); });
    });
    connect(list, &QWidget::customContextMenuRequested, this, [this, list](const QPoint& pos) {
        Guarded("COutlookBar::OnContextMenu", [&] { ShowContextMenu(list, pos); });
    });

    // The first page of an empty toolbox becomes current at once and raises currentChanged, which
    // must not reach the owner as a user's choice.
    updating_ = true;
    box_->addItem(list, name);
    updating_ = false;
    // With no folder known as open yet, the one now showing is recorded without a notification.
    // Later additions leave the value alone.
    if (lastCurrent_ < 0) lastCurrent_ = folders_[size_t(box_->currentIndex())].id;
    return id;
}

int COutlookBar::AddFolderControl(const QString& name, QWidget* control) {
    // This folder has no list of its own. The item methods treat it as having no items: InsertItem
    // returns -1 and ItemCount returns 0.
    Folder f;
    f.id = nextId_++;
    f.name = name;
    f.page = control;
    folders_.push_back(f);
    updating_ = true;
    box_->addItem(control, name);
    updating_ = false;
    if (lastCurrent_ < 0) lastCurrent_ = folders_[size_t(box_->currentIndex())].id;
    return f.id;
}

const COutlookBar::Folder* COutlookBar::Find(int folder) const {
    // The pointer leads into folders_ and holds only until a folder is added or removed, so it
    // must not be kept across a Notify.
    for (const auto& f : folders_)
        if (f.id == folder) return &f;
    return nullptr;
}

int COutlookBar::FindFolder(const QString& name) const {
    // Names need not be unique; the first folder with the name wins.
    for (const auto& f : folders_)
        if (f.name == name) return f.id;
    return -1;
}

bool COutlookBar::HasFolder(int folder) const { return Find(folder) != nullptr; }

QString COutlookBar::FolderName(int folder) const {
    const Folder* f = Find(folder);
    return f ? f->name : QString();
}

std::vector<int> COutlookBar::Folders() const {
    std::vector<int> out;
    for (const auto& f : folders_) out.push_back(f.id);
    return out;
}

int COutlookBar::CurrentFolder() const {
    int i = box_->currentIndex();
    return i >= 0 && i < int(folders_.size()) ? folders_[size_t(i)].id : -1;
}

void COutlookBar::SetCurrentFolder(int folder) {
    // An unknown id changes nothing. updating_ is left unset, so a real switch made here is
    // reported to the owner just as a click on the folder would be.
    for (size_t i = 0; i < folders_.size(); ++i)
        if (folders_[i].id == folder) box_->setCurrentIndex(int(i));
}

bool COutlookBar::DeleteFolder(int folder) {
    size_t i = 0;
    while (i < folders_.size() && folders_[i].id != folder) ++i;
    if (i == folders_.size()) return false;
    // A refusal leaves the folder untouched.
    if (!Notify({OutbarNotification::kDeleteFolder, folder, -1, {}})) return false;
    // The owner may have changed the bar while it was asked.
    i = 0;
    while (i < folders_.size() && folders_[i].id != folder) ++i;
    if (i == folders_.size()) return false;
    // Copied because the entry is erased below while its page still has to be dealt with.
    Folder f = folders_[i];
    // Between the two removals the toolbox and folders_ disagree about indexes, and removing the
    // page can switch the current one. The signal is held back, and the comparison further down
    // does its work.
    updating_ = true;
    box_->removeItem(int(i));
    folders_.erase(folders_.begin() + long(i));
    updating_ = false;
    // Only the bar's own lists die with the folder; an owner's control is hidden and kept.
    if (f.list) {
        // Deferred because this call can come from the list's own context menu handler, which
        // still has to return through the list.
        f.list->deleteLater();
    } else {
        f.page->hide();
        // As a child of the bar the control is still destroyed with it, unless the owner gives it
        // another parent.
        f.page->setParent(this);
        f.page->hide();
    }
    // With folders A, B and C and B open, deleting A moves B's index but not its id, so nothing is
    // sent. Deleting B reports the folder that takes its place. When the last folder goes, -1 is
    // recorded without a notification.
    if (CurrentFolder() != lastCurrent_) {
        lastCurrent_ = CurrentFolder();
        if (lastCurrent_ >= 0) Notify({OutbarNotification::kFolderChange, lastCurrent_, -1, {}});
    }
    return true;
}

int COutlookBar::FolderOfList(const QListWidget* list) const {
    for (const auto& f : folders_)
        if (f.list == list) return f.id;
    return -1;
}

// ---- items

QListWidgetItem* COutlookBar::Item(int folder, int item) const {
    const Folder* f = Find(folder);
    // Null stands for an unknown folder, a folder without a list and a row out of range alike, so
    // callers need only one check.
    if (!f || !f->list || item < 0 || item >= f->list->count()) return nullptr;
    return f->list->item(item);
}

int COutlookBar::InsertItem(int folder, int index, const QString& text, int image,
                            const QVariant& data) {
    const Folder* f = Find(folder);
    if (!f || !f->list) return -1;
    // A position outside the list appends: with three items, both -1 and 7 become 3. The caller
    // gets the row really used.
    if (index < 0 || index > f->list->count()) index = f->list->count();
    updating_ = true;
    auto* it = new QListWidgetItem(Image(image), text);
    it->setData(kDataRole, data);
    // The inserted text counts as accepted. OnItemChanged compares against it to recognise a
    // rename, and a refused rename returns to it.
    it->setData(kCommittedTextRole, text);
    it->setData(kImageRole, image);
    it->setFlags(it->flags() | Qt::ItemIsEditable);
    f->list->insertItem(index, it);
    updating_ = false;
    return index;
}

int COutlookBar::ItemCount(int folder) const {
    const Folder* f = Find(folder);
    return f && f->list ? f->list->count() : 0;
}

QString COutlookBar::ItemText(int folder, int item) const {
    QListWidgetItem* it = Item(folder, item);
    return it ? it->text() : QString();
}

void COutlookBar::SetItemText(int folder, int item, const QString& text) {
    QListWidgetItem* it = Item(folder, item);
    if (!it) return;
    updating_ = true;
    it->setText(text);
    // Has to change together with the visible text, or the next itemChanged for this item would
    // look like a rename by the user.
    it->setData(kCommittedTextRole, text);
    updating_ = false;
}

int COutlookBar::ItemImage(int folder, int item) const {
    QListWidgetItem* it = Item(folder, item);
    return it ? it->data(kImageRole).toInt() : -1;
}

void COutlookBar::SetItemImage(int folder, int item, int image) {
    QListWidgetItem* it = Item(folder, item);
    if (!it) return;
    updating_ = true;
    it->setData(kImageRole, image);
    it->setIcon(Image(image));
    updating_ = false;
}

QVariant COutlookBar::ItemData(int folder, int item) const {
    QListWidgetItem* it = Item(folder, item);
    return it ? it->data(kDataRole) : QVariant();
}

int COutlookBar::FindItemByData(int folder, const QVariant& data) const {
    const Folder* f = Find(folder);
    if (!f || !f->list) return -1;
    // Where several items carry equal data, the lowest row is returned.
    for (int i = 0; i < f->list->count(); ++i)
        if (f->list->item(i)->data(kDataRole) == data) return i;
    return -1;
}

void COutlookBar::RemoveItem(int folder, int item) {
    const Folder* f = Find(folder);
    if (!f || !f->list || item < 0 || item >= f->list->count()) return;
    updating_ = true;
    // takeItem hands ownership to the caller, so the item has to be deleted here.
    delete f->list->takeItem(item);
    updating_ = false;
}

void COutlookBar::RemoveAllItems(int folder) {
    const Folder* f = Find(folder);
    if (!f || !f->list) return;
    updating_ = true;
    f->list->clear();
    updating_ = false;
}

// ---- user actions

void COutlookBar::ClickItem(int folder, int item) {
    if (!Item(folder, item)) return;
    // The answer is ignored, as a click has nothing to undo.
    Notify({OutbarNotification::kItemClick, folder, item, {}});
}

bool COutlookBar::DeleteItem(int folder, int item) {
    QListWidgetItem* it = Item(folder, item);
    if (!it) return false;
    if (!Notify({OutbarNotification::kDeleteItem, folder, item, {}})) return false;
    // Remove the item that was asked about, wherever the owner's changes moved it.
    const Folder* f = Find(folder);
    if (!f || !f->list) return false;
    // If the owner inserted an item above during the question, a row asked about as 2 is now 3,
    // and 3 is what gets removed.
    int row = f->list->row(it);
    if (row < 0) return false;
    RemoveItem(folder, row);
    return true;
}

bool COutlookBar::EditItemLabel(int folder, int item, const QString& text) {
    QListWidgetItem* it = Item(folder, item);
    if (!it) return false;
    // Taken from the stored role, not from text(): after an edit in the list, text() already holds
    // the new wording. If "Ann" is changed to "Bob" and the owner refuses, this is what brings
    // "Ann" back.
    QString old = it->data(kCommittedTextRole).toString();
    bool ok = Notify({OutbarNotification::kLabelEdited, folder, item, text});
    const Folder* f = Find(folder);
    if (!f || !f->list || f->list->row(it) < 0) return false;
    // Both writes raise itemChanged, and without the flag OnItemChanged would ask the owner a
    // second time.
    updating_ = true;
    it->setText(ok ? text : old);
    it->setData(kCommittedTextRole, ok ? text : old);
    updating_ = false;
    return ok;
}

void COutlookBar::BeginLabelEdit(int folder, int item) {
    const Folder* f = Find(folder);
    QListWidgetItem* it = Item(folder, item);
    if (!f || !it) return;
    // The folder is opened first, so that the editor appears on a visible page.
    SetCurrentFolder(folder);
    f->list->setCurrentItem(it);
    f->list->editItem(it);
}

void COutlookBar::OnItemChanged(QListWidget* list, QListWidgetItem* item) {
    if (updating_) return;
    QString text = item->text();
    // itemChanged also comes for icons and data. Only a text that differs from the accepted one is
    // a rename, and an edit that ends with the same text asks nobody.
    if (text == item->data(kCommittedTextRole).toString()) return;
    EditItemLabel(FolderOfList(list), list->row(item), text);
}

void COutlookBar::ShowContextMenu(QListWidget* list, const QPoint& pos) {
    QListWidgetItem* item = list->itemAt(pos);
    int folder = FolderOfList(list);
    QMenu menu(this);
    QAction* rename = nullptr;
    QAction* remove = nullptr;
    // Over empty space there is no item, and the menu offers only the deletion of the folder.
    if (item) {
        rename = menu.addAction(QStringLiteral("重命名"));
        remove = menu.addAction(QStringLiteral("删除"));
        menu.addSeparator();
    }
    QAction* removeFolder = menu.addAction(QStringLiteral("删除文件夹"));
    QAction* chosen = menu.exec(list->viewport()->mapToGlobal(pos));
    if (!chosen) return;
    // rename and remove stay null when no item was hit. chosen is not null here, so neither
    // comparison can match and item is not used.
    if (chosen == rename) BeginLabelEdit(folder, list->row(item));
    if (chosen == remove) DeleteItem(folder, list->row(item));
    if (chosen == removeFolder) DeleteFolder(folder);
}

// ---- automation

void COutlookBar::AutomationDescribe(nlohmann::json& out) const {
    nlohmann::json folders = nlohmann::json::array();
    for (const auto& f : folders_) {
        nlohmann::json items = nlohmann::json::array();
        // A folder with an owner's control is still listed, with an empty item array.
        if (f.list)
            for (int i = 0; i < f.list->count(); ++i) items.push_back(U8(f.list->item(i)->text()));
        folders.push_back({{"name", U8(f.name)}, {"items", items}});
    }
    out["type"] = "outlookbar";
    out["folders"] = folders;
    // Both keys carry the open folder's name, which is empty when the bar has no folders.
    out["folder"] = U8(FolderName(CurrentFolder()));
    out["text"] = U8(FolderName(CurrentFolder()));
}

namespace {

// The folder a request names, or -1 with `error` set.
int RequestedFolder(const COutlookBar& bar, const nlohmann::json& request, std::string& error) {
    auto it = request.find("folder");
    if (it == request.end() || !it->is_string()) {
        error = "missing \"folder\"";
        return -1;
    }
    int folder = bar.FindFolder(QString::fromStdString(it->get<std::string>()));
    if (folder < 0) error = "no folder \"" + it->get<std::string>() + "\"";
    return folder;
}

}  // namespace

bool COutlookBar::AutomationSelect(const nlohmann::json& request, std::string& error) {
    // False without an error means that the request names no folder and was not handled here. True
    // means it was handled, and a filled error tells that it failed.
    if (!request.contains("folder")) return false;
    int folder = RequestedFolder(*this, request, error);
    if (folder < 0) return true;
    // Captured by id, so if the folder is gone when this runs, SetCurrentFolder does nothing.
    Automation::Defer(this, [this, folder] { SetCurrentFolder(folder); });
    return true;
}

bool COutlookBar::AutomationActivate(const nlohmann::json& request, std::string& error) {
    if (!request.contains("folder")) return false;
    int folder = RequestedFolder(*this, request, error);
    if (folder < 0) return true;
    auto row = request.find("row");
    if (row == request.end() || !row->is_number_integer()) {
        error = "missing \"row\"";
        return true;
    }
    int item = row->get<int>();
    // Checked before anything is deferred, because an error can only be returned while the request
    // is still being answered.
    if (!Item(folder, item)) {
        error = "row " + std::to_string(item) + " out of range (" +
                std::to_string(ItemCount(folder)) + " items)";
        return true;
    }
    // When a request has both "delete" and "label", the deletion wins and the label is not used.
    bool remove = request.value("delete", false);
    auto label = request.find("label");
    if (label != request.end() && !label->is_string()) {
        error = "\"label\" must be a string";
        return true;
    }
    QString text =
        label != request.end() ? QString::fromStdString(label->get<std::string>()) : QString();
    // Kept apart from the text, because an empty label is still a rename and not a click.
    bool edit = label != request.end();
    // What a person does: open the folder, make the item current, then click, delete or rename.
    QPersistentModelIndex target(Find(folder)->list->model()->index(item, 0));
    // The persistent index follows its item while the action waits: if row 1 is removed meanwhile,
    // a request for row 4 acts on row 3. If the item itself is removed the index turns invalid and
    // nothing is done.
    Automation::Defer(this, [this, folder, target, remove, edit, text] {
        const Folder* f = Find(folder);
        if (!f || !f->list || !target.isValid()) return;
        int at = target.row();
        SetCurrentFolder(folder);
        f->list->setCurrentRow(at);
        if (remove)
            DeleteItem(folder, at);
        else if (edit)
            EditItemLabel(folder, at, text);
        else
            ClickItem(folder, at);
    });
    return true;
}
