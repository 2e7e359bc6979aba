// The room's rules without widgets: members, token rows and what a token list changes, the
// administrator's checks.

#include <gtest/gtest.h>

#include "client/platform/QtGbk.h"
#include "client/rooms/RoomLogic.h"

namespace {

std::string G(const char* utf8) { return Gbk::FromUtf8(utf8); }

// The nickname is converted to GBK, the encoding the room's records hold, so expected names have
// to go through G() as well.
OnlineUser User(uint32_t client, int userId, const char* nickUtf8, uint8_t sex = 0,
                int adminRoom = 0) {
    OnlineUser u;
    u.clientNumber = client;
    u.userId = static_cast<int16_t>(userId);
    u.nickname = G(nickUtf8);
    u.sex = sex;
    u.adminRoom = static_cast<int16_t>(adminRoom);
    return u;
}

// The label is written into `rest` as GBK, where TokenLabel and MakeTokenRow read it back.
TokenEntry Entry(uint32_t client, const char* label = "") {
    TokenEntry e;
    e.clientNumber = client;
    WriteTextField(e.rest, G(label));
    return e;
}

}  // namespace

// Members are keyed by client number. Upsert returns true for a new key and otherwise replaces the
// record, in `registered` too, as the changed nickname shows. Remove tells whether there was
// anything to remove.
TEST(RoomMembersTest, UpsertRemoveAndRegisteredMembers) {
    RoomMembers m;
    EXPECT_TRUE(m.Upsert(User(7, 3, "甲", 1)));
    EXPECT_FALSE(m.Upsert(User(7, 3, "甲乙", 1))) << "a known member adds no second entry";
    EXPECT_EQ(m.members.at(7).nickname, G("甲乙"));
    EXPECT_TRUE(m.Upsert(User(8, 0, "guest")));
    EXPECT_TRUE(m.Upsert(User(9, -1, "guest2")));
    // Only members with a user id above 0 are registered, with the fields the room reads.
    ASSERT_EQ(m.registered.size(), 1u);
    EXPECT_EQ(m.registered.at(7).userId, 3);
    EXPECT_EQ(m.registered.at(7).nickname, G("甲乙"));
    EXPECT_EQ(m.registered.at(7).sex, 1);
    EXPECT_TRUE(m.Remove(8));
    EXPECT_FALSE(m.Remove(8));

    UserTriple t;
    t.users[1] = User(42, 1, "x");
    auto present = PresentMembers(t);
    ASSERT_EQ(present.size(), 1u) << "records with client number 0 are absent";
    EXPECT_EQ(present[0].clientNumber, 42u);
}

// An `adminRoom` of -1 administers every room and a positive number just that room. So in room 10
// both -1 and 10 go to the administrators' list, while 11 and 0 stay in the audience.
TEST(RoomMembersTest, AdministratorsGoToTheirListAndNamesFallBack) {
    EXPECT_EQ(MemberListFor(User(1, 1, "a", 0, -1), 10), kListAdmins);
    EXPECT_EQ(MemberListFor(User(1, 1, "a", 0, 10), 10), kListAdmins);
    EXPECT_EQ(MemberListFor(User(1, 1, "a", 0, 11), 10), kListAudience);
    EXPECT_EQ(MemberListFor(User(1, 1, "a", 0, 0), 10), kListAudience);
    EXPECT_EQ(MemberIcon(1), kIconFemale);
    EXPECT_EQ(MemberIcon(0), kIconMale);

    // A guest is known with an empty nickname: it is named like an unknown member.
    std::map<uint32_t, OnlineUser> users{{5, User(5, 2, "影迷")}, {6, User(6, 0, "")}};
    // Client number 0 stands for everybody and is answered with 所有人, although the map has no such
    // entry.
    EXPECT_EQ(FindUserName(0, users), G("所有人"));
    EXPECT_EQ(FindUserName(5, users), G("影迷"));
    EXPECT_EQ(FindUserName(6, users), G("用户6"));
    EXPECT_EQ(FindUserName(123456, users), G("用户123456"));

    // Administrators of this room or of all rooms enter without a password, and nobody is asked
    // when the flag is false. An administrator of room 11 is an ordinary visitor in room 10.
    EXPECT_FALSE(NeedsEntryPassword(-1, 10, true));
    EXPECT_FALSE(NeedsEntryPassword(10, 10, true));
    EXPECT_FALSE(NeedsEntryPassword(0, 10, false));
    EXPECT_TRUE(NeedsEntryPassword(11, 10, true));
}

