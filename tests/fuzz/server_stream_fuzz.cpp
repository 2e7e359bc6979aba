// libFuzzer target: a byte stream read as the session reads it, header by header, each payload
// handed to the record its code implies only when the catalogue accepts its length.
#include <cstdlib>
#include <span>

#include "protocol/ServerMsg.h"

// Splits the input into messages and aborts when an unpacker refuses a payload whose length
// PayloadAcceptable has approved for that code. `rest` moves past the header and then the payload
// before either is judged, so a skipped message still leaves the loop at the next header. The run
// ends when no further header unpacks or when a header claims more bytes than remain.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> rest(data, size);
    while (auto h = ServerMsgHeader::Unpack(rest)) {
        rest = rest.subspan(kServerMsgHeaderSize);
        if (h->length > rest.size()) break;
        auto payload = rest.first(h->length);
        rest = rest.subspan(h->length);
        if (!PayloadAcceptable(h->code, MsgDir::ToClient, payload.size())) continue;
        switch (h->code) {
            case MSG_LOGIN:
            case MSG_USER_PROFILE:
                if (!UserInfo::Unpack(payload)) std::abort();
                break;
            case MSG_ROOM_ENTERED:
            case MSG_USER_DETAILS:
                if (!OnlineUser::Unpack(payload)) std::abort();
                break;
            case MSG_ROOM_CHAT:
            case MSG_FRIEND_CHAT:
                if (!FriendMessage::Unpack(payload)) std::abort();
                break;
            case MSG_ROOM_FILM:
            case MSG_FILE_OFFER:
                if (!FriendOffer::Unpack(payload)) std::abort();
                break;
            case MSG_ROOM_LIST:
                if (!UnpackRoomList(payload)) std::abort();
                break;
            case MSG_ROOM_CATALOG:
                if (!UnpackCatalog(payload)) std::abort();
                break;
            case MSG_FRIEND_LIST:
            case MSG_ROOM_USERS:
                if (!UserTriple::Unpack(payload)) std::abort();
                break;
            case MSG_TOKEN_LIST:
                if (!TokenList::Unpack(payload)) std::abort();
                break;
            case MSG_ENTER_ROOM:
                // An empty payload counts as a valid message here, so only a non-empty one must
                // unpack.
                if (!payload.empty() && !RoomAcceptance::Unpack(payload)) std::abort();
                break;
            case MSG_RELAY_LIST:
                // An accepted payload shorter than kRelayListSize is passed over; unpacking is
                // demanded from that size up.
                if (payload.size() >= kRelayListSize && !UnpackRelayList(payload)) std::abort();
                break;
            case MSG_ROOM_USER_COUNTS:
                if (!UnpackRoomUserCounts(payload)) std::abort();
                break;
            // Codes without a case get the length check and nothing more.
            default:
                break;
        }
    }
    return 0;
}
