#pragma once

// The room window's rules that need neither widgets nor sockets: the member tables, display
// names, token rows and what a token list changes, and the administrator's checks. Texts are
// GBK where they come from or go to the wire, UTF-8 where they are shown as they are.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ServerMsg.h"
#include "protocol/WireRecords.h"

// Control ids of the room window (dialog 130) that the rules name.
inline constexpr int kListAudience = 1016;  // "在线观众"
inline constexpr int kListAdmins = 1091;    // "管理员      (点击申请)"
inline constexpr int kListToken = 1010;     // "播序"

// Images of the member lists.
inline constexpr int kIconUnknown = 0;
inline constexpr int kIconMale = 1;
inline constexpr int kIconFemale = 2;

inline constexpr size_t kTokenQueueMax = 10;

// The administrator test: the user administers `roomId` or every room (-1).
bool AdministersRoom(int adminRoom, int roomId);
// The list a member's row goes into.
int MemberListFor(const OnlineUser& user, int roomId);
int MemberIcon(uint8_t sex);

// Who this client is, read once under the main lock.
struct OwnIdentity {
    uint32_t clientNumber = 0;
    int userId = 0;
    std::string nickname;  // GBK
    uint8_t sex = 0;
    int adminRoom = 0;
};

// The nickname, or "用户" and the number for a member without one (guests come so). GBK.
std::string MemberName(const OnlineUser& user);
// "所有人" for 0, MemberName of a known user, else "用户" and the number. GBK.
std::string FindUserName(uint32_t clientNumber, const std::map<uint32_t, OnlineUser>& users);

// The member tables of a room (used under the room lock).
struct RoomMembers {
    std::map<uint32_t, OnlineUser> members;       // everyone present, own record included
    std::map<uint32_t, UserInfo> registered;      // members with a user id > 0
    std::vector<TokenEntry> tokenQueue;           // at most 10, in the server's order

    // Adds the member or replaces its record; true when it was not present.
    bool Upsert(const OnlineUser& user);
    // True when the member was present.
    bool Remove(uint32_t clientNumber);
    bool RemoveFromQueue(uint32_t clientNumber);
    bool InQueue(uint32_t clientNumber) const;
};

// The members of a 1044 payload: the present records (client number not 0) in order.
std::vector<OnlineUser> PresentMembers(const UserTriple& triple);

// ---- token list

// The non-empty places of a token list, in order.
std::vector<TokenEntry> TokenQueueFrom(const TokenList& list);
// The entry's label (GBK), the text after the client number.
std::string TokenLabel(const TokenEntry& entry);

struct TokenRow {
    std::string text;  // GBK: name<<label>>
    int icon = kIconUnknown;
    uint32_t clientNumber = 0;
};
TokenRow MakeTokenRow(const TokenEntry& entry, const OwnIdentity& own,
                      const std::map<uint32_t, OnlineUser>& users);

inline constexpr int kSourceFilm = 0;
inline constexpr int kSourceCamera = 1;

// What one token list does to the room. A button state left empty is not touched.
struct TokenOutcome {
    uint32_t holder = 0;
    bool selfQueued = false;
    bool selfHolds = false;
    bool stopSoundRecording = false;
    bool clearMedia = false;
    bool resetVideoSize = false;
    // 1085 to the new holder: this client asks for its film offer.
    bool askFilmOffer = false;
    std::optional<bool> camera, file, play, stop, trackbar, zoom;  // 1006 1002 1008 1009 1004 1067
    std::optional<int> trackbarPos;
};
TokenOutcome DecideToken(const std::vector<TokenEntry>& queue, uint32_t ownClient,
                         uint32_t previousHolder, int source, int cameraSlider);

// The message box of 申请 (UTF-8 text and caption), or nothing: then 1046 goes out.
struct Refusal {
    const char* text;
    const char* caption;  // nullptr: the default caption
};
std::optional<Refusal> ApplyRefusal(size_t queueSize, bool loggedIn);
// 118-120: the refusal, or nothing when the selected member is in the queue.
std::optional<Refusal> TokenCommandRefusal(uint32_t selected, const std::vector<TokenEntry>& queue);
// 118 MOVEPREV, 119 MOVENEXT, 120 KICKOUT; nullptr for another id.
const char* TokenCommandText(int command);

// ---- member context menu

std::optional<Refusal> AddFriendRefusal(bool loggedIn, uint32_t contextMember, uint32_t ownClient,
                                        const std::map<uint32_t, UserInfo>& registered);
// The user id whose profile 122 opens, or the refusal.
struct ProfileTarget {
    int userId = 0;
    std::optional<Refusal> refusal;
};
ProfileTarget ShowUserInfoTarget(uint32_t contextMember, const OwnIdentity& own,
                                 const std::map<uint32_t, UserInfo>& registered);

// ---- administration

// 113-117: the kick reason (UTF-8); nullptr for another id.
const char* KickReasonText(int command);
// A text for the header's 20-byte field: at most 19 bytes and the terminator, never ending in
// half a double-byte character.
std::string HeaderFieldText(const std::string& gbk);
// Whether the entry asks for the room password.
bool NeedsEntryPassword(int adminRoom, int roomId, bool hasPassword);

inline constexpr float kAdminHours = 20.0f;
// 申请 in the application window: the refusal, or nothing when it may close with OK.
std::optional<Refusal> AdminApplyRefusal(float hours, const std::string& introductionUtf8);
// "%0.0f 小时" (UTF-8).
std::string HoursText(float hours);
// The agreement shown in the application window (UTF-8).
const std::string& AdminAgreementText();
// The congratulation of the approval window (UTF-8 name in, UTF-8 out).
std::string AdminApprovedText(const std::string& roomNameUtf8);

// ---- wire messages of the room (headers without payload unless said)

// The header of 1084, the film offer to one member (the 144-byte FriendOffer follows).
ServerMsgHeader FilmOfferHeader(int sizeMode, uint32_t ownClient, uint32_t member);