// Gaps close up: places 0, 2 and 6 of the list become positions 0, 1 and 2 of the queue.
TEST(TokenListTest, QueueKeepsNonEmptyPlacesInOrder) {
    TokenList list;
    list.entries[0] = Entry(11);
    list.entries[2] = Entry(33);
    list.entries[6] = Entry(77);
    auto q = TokenQueueFrom(list);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].clientNumber, 11u);
    EXPECT_EQ(q[1].clientNumber, 33u);
    EXPECT_EQ(q[2].clientNumber, 77u);
}

TEST(TokenListTest, RowTextsAndIcons) {
    // The two identities share client number 100 and differ in the user id: 0 makes a guest, 5 a
    // registered member.
    OwnIdentity guest{100, 0, G("我"), 1, 0};
    OwnIdentity member{100, 5, G("我"), 1, 0};
    std::map<uint32_t, OnlineUser> users{
        {200, User(200, 6, "他", 0)}, {300, User(300, 7, "她", 1)}, {500, User(500, 0, "", 0)}};
    // This client is not in `users`, so its own row comes from `own`: a member shows nickname and
    // sex, a guest the number and the unknown icon. Client 500 is known but has no nickname, so
    // its name falls back to the number while its icon still follows its sex.
    struct Case {
        OwnIdentity own;
        uint32_t client;
        const char* text;
        int icon;
    } cases[] = {
        {guest, 100, "用户100<<片>>", kIconUnknown},  {member, 100, "我<<片>>", kIconFemale},
        {member, 200, "他<<片>>", kIconMale},         {member, 300, "她<<片>>", kIconFemale},
        {member, 400, "用户400<<片>>", kIconUnknown}, {member, 500, "用户500<<片>>", kIconMale},
    };
    for (const Case& c : cases) {
        TokenRow row = MakeTokenRow(Entry(c.client, "片"), c.own, users);
        EXPECT_EQ(Gbk::ToUtf8(row.text), c.text);
        EXPECT_EQ(row.icon, c.icon) << c.text;
        EXPECT_EQ(row.clientNumber, c.client);
    }
    // A label that fills its 16 bytes has no terminator and is read to the field's end.
    TokenEntry full = Entry(200);
    full.rest.fill('x');
    EXPECT_EQ(TokenLabel(full), std::string(16, 'x'));
}

