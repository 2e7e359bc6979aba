/*
 * Turns member records and token lists into names, rows, refusals and button states, leaving the
 * caller to show or send them. RoomMembers holds the tables; the other functions work on what they
 * are passed. A token list goes through TokenQueueFrom first, and the resulting queue feeds
 * DecideToken, MakeTokenRow and the refusal checks, with its front entry as the holder. The
 * refusal functions return the first rule broken, so the order of their tests decides which
 * message the user sees.
 */
#include "client/rooms/RoomLogic.h"

#include <algorithm>
#include <cstdio>

#include "client/platform/QtGbk.h"
#include "client/session/AccountRules.h"

bool AdministersRoom(int adminRoom, int roomId) { return adminRoom == -1 || adminRoom == roomId; }

// The member's own adminRoom is tested, so someone with -1 is listed among the administrators in
// whichever room they appear.
int MemberListFor(const OnlineUser& user, int roomId) {
    return AdministersRoom(user.adminRoom, roomId) ? kListAdmins : kListAudience;
}

int MemberIcon(uint8_t sex) { return sex == 1 ? kIconFemale : kIconMale; }

namespace {
// The prefix is converted because names are kept in GBK while the literal is UTF-8; the digits are
// the same bytes in both.
std::string GuestName(uint32_t clientNumber) {
    return Gbk::FromUtf8("用户") + std::to_string(clientNumber);
}
}  // namespace

std::string MemberName(const OnlineUser& user) {
    return user.nickname.empty() ? GuestName(user.clientNumber) : user.nickname;
}

std::string FindUserName(uint32_t clientNumber, const std::map<uint32_t, OnlineUser>& users) {
    // Zero stands for everybody, so it is answered before the lookup and never becomes a guest
    // name.
    if (clientNumber == 0) return Gbk::FromUtf8("所有人");
    auto it = users.find(clientNumber);
    if (it != users.end()) return MemberName(it->second);
    return GuestName(clientNumber);
}

bool RoomMembers::Upsert(const OnlineUser& user) {
    // The whole record is replaced, not merged: an empty nickname in the new one wipes the old
    // nickname. `added` is true only for a new key.
    auto [it, added] = members.insert_or_assign(user.clientNumber, user);
    if (user.userId > 0) {
        UserInfo r;
        r.userId = user.userId;
        r.nickname = user.nickname;
        r.sex = user.sex;
        registered[user.clientNumber] = r;
    }
    return added;
}

bool RoomMembers::Remove(uint32_t clientNumber) { return members.erase(clientNumber) > 0; }

// Drops every entry of the client and keeps the order of the others, so removing the front one
// makes the next entry the holder. Remove does not touch the queue; a member who leaves needs both
// calls.
bool RoomMembers::RemoveFromQueue(uint32_t clientNumber) {
    return std::erase_if(tokenQueue, [&](const TokenEntry& e) {
               return e.clientNumber == clientNumber;
           }) > 0;
}

bool RoomMembers::InQueue(uint32_t clientNumber) const {
    return std::any_of(tokenQueue.begin(), tokenQueue.end(),
                       [&](const TokenEntry& e) { return e.clientNumber == clientNumber; });
}

std::vector<OnlineUser> PresentMembers(const UserTriple& triple) {
    std::vector<OnlineUser> out;
    for (const OnlineUser& u : triple.users)
        if (u.clientNumber != 0) out.push_back(u);
    return out;
}

// ---------------------------------------------------------------- token list

std::vector<TokenEntry> TokenQueueFrom(const TokenList& list) {
    // An empty place is skipped rather than taken as the end: client numbers 0, 7, 9 give the
    // queue 7, 9, and 7 holds the token.
    std::vector<TokenEntry> out;
    for (const TokenEntry& e : list.entries)
        if (e.clientNumber != 0) out.push_back(e);
    return out;
}

std::string TokenLabel(const TokenEntry& entry) { return ReadTextField(entry.rest); }

