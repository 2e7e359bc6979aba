/*
 * Fills a tree widget with catalogue groups and their rooms and reports activated rooms by id. The
 * number stored in each item's user-role data separates the two kinds: zero for a group, the room
 * id for a room. Lookups by room walk the whole tree, while groups are found through a map of item
 * pointers that is rebuilt with each catalogue load.
 */
#include "client/shell/CinemaTreeCtrl.h"

#include "client/platform/QtGbk.h"
#include "common/ErrorLog.h"
#include "client/shell/MainWindowLogic.h"

namespace {
constexpr int kRoomIdRole = Qt::UserRole;
}

CCinemaTreeCtrl::CCinemaTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
    setObjectName(QStringLiteral("1005"));
    setHeaderHidden(true);
    setColumnCount(1);
    setIconSize(QSize(16, 16));
    connect(this, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item, int) {
        Guarded("CCinemaTreeCtrl::OnItemActivated", [&] {
            if (int id = RoomIdOf(item)) emit RoomActivated(id);
        });
    });
}

void CCinemaTreeCtrl::SetImageList(std::vector<QIcon> images) { images_ = std::move(images); }

QIcon CCinemaTreeCtrl::Image(int index) const {
    // An index outside the list, or a list not yet set, gives a null icon, so the item shows its
    // text alone.
    return index >= 0 && index < int(images_.size()) ? images_[size_t(index)] : QIcon();
}

void CCinemaTreeCtrl::LoadCatalog(const std::map<int, CatalogGroup>& groups,
                                  const std::map<int, RoomRecord>& rooms) {
    clear();
    // clear() has deleted the items these pointers referred to, so the map must be emptied with
    // it.
    groupItems_.clear();
    // A parent's row must come before its children's: at() below throws when the parent has no
    // item yet.
    for (const CatalogTreeRow& row : CatalogTreeOrder(groups)) {
        const CatalogGroup& g = groups.at(row.groupId);
        QTreeWidgetItem* item;
        if (row.parentId == 0)
            item = new QTreeWidgetItem(this);
        else
            item = new QTreeWidgetItem(groupItems_.at(row.parentId));
        item->setText(0, Gbk::ToQString(g.name));
        item->setIcon(0, Image(kImageGroup));
        item->setData(0, kRoomIdRole, 0);
        groupItems_[row.groupId] = item;
    }
    for (const auto& [id, room] : rooms) AddCinema(room);
}

void CCinemaTreeCtrl::AddCinema(const RoomRecord& room) {
    auto group = groupItems_.find(room.groupId);
    QTreeWidgetItem* item =
        group != groupItems_.end() ? new QTreeWidgetItem(group->second) : new QTreeWidgetItem(this);
    item->setText(0, RoomItemText(room));
    item->setIcon(0, Image(kImageTreeRoom));
    item->setData(0, kRoomIdRole, room.roomId);
}

int CCinemaTreeCtrl::RoomIdOf(const QTreeWidgetItem* item) {
    return item ? item->data(0, kRoomIdRole).toInt() : 0;
}

QTreeWidgetItem* CCinemaTreeCtrl::RoomItem(int roomId) const {
    // The iterator takes only a non-const tree; nothing is changed here. Pass a nonzero id, as
    // group items carry 0 and would match.
    for (QTreeWidgetItemIterator it(const_cast<CCinemaTreeCtrl*>(this)); *it; ++it)
        if (RoomIdOf(*it) == roomId) return *it;
    return nullptr;
}

QTreeWidgetItem* CCinemaTreeCtrl::GroupItem(int groupId) const {
    auto it = groupItems_.find(groupId);
    return it != groupItems_.end() ? it->second : nullptr;
}

void CCinemaTreeCtrl::SetRoomText(int roomId, const QString& text) {
    for (QTreeWidgetItemIterator it(this); *it; ++it)
        if (RoomIdOf(*it) == roomId) (*it)->setText(0, text);
}
