/*
 * Turns session data into the texts, counts and orderings that the main window shows, without
 * touching a widget. The functions keep no state between calls and work on their arguments alone.
 * Names are stored as GBK bytes and become QString here. FriendFolderItems relies on FriendName
 * both for the text and for knowing whether a profile must still be fetched.
 */
#include "client/shell/MainWindowLogic.h"

#include <functional>
#include <set>

#include "client/platform/QtGbk.h"

QString CaptionText(int connectionState) {
    switch (connectionState) {
        case kConnRegistered:
            return QStringLiteral("在线");
        case kConnConnected:
            return QStringLiteral("正在连接");
        default:
            return QStringLiteral("断线");
    }
}

QString RoomItemText(const RoomRecord& room) {
    return QString::fromUtf8(RoomKindLabel(room.kind)) + Gbk::ToQString(room.name);
}

QString RoomItemText(const RoomRecord& room, int userCount) {
    return RoomItemText(room) + QLatin1Char('(') + QString::number(userCount) + QLatin1Char(')');
}

std::map<int, int> ParseCinemaUserNums(std::span<const uint8_t> payload) {
    constexpr size_t kPairs = 100, kPairSize = 4;
    std::map<int, int> counts;
    // A payload of 10 bytes gives 10 / 4 = 2 pairs, and one of 500 bytes is held to 100 pairs
    // instead of 125.
    size_t pairs = std::min(kPairs, payload.size() / kPairSize);
    for (size_t i = 0; i < pairs; ++i) {
        const uint8_t* p = payload.data() + i * kPairSize;
        // Low byte first: 05 01 is 5 + 256 = 261. The step through uint16_t keeps the sign bit in
        // place, so FF FF becomes -1 and the pair is skipped.
        auto roomId = int16_t(uint16_t(p[0] | (p[1] << 8)));
        auto count = int16_t(uint16_t(p[2] | (p[3] << 8)));
        if (roomId <= 0) continue;
        // A room id that appears twice keeps its last count.
        counts[roomId] = count;
    }
    return counts;
}

QString FriendName(int userId, const std::map<int, UserInfo>& profiles, bool* known) {
    auto it = profiles.find(userId);
    if (it != profiles.end()) {
        QString nick = Gbk::ToQString(it->second.nickname);
        // A nickname of blanks alone counts as unknown; a usable one is returned untrimmed.
        if (!nick.trimmed().isEmpty()) {
            if (known) *known = true;
            return nick;
        }
    }
    if (known) *known = false;
    return QString::number(userId);
}

QString FriendOnlineText(const QString& name) { return name + QStringLiteral(" 已经上线！"); }

std::vector<FriendFolderItem> FriendFolderItems(const std::map<int, OnlineUser>& friends,
                                                const std::map<int, UserInfo>& profiles) {
    // The map runs in ascending id, so both lists are in order without a sort. With 3 offline and
    // 5 and 9 online, the result is 5, 9, 3.
    std::vector<FriendFolderItem> online, offline;
    for (const auto& [userId, user] : friends) {
        FriendFolderItem item;
        item.userId = userId;
        bool known = false;
        item.text = FriendName(userId, profiles, &known);
        item.needsProfile = !known;
        item.image = user.clientNumber != 0 ? kImageOnlineFriend : kImageOfflineFriend;
        (user.clientNumber != 0 ? online : offline).push_back(item);
    }
    online.insert(online.end(), offline.begin(), offline.end());
    return online;
}

std::vector<CatalogTreeRow> CatalogTreeOrder(const std::map<int, CatalogGroup>& groups) {
    // Entries with the same key keep their insertion order, which is what puts sub-groups of one
    // parent in id order.
    std::multimap<int, int> children;  // parent -> group, in group id order
    for (const auto& [id, g] : groups)
        if (id != 0) children.emplace(g.parentId, id);  // id 0 is an empty slot, never a group
    std::vector<CatalogTreeRow> rows;
    std::set<int> placed;
    std::function<void(int, int)> below = [&](int parent, int depth) {
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            int id = it->second;
            if (!placed.insert(id).second) continue;
            rows.push_back({id, parent, depth});
            below(id, depth + 1);
        }
    };
    // With groups 1 and 3 at the top and 2 under 1, the rows are 1, 2, 3 at depths 0, 1, 0, so a
    // parent's row comes before its sub-groups. Groups 4 and 5 that name each other as parent are
    // not reached from 0.
    below(0, 0);
    return rows;
}
