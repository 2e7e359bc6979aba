/*
 * Answers the friend messages: lists, user search, requests, answers, removal, and the relay of
 * chat and offers between friends. Friendships and pending requests live in the AccountStore,
 * while the context tells who is online, so a handler usually checks that the message names the
 * session's own user, changes or reads the store, and then sends to the sessions found by user id.
 * A request is stored first and delivered at once or through DeliverRequests; the answer must
 * match a stored request before the pair become friends.
 */
#include "server/ServerFriends.h"

#include <algorithm>

#include "protocol/FriendSearch.h"
#include "server/ServerAccounts.h"

ServerFriends::ServerFriends(ServerContext& ctx, AccountStore& store,
                             const ServerAccounts& accounts)
    : ctx_(ctx), store_(store), accounts_(accounts) {
    ctx_.Handle(MSG_FRIEND_LIST, "ServerFriends::OnFriendList", this, &ServerFriends::OnFriendList);
    ctx_.Handle(MSG_SEARCH_USERS, "ServerFriends::OnSearchUsers", this,
                &ServerFriends::OnSearchUsers);
    ctx_.Handle(MSG_FRIEND_REQUEST, "ServerFriends::OnFriendRequest", this,
                &ServerFriends::OnFriendRequest);
    ctx_.Handle(MSG_FRIEND_ANSWER, "ServerFriends::OnFriendAnswer", this,
                &ServerFriends::OnFriendAnswer);
    ctx_.Handle(MSG_REMOVE_FRIEND, "ServerFriends::OnRemoveFriend", this,
                &ServerFriends::OnRemoveFriend);
    ctx_.Handle(MSG_ANNOUNCE_LOGIN, "ServerFriends::OnAnnounceLogin", this,
                &ServerFriends::OnAnnounceLogin);
    // Chat, file offers and answers, film, camera and voice requests go to the friend as sent.
    for (uint16_t code :
         {MSG_FRIEND_CHAT, MSG_FILE_OFFER, MSG_FILM_OFFER, MSG_FILM_ACCEPTED, MSG_FILM_REJECTED,
          MSG_VIDEO_REQUEST, MSG_VIDEO_ACCEPTED, MSG_VIDEO_REJECTED, MSG_AUDIO_REQUEST,
          MSG_AUDIO_ACCEPTED, MSG_AUDIO_REJECTED, MSG_FILM_STOPPED, MSG_FILE_ACCEPTED,
          MSG_FILE_REFUSED, MSG_FILE_FINISHED})
        ctx_.Handle(code, "ServerFriends::OnToFriend", this, &ServerFriends::OnToFriend);
    // The friends of a user whose session ends hear it went offline; a session that lost its
    // user to a newer login says nothing.
    ctx_.OnSessionEnd([this](ServerSession& s) {
        // Works because the end hooks run before the core removes the user from its index. After a
        // takeover ByUser returns the newer session, and the friends rightly go on seeing the user
        // as online.
        if (s.userId > 0 && ctx_.ByUser(s.userId) == &s)
            AnnounceToFriends(s, ctx_.Make(MSG_LEAVE, s.userId));
    });
}

void ServerFriends::DeliverRequests(ServerSession& s) {
    for (auto& [from, reason] : store_.UndeliveredRequests(s.userId)) {
        // Uses the same code and layout as OnFriendRequest does for a user who is online:
        // requester in the first argument, reason as text. Marking it delivered keeps it from
        // being sent again at a later login.
        ctx_.Send(s, ctx_.Make(MSG_FRIEND_ANSWER, from, 0, reason));
        store_.MarkDelivered(s.userId, from);
    }
}

void ServerFriends::SendFriendList(ServerSession& s) {
    UserTriple t;
    size_t filled = 0;
    bool sent = false;
    // Records go out in threes: 7 friends make messages of 3, 3 and 1, and 6 make two with nothing
    // after them. A friend the store no longer finds takes up no slot.
    for (int f : store_.Friends(s.userId)) {
        ServerSession* on = ctx_.ByUser(f);
        if (on) {
            t.users[filled++] = accounts_.OnlineRecord(*on);
        } else if (auto u = store_.Find(f)) {
            t.users[filled++] = accounts_.OfflineRecord(*u);
        } else {
            continue;
        }
        if (filled == 3) {
            ctx_.Send(s, ctx_.Make(MSG_FRIEND_LIST, 0, 0, {}, t.Packed()));
            // Emptied so that a last message with one or two records does not repeat users of the
            // one before.
            t.users = {};
            filled = 0;
            sent = true;
        }
    }
    // Without any friends one empty message still goes out, so the client gets an answer to its
    // request.
    if (filled || !sent) ctx_.Send(s, ctx_.Make(MSG_FRIEND_LIST, 0, 0, {}, t.Packed()));
}