// DecideToken compares the new queue with the holder before it, its third argument. The outcome's
// optional fields each stand for a control: true or false sets it, and no value means it must be
// left untouched.
TEST(TokenListTest, WhatATokenListChanges) {
    const uint32_t me = 100, other = 200, third = 300;
    std::vector<TokenEntry> none, mineFirst{Entry(me), Entry(other)},
        otherFirst{Entry(other), Entry(me)}, thirdFirst{Entry(third)};

    // Nobody holds it any more: receive only, pending media cleared.
    TokenOutcome o = DecideToken(none, me, other, kSourceFilm, 150);
    EXPECT_EQ(o.holder, 0u);
    EXPECT_TRUE(o.clearMedia);
    EXPECT_TRUE(o.stopSoundRecording);
    EXPECT_EQ(o.zoom, true);
    EXPECT_EQ(o.camera, false);
    EXPECT_EQ(o.trackbar, false);
    EXPECT_FALSE(o.trackbarPos.has_value()) << "the film source keeps the trackbar where it is";
    EXPECT_FALSE(o.selfQueued);

    // The first holder after none is asked for its film; a later change is not.
    o = DecideToken(otherFirst, me, 0, kSourceFilm, 150);
    EXPECT_EQ(o.holder, other);
    EXPECT_TRUE(o.askFilmOffer);
    EXPECT_TRUE(o.selfQueued);
    EXPECT_FALSE(o.selfHolds);
    EXPECT_FALSE(o.clearMedia);
    EXPECT_EQ(o.stop, false);
    // The holder passes from `other` to `third` with no gap, so the new one is not asked.
    EXPECT_FALSE(DecideToken(thirdFirst, me, other, kSourceFilm, 150).askFilmOffer);

    // Becoming the holder: camera and file come back, the video returns to its nominal size.
    o = DecideToken(mineFirst, me, other, kSourceFilm, 150);
    EXPECT_TRUE(o.selfHolds);
    EXPECT_EQ(o.camera, true);
    EXPECT_EQ(o.file, true);
    EXPECT_EQ(o.play, true);
    EXPECT_EQ(o.trackbar, true);
    EXPECT_EQ(o.stop, true);
    EXPECT_EQ(o.zoom, false);
    EXPECT_TRUE(o.resetVideoSize);
    EXPECT_FALSE(o.askFilmOffer);

    // Still the holder with the camera: camera and file are left alone, the slider follows.
    o = DecideToken(mineFirst, me, me, kSourceCamera, 150);
    EXPECT_FALSE(o.camera.has_value());
    EXPECT_FALSE(o.file.has_value());
    EXPECT_EQ(o.play, false);
    EXPECT_FALSE(o.resetVideoSize);
    EXPECT_EQ(o.trackbarPos, 50);
}

// Ten applicants are the limit: 9 still lets one more in, 10 refuses. The flag says whether the
// user is logged in.
TEST(TokenListTest, ApplyAndReorderRefusals) {
    auto apply = ApplyRefusal(10, true);
    ASSERT_TRUE(apply);
    EXPECT_STREQ(apply->text, "申请人数已满，请稍候再申请。");
    EXPECT_STREQ(apply->caption, "人数已满");
    apply = ApplyRefusal(3, false);
    ASSERT_TRUE(apply);
    EXPECT_STREQ(apply->text, "您还没有登录，请先登录后申请！");
    EXPECT_FALSE(ApplyRefusal(9, true));

    // Number 0 means that nothing is selected, which is told apart from a number that is not in
    // the queue, such as 7 here.
    std::vector<TokenEntry> q{Entry(5), Entry(6)};
    EXPECT_STREQ(TokenCommandRefusal(0, q)->text, "没有选择用户！");
    EXPECT_STREQ(TokenCommandRefusal(7, q)->text, "用户不在播放列表中！");
    EXPECT_FALSE(TokenCommandRefusal(6, q));
    // The command ids run from 118 to 120. An id outside them gives a null pointer, which callers
    // must check before using the text.
    EXPECT_STREQ(TokenCommandText(118), "MOVEPREV");
    EXPECT_STREQ(TokenCommandText(119), "MOVENEXT");
    EXPECT_STREQ(TokenCommandText(120), "KICKOUT");
    EXPECT_EQ(TokenCommandText(121), nullptr);
}

TEST(ContextMenuTest, AddFriendAndProfileChecks) {
    std::map<uint32_t, UserInfo> registered;
    // Client 50 is the one registered member, with user id 9. Client 60 stands for someone in the
    // room who has not logged in.
    registered[50].userId = 9;
    const OwnIdentity own{100, 4, G("我"), 0, 0};
    const OwnIdentity guest{100, 0, G("我"), 0, 0};

    // The login check comes first, then the empty selection, then the user's own number. Client
    // 100 is not in the map either, so testing for registration before that would give the wrong
    // message.
    EXPECT_STREQ(AddFriendRefusal(false, 50, 100, registered)->text, "您还没有登录！");
    EXPECT_STREQ(AddFriendRefusal(true, 0, 100, registered)->text, "没有选择用户！");
    EXPECT_STREQ(AddFriendRefusal(true, 100, 100, registered)->text, "不能加自己为好友！");
    EXPECT_STREQ(AddFriendRefusal(true, 60, 100, registered)->text, "该用户没有登录！");
    EXPECT_FALSE(AddFriendRefusal(true, 50, 100, registered));

    EXPECT_STREQ(ShowUserInfoTarget(0, own, registered).refusal->text, "没有选择用户！");
    // The user's own profile id comes from `own` and not from the map, which has no entry for
    // client 100. A guest has id 0 there and is refused.
    EXPECT_EQ(ShowUserInfoTarget(100, own, registered).userId, 4);
    EXPECT_STREQ(ShowUserInfoTarget(100, guest, registered).refusal->text, "你还没有登录！");
    EXPECT_STREQ(ShowUserInfoTarget(60, own, registered).refusal->text, "该用户没有登录！");
    ProfileTarget t = ShowUserInfoTarget(50, own, registered);
    EXPECT_FALSE(t.refusal);
    EXPECT_EQ(t.userId, 9);
}

