#pragma once

#include <QTreeWidget>
#include <map>

#include "client/session/SessionTables.h"

// The catalogue tree (control 1005, the folder "更多电影院"): catalogue groups with their rooms.
// Room items carry the room id; group items carry none.
class CCinemaTreeCtrl : public QTreeWidget {
    Q_OBJECT
public:
    explicit CCinemaTreeCtrl(QWidget* parent = nullptr);

    void SetImageList(std::vector<QIcon> images);

    // Deletes every item and inserts the groups: those with parent 0 at the top, the others
    // below their parent. The rooms in `rooms` are put back under their groups.
    void LoadCatalog(const std::map<int, CatalogGroup>& groups,
                     const std::map<int, RoomRecord>& rooms = {});
    // Inserts a room under its group's item, or at the top when the group is not in the tree.
    void AddCinema(const RoomRecord& room);
    // Replaces the text of every item of the room.
    void SetRoomText(int roomId, const QString& text);

    // Room id of an item; 0 for a group.
    static int RoomIdOf(const QTreeWidgetItem* item);
    QTreeWidgetItem* RoomItem(int roomId) const;
    QTreeWidgetItem* GroupItem(int groupId) const;

signals:
    // A room item was double-clicked or activated with the keyboard.
    void RoomActivated(int roomId);

private:
    QIcon Image(int index) const;

    std::vector<QIcon> images_;
    std::map<int, QTreeWidgetItem*> groupItems_;  // group id ->
};