void ServerFriends::AnnounceToFriends(const ServerSession& s, const OutMsg& m) {
    for (int f : store_.Friends(s.userId))
        if (ServerSession* on = ctx_.ByUser(f)) ctx_.Send(*on, m);
}

void ServerFriends::OnFriendList(ServerSession& s, const ServerMsgHeader& h,
                                 std::span<const uint8_t>) {
    if (!ctx_.UserIs(s, h.arg1, h)) return;
    SendFriendList(s);
}

void ServerFriends::OnAnnounceLogin(ServerSession& s, const ServerMsgHeader& h,
                                    std::span<const uint8_t>) {
    if (!ctx_.UserIs(s, h.arg1, h)) return;
    UserTriple t;
    // The login travels as a friend list message with one record; the other two slots keep their
    // default values.
    t.users[0] = accounts_.OnlineRecord(s);
    AnnounceToFriends(s, ctx_.Make(MSG_FRIEND_LIST, 0, 0, {}, t.Packed()));
}

void ServerFriends::OnSearchUsers(ServerSession& s, const ServerMsgHeader&,
                                  std::span<const uint8_t> payload) {
    auto req = SearchRequest::Unpack(payload);
    UserQuery q;
    q.limit = static_cast<int>(kSearchResultCount);
    // The sign of the key gives the direction: 250 asks for users after id 250, -250 for those
    // before it, and 0 sets neither bound and starts at the beginning.
    if (req->pagingKey > 0) q.after_id = req->pagingKey;
    if (req->pagingKey < 0) q.before_id = -req->pagingKey;
    std::vector<StoredUser> found;
    // Mode 1 searches the stored profiles, online or not. Any other mode lists the users online
    // and ignores the filters.
    if (req->mode == 1) {
        q.id = req->userId;
        q.nickname = req->nickname;
        // The request counts from 1 and the query from 0, so 1 becomes 0 and 2 becomes 1; any
        // other value leaves the sex open.
        if (req->sex == 1 || req->sex == 2) q.sex = req->sex - 1;
        static constexpr int kBands[6][2] = {{-1, -1}, {0, 15},  {16, 22},
                                             {23, 30}, {31, 40}, {41, 32767}};
        // Band 3, for example, means ages 23 to 30. Band 0 and values outside the table set no age
        // limits; the test also keeps the index within kBands.
        if (req->ageBand >= 1 && req->ageBand <= 5) {
            q.age_low = kBands[req->ageBand][0];
            q.age_high = kBands[req->ageBand][1];
        }
        // Searches count provinces and cities from 0, profiles from 1.
        if (req->province >= 0) q.province = req->province + 1;
        if (req->city >= 0) q.city = req->city + 1;
        found = store_.Search(q);
    } else {
        std::vector<int> online = ctx_.OnlineUsers();
        std::vector<int> page;
        // Both branches need the ascending order of OnlineUsers. With 3, 5, 8 and 12 online and a
        // limit of 2, the page before 12 is 5 and 8, the ones nearest to the key, and the page
        // after 5 is 8 and 12. The min keeps the iterators inside the list when fewer users are
        // left.
        if (q.before_id > 0) {
            auto end = std::lower_bound(online.begin(), online.end(), q.before_id);
            auto begin = end - std::min<ptrdiff_t>(end - online.begin(), q.limit);
            page.assign(begin, end);
        } else {
            auto begin = std::upper_bound(online.begin(), online.end(), q.after_id);
            page.assign(begin, begin + std::min<ptrdiff_t>(online.end() - begin, q.limit));
        }
        for (int uid : page)
            if (ServerSession* on = ctx_.ByUser(uid)) found.push_back(on->profile);
    }
    std::vector<SearchResult> results;
    for (const StoredUser& u : found) {
        SearchResult r;
        r.userId = static_cast<int16_t>(u.id);
        r.nickname = u.nickname;
        // The marker shows whether the user is online right now, which matters for mode 1, where
        // offline users are found too.
        r.marker = ctx_.ByUser(u.id) ? 1 : 0;
        r.age = static_cast<int16_t>(u.age);
        r.province = static_cast<int16_t>(u.province);
        results.push_back(r);
    }
    ctx_.Send(s, ctx_.Make(MSG_SEARCH_USERS, 0, 0, {}, PackSearchResults(results)));
}