TokenRow MakeTokenRow(const TokenEntry& entry, const OwnIdentity& own,
                      const std::map<uint32_t, OnlineUser>& users) {
    const std::string open = "<<", close = ">>";
    const std::string label = TokenLabel(entry);
    const std::string guest = GuestName(entry.clientNumber);
    TokenRow row;
    row.clientNumber = entry.clientNumber;
    // The own row is built from `own`, not from the users table, so it follows this client's login
    // even if its record there is missing or older. As a guest with number 12 and label "A" it
    // reads 用户12<<A>>.
    if (entry.clientNumber == own.clientNumber) {
        if (own.userId <= 0) {
            row.text = guest + open + label + close;
            row.icon = kIconUnknown;
        } else {
            row.text = own.nickname + open + label + close;
            row.icon = MemberIcon(own.sex);
        }
        return row;
    }
    auto it = users.find(entry.clientNumber);
    if (it != users.end()) {
        row.text = MemberName(it->second) + open + label + close;
        row.icon = MemberIcon(it->second.sex);
    } else {
        row.text = guest + open + label + close;
        row.icon = kIconUnknown;
    }
    return row;
}

// There are three cases: nobody holds the token, this client does, or another member does.
// Optionals left unset tell the caller to leave that control alone, which differs from setting
// them to false.
TokenOutcome DecideToken(const std::vector<TokenEntry>& queue, uint32_t ownClient,
                         uint32_t previousHolder, int source, int cameraSlider) {
    TokenOutcome o;
    o.selfQueued = std::any_of(queue.begin(), queue.end(),
                               [&](const TokenEntry& e) { return e.clientNumber == ownClient; });
    auto receiveOnly = [&] {
        o.camera = o.file = o.play = o.stop = o.trackbar = false;
        // The position runs opposite to the slider: a cameraSlider of 50 gives 150. For other
        // sources it stays unset.
        if (source == kSourceCamera) o.trackbarPos = 200 - cameraSlider;
    };
    // This return has to precede front(), which is undefined on an empty vector.
    if (queue.empty()) {
        o.stopSoundRecording = true;
        o.holder = 0;
        o.zoom = true;
        o.clearMedia = true;
        receiveOnly();
        return o;
    }
    o.holder = queue.front().clientNumber;
    const bool changed = o.holder != previousHolder;
    if (o.holder == ownClient) {
        o.selfHolds = true;
        // Set only when the token arrives. On later lists with the same holder both stay unset, so
        // the buttons keep their present state.
        if (changed) o.camera = o.file = true;
        // Unlike the two above, these are written on each list, and become false when the source
        // is not the film.
        o.play = o.trackbar = source == kSourceFilm;
        o.stop = true;
        o.zoom = false;
        o.resetVideoSize = changed;
        if (source == kSourceCamera) o.trackbarPos = 200 - cameraSlider;
        return o;
    }
    o.stopSoundRecording = true;
    // Asked only if nobody held the token before; a handover from client 5 to client 8 sends no
    // request.
    o.askFilmOffer = previousHolder == 0;
    o.zoom = true;
    receiveOnly();
    return o;
}

std::optional<Refusal> ApplyRefusal(size_t queueSize, bool loggedIn) {
    // The full queue is tested before the login, so a guest facing ten entries is told about the
    // queue, not about logging in. Nine entries still pass.
    if (queueSize >= kTokenQueueMax) return Refusal{"申请人数已满，请稍候再申请。", "人数已满"};
    if (!loggedIn) return Refusal{"您还没有登录，请先登录后申请！", "未登录"};
    return std::nullopt;
}

std::optional<Refusal> TokenCommandRefusal(uint32_t selected,
                                           const std::vector<TokenEntry>& queue) {
    if (selected == 0) return Refusal{"没有选择用户！", nullptr};
    bool queued = std::any_of(queue.begin(), queue.end(),
                              [&](const TokenEntry& e) { return e.clientNumber == selected; });
    if (!queued) return Refusal{"用户不在播放列表中！", nullptr};
    return std::nullopt;
}

const char* TokenCommandText(int command) {
    switch (command) {
        case 118: return "MOVEPREV";
        case 119: return "MOVENEXT";
        case 120: return "KICKOUT";
    }
    return nullptr;
}

// ---------------------------------------------------------------- context menu

std::optional<Refusal> AddFriendRefusal(bool loggedIn, uint32_t contextMember, uint32_t ownClient,
                                        const std::map<uint32_t, UserInfo>& registered) {
    if (!loggedIn) return Refusal{"您还没有登录！", nullptr};
    // Zero is tested before the comparison with ownClient; otherwise an empty selection would be
    // reported as adding oneself while ownClient is still 0.
    if (contextMember == 0) return Refusal{"没有选择用户！", nullptr};
    if (contextMember == ownClient) return Refusal{"不能加自己为好友！", nullptr};
    auto it = registered.find(contextMember);
    if (it == registered.end() || it->second.userId == 0)
        return Refusal{"该用户没有登录！", nullptr};
    return std::nullopt;
}