TEST(AdministrationTest, HeaderTextsReasonsAndApplication) {
    // 19 bytes at most, and never half a character: ten Chinese characters keep nine.
    std::string ten = G("一二三四五六七八九十");
    // Ten characters are 20 GBK bytes. A cut at 19 would split the tenth, so 18 bytes remain. With
    // "a" in front, nine characters end exactly at 1 + 18 = 19 and all of them stay.
    EXPECT_EQ(HeaderFieldText(ten), G("一二三四五六七八九"));
    EXPECT_EQ(HeaderFieldText("a" + ten), "a" + ten.substr(0, 18));
    EXPECT_EQ(HeaderFieldText(std::string(25, 'p')), std::string(19, 'p'));
    EXPECT_EQ(HeaderFieldText(""), "");

    // The reasons end at 117; 118 is already the first token command and has no reason text.
    EXPECT_STREQ(KickReasonText(113), "有不文明用语！");
    EXPECT_STREQ(KickReasonText(117), "无理由剔出！");
    EXPECT_EQ(KickReasonText(118), nullptr);

    // 19.6 hours read as "20 小时" but are not enough.
    EXPECT_EQ(HoursText(19.6f), "20 小时");
    // The check uses the unrounded hours: 19.6 is refused although it is displayed as 20, and
    // exactly 20.0 passes.
    auto r = AdminApplyRefusal(19.6f, "我来管");
    ASSERT_TRUE(r);
    EXPECT_NE(std::string(r->text).find("20个小时以上"), std::string::npos);
    EXPECT_STREQ(r->caption, "信息");
    // An introduction of spaces and line breaks counts as empty.
    EXPECT_STREQ(AdminApplyRefusal(25.0f, " \r\n ")->text, "请输入您的介绍。");
    EXPECT_FALSE(AdminApplyRefusal(20.0f, "我来管"));

    EXPECT_EQ(AdminApprovedText("一号厅"), "恭喜您已经被批准成为电影院《一号厅》的管理员！");
    // The searched text is 19 spaces and a line break, 21 bytes. Finding its last occurrence 21
    // bytes before the end proves that the agreement ends with it.
    EXPECT_EQ(AdminAgreementText().rfind("                   \r\n"),
              AdminAgreementText().size() - 21);
}

// The message is a 40-byte header followed by the packed offer of 144 bytes, 184 together. The
// header's `length` counts the payload alone, and the offer is unpacked from byte 40 on.
TEST(FilmOfferTest, OfferMessageIs184Bytes) {
    FriendOffer offer;
    offer.fileId = 12345678;
    offer.fileName = "film.mpg";
    offer.fileSize = 999;
    auto payload = offer.Packed();
    auto bytes = BuildServerMsg(FilmOfferHeader(1, 100, 200), payload);
    ASSERT_EQ(bytes.size(), 184u);
    auto h = ServerMsgHeader::Unpack(bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->code, MSG_ROOM_FILM);
    EXPECT_EQ(h->length, 144);
    EXPECT_EQ(h->arg1, 1);
    EXPECT_EQ(h->sender, 100u);
    EXPECT_EQ(h->receiver, 200u);
    auto back = FriendOffer::Unpack(std::span<const uint8_t>(bytes).subspan(40));
    // Comparing whole offers also covers the fields left at their defaults, which must survive
    // packing and unpacking.
    EXPECT_EQ(*back, offer);
}