void ServerFriends::OnFriendRequest(ServerSession& s, const ServerMsgHeader& h,
                                    std::span<const uint8_t>) {
    if (!ctx_.UserIs(s, h.arg1, h)) return;
    int asked = h.arg2;
    // Asking oneself, an id out of range or an unknown user ends without a reply. The range is
    // tested before the store is asked.
    if (asked == s.userId || asked <= 0 || asked > AccountStore::kLastUserId || !store_.Find(asked))
        return;
    if (store_.AreFriends(s.userId, asked)) return;
    // Stored even when the asked user is online, because OnFriendAnswer accepts an answer only if
    // it finds the request. The first id is the one asked, the second the one asking.
    store_.AddRequest(asked, s.userId, h.text);
    ctx_.Log("user " + std::to_string(s.userId) + " asks user " + std::to_string(asked) +
             " to be friends");
    if (ServerSession* on = ctx_.ByUser(asked)) {
        ctx_.Send(*on, ctx_.Make(MSG_FRIEND_ANSWER, s.userId, 0, h.text));
        store_.MarkDelivered(asked, s.userId);
    }
}

void ServerFriends::OnFriendAnswer(ServerSession& s, const ServerMsgHeader& h,
                                   std::span<const uint8_t>) {
    if (!ctx_.UserIs(s, h.arg1, h)) return;
    int requester = h.arg2;
    // Without this check a user could become anyone's friend by sending an answer nobody had asked
    // for.
    if (!store_.HasRequest(s.userId, requester)) {
        ctx_.Log("dropped 1167 of user " + std::to_string(s.userId) + ": no request from user " +
                 std::to_string(requester));
        return;
    }
    // Dropped whatever the answer says, so a request can be answered once. Any text but "1" is a
    // refusal, and the requester is not told of it.
    store_.DropRequest(s.userId, requester);
    if (h.text != "1") return;
    store_.AddFriendPair(s.userId, requester);
    ctx_.Log("users " + std::to_string(s.userId) + " and " + std::to_string(requester) +
             " are friends");
    // Both sides get a whole new list, since each of them has gained a friend; a requester who is
    // offline is skipped.
    SendFriendList(s);
    if (ServerSession* on = ctx_.ByUser(requester)) SendFriendList(*on);
}

void ServerFriends::OnRemoveFriend(ServerSession& s, const ServerMsgHeader& h,
                                   std::span<const uint8_t>) {
    if (!ctx_.UserIs(s, h.arg1, h)) return;
    // Nothing is sent to either side here; the change shows in the next friend list a client
    // receives.
    store_.RemoveFriendPair(s.userId, h.arg2);
}

void ServerFriends::OnToFriend(ServerSession& s, const ServerMsgHeader& h,
                               std::span<const uint8_t> payload) {
    // Both the sender's client number and its user must be those of the session, so the receiver
    // can rely on who a forwarded message claims to be from.
    if (!ctx_.SenderIs(s, h.sender, h, "offset 32")) return;
    int named = h.arg2;
    if (h.code == MSG_FRIEND_CHAT) {
        // The chat record names both users by user id; the header's user fields are not used.
        FriendMessage m = *FriendMessage::Unpack(payload);
        if (!ctx_.UserIs(s, m.value1, h)) return;
        named = m.value2;
    } else if (!ctx_.UserIs(s, h.arg1, h)) {
        return;
    }
    // Only between friends, and only to the client of the friend the message names: a client
    // number alone must not reach a stranger.
    ServerSession* t = ctx_.ByClient(h.receiver);
    if (!t) return;
    // The client number says where to send, the user id says who is meant, and the two must agree.
    // If user 100 writes to client 7 and names user 200, it goes through only when client 7 is
    // logged in as 200 and the two are friends.
    if (t->userId <= 0 || t->userId != named || !store_.AreFriends(s.userId, t->userId)) {
        ctx_.Log("dropped " + std::to_string(h.code) + " of user " + std::to_string(s.userId) +
                 ": user " + std::to_string(t->userId) + " is not a friend named by it");
        return;
    }
    auto rule = ExpectedPayload(h.code, MsgDir::ToServer);
    // Only the record itself is passed on; bytes beyond its fixed size are cut off. first() needs
    // a payload of at least that size, so the sizes accepted in Dispatch must not be shorter.
    ctx_.Forward(*t, ctx_.Make(h, payload.first(rule.size)));
}