// The own profile takes its id from `own`, other members' from the registered table. Look at
// `refusal` before using userId, which may be zero or negative when the own login is missing.
ProfileTarget ShowUserInfoTarget(uint32_t contextMember, const OwnIdentity& own,
                                 const std::map<uint32_t, UserInfo>& registered) {
    ProfileTarget t;
    if (contextMember == 0) {
        t.refusal = Refusal{"没有选择用户！", nullptr};
    } else if (contextMember == own.clientNumber) {
        t.userId = own.userId;
        if (t.userId <= 0) t.refusal = Refusal{"你还没有登录！", nullptr};
    } else {
        auto it = registered.find(contextMember);
        if (it == registered.end() || it->second.userId <= 0)
            t.refusal = Refusal{"该用户没有登录！", nullptr};
        else
            t.userId = it->second.userId;
    }
    return t;
}

// ---------------------------------------------------------------- administration

const char* KickReasonText(int command) {
    switch (command) {
        case 113: return "有不文明用语！";
        case 114: return "有人身攻击用语！";
        case 115: return "做广告！";
        case 116: return "故意捣乱！";
        case 117: return "无理由剔出！";
    }
    return nullptr;
}

std::string HeaderFieldText(const std::string& gbk) {
    return CutGbk(gbk, ServerMsgHeader::kTextSize - 1);
}

// Administrators of this room, and those with -1, enter without being asked even if a password is
// set.
bool NeedsEntryPassword(int adminRoom, int roomId, bool hasPassword) {
    return hasPassword && !AdministersRoom(adminRoom, roomId);
}

namespace {
bool IsBlank(const std::string& s) {
    // all_of is true for an empty range, so an empty text counts as blank too. Only these four
    // ASCII characters are blank; a full-width space counts as content.
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}
}  // namespace

std::optional<Refusal> AdminApplyRefusal(float hours, const std::string& introductionUtf8) {
    // Exactly 20 hours is enough; 19.9 is refused.
    if (hours < kAdminHours)
        return Refusal{
            "对不起，您在该电影院的停留时间还不够申请管理员。\n只有停留时间20个小时以上才能申请管理员，"
            "请继续参与。",
            "信息"};
    if (IsBlank(introductionUtf8)) return Refusal{"请输入您的介绍。", "信息"};
    return std::nullopt;
}

std::string HoursText(float hours) {
    char buf[64];
    // The value is rounded, so 19.6 hours shows as 20 although AdminApplyRefusal, which compares
    // the unrounded number, still refuses it.
    std::snprintf(buf, sizeof buf, "%0.0f%s", static_cast<double>(hours), " 小时");
    return buf;
}

const std::string& AdminAgreementText() {
    // Built once on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
    static const std::string text =
        "                      《协议》\r\n"
        "   本协议是您与 Marrowby 之间管理电影院的法律协议。作为该电影\r\n"
        "院管理员，您有权使用本软件赋予您在该电影院的所有管理权限，\r\n同时有责任履行以下职责：\r\n"
        "1、保证经常在线管理本电影院；\r\n"
        "2、禁止其他用户在本电影院发布黄色、反动等一切违法内容；\r\n"
        "3、维持本电影院秩序，禁止用户发布有攻击性等语言或广告；\r\n"
        "4、剔除违反2、3规则的用户。\r\n\n"
        "   管理员应该履行以上职责，如不能履行好以上职责，Marrowby有\r\n权撤销管理员。\r\n"
        "                   \r\n";
    return text;
}

std::string AdminApprovedText(const std::string& roomNameUtf8) {
    return "恭喜您已经被批准成为电影院《" + roomNameUtf8 + "》的管理员！";
}

ServerMsgHeader FilmOfferHeader(int sizeMode, uint32_t ownClient, uint32_t member) {
    ServerMsgHeader h;
    h.code = MSG_ROOM_FILM;
    // The length announces the payload that follows, so the caller must send exactly
    // FriendOffer::kSize bytes after this header.
    h.length = FriendOffer::kSize;
    h.arg1 = sizeMode;
    h.sender = ownClient;
    h.receiver = member;
    return h;
}
