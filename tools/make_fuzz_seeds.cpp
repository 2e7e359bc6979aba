// Writes the seed corpora of the fuzz targets (tests/fuzz): real messages, datagrams, files and
// frames made with the builders the programs use. Usage: make_fuzz_seeds OUT_DIR; the seeds of
// target T go to OUT_DIR/T/.
#include <QTemporaryDir>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cipher/Quillet.h"
#include "client/media/FrameCodec.h"
#include "client/media/SoundPackets.h"
#include "client/media/SpeechCodec.h"
#include "client/platform/LocalFiles.h"
#include "client/transfer/TcpTransferSocket.h"
#include "protocol/PacketHeaders.h"
#include "protocol/ServerMsg.h"
#include "protocol/TransferRecords.h"
#include "tests/fuzz/FuzzScenario.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Owns one target's folder and numbers its seeds from seed-1. The count lives in the object, so a
// second Corpus for the same target would start again and overwrite the first one's files.
class Corpus {
public:
    Corpus(const fs::path& root, const char* target) : dir_(root / target) {
        fs::create_directories(dir_);
    }
    void Add(const Bytes& seed) {
        std::ofstream out(dir_ / ("seed-" + std::to_string(++count_)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    // Puts one byte in front that selects what the rest of the seed is fed to.
    void Add(uint8_t selector, const Bytes& rest) {
        Bytes seed{selector};
        seed.insert(seed.end(), rest.begin(), rest.end());
        Add(seed);
    }

private:
    fs::path dir_;
    int count_ = 0;
};

// Copies any packed record or array with iterators into the common byte vector.
template <class R>
Bytes Of(const R& range) {
    return Bytes(range.begin(), range.end());
}
// `more` must not be `out` itself, since a vector cannot insert a range of its own elements.
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A payload of the size `rule` asks for: the record when one is given and fits, else zeros.
Bytes PayloadFor(PayloadRule rule, const Bytes& record) {
    switch (rule.kind) {
        case PayloadKind::Fixed:
        case PayloadKind::EmptyOrFixed: {
            // resize pads a short record with zeros and cuts a longer one, so the result is
            // exactly rule.size bytes; an empty record gives all zeros.
            Bytes p = record;
            p.resize(rule.size);
            return p;
        }
        case PayloadKind::Variable:
            // Variable payloads have no size to meet, so a code without a record gets 64 letters
            // instead of nothing.
            return record.empty() ? Bytes(64, 'a') : record;
        default:
            return {};
    }
}

// The record a code's payload carries, where it is one the tree builds.
Bytes RecordFor(uint16_t code, MsgDir dir) {
    // The sample records are filled in up front, and the switch then packs the one that belongs to
    // the code. An empty result means there is no record here, and PayloadFor supplies filler
    // where the rule asks for bytes.
    UserInfo user;
    user.nickname = "fuzz";
    user.password = fuzz::kPassword;
    OnlineUser online;
    online.clientNumber = fuzz::kPeer;
    online.userId = 2;
    online.nickname = "peer";
    online.address = "127.0.0.2";
    // Gives each socket kind its own port, 30001 for kind 1 and so on.
    for (int k = 1; k <= kSocketKindCount; ++k) online.SetPort(k, 30000 + k);
    FriendMessage chat;
    // Room chat and friend chat share this record and differ by the code stored in it.
    chat.code = code;
    chat.value1 = static_cast<int32_t>(fuzz::kClient);
    chat.value2 = static_cast<int32_t>(fuzz::kPeer);
    chat.text = "<b>hello</b> <img src=\"#face/img/1.gif\">";
    FriendOffer offer;
    TokenList tokens;
    tokens.roomId = fuzz::kRoom;
    switch (code) {
        case MSG_REGISTER:
        case MSG_LOGIN:
        case MSG_USER_PROFILE:
            return Of(user.Packed());
        case MSG_ROOM_ENTERED:
        case MSG_USER_DETAILS:
            return Of(online.Packed());
        case MSG_ROOM_CHAT:
        case MSG_FRIEND_CHAT:
            return Of(chat.Packed());
        case MSG_ROOM_FILM:
        case MSG_FILE_OFFER:
            return Of(offer.Packed());
        case MSG_TOKEN_LIST:
            return Of(tokens.Packed());
        case MSG_ROOM_LIST: {
            // Two default entries are enough to give the packed list more than one element.
            std::array<CinemaListEntry, 2> rooms{};
            return PackRoomList(rooms);
        }
        case MSG_ROOM_CATALOG: {
            std::array<CatalogEntry, 2> groups{};
            return PackCatalog(groups);
        }
        case MSG_RELAY_LIST: {
            std::array<std::string, 2> relays = {"127.0.0.3", "127.0.0.4"};
            return PackRelayList(relays);
        }
        case MSG_ENTER_ROOM:
            // This code has a record in one direction only: the answer to the client carries the
            // acceptance, while the request to the server has none here.
            if (dir == MsgDir::ToClient) {
                RoomAcceptance a;
                a.roomId = fuzz::kRoom;
                a.topic = "topic";
                return a.Packed();
            }
            return {};
        default:
            return {};
    }
}

// Joins the payload for the code with a header that fits the direction. Towards the server the
// client's number comes first and the peer's second; towards the client the two are swapped.
Bytes Message(uint16_t code, MsgDir dir) {
    const Bytes payload = PayloadFor(ExpectedPayload(code, dir), RecordFor(code, dir));
    const bool up = dir == MsgDir::ToServer;
    const ServerMsgHeader h =
        MakeServerMsgHeader(code, static_cast<int32_t>(up ? fuzz::kClient : fuzz::kPeer),
                            fuzz::kRoom, fuzz::kPassword, up ? fuzz::kClient : fuzz::kPeer,
                            up ? fuzz::kPeer : fuzz::kClient);
    return BuildServerMsg(h, payload);
}

// One seed per code of a direction, and one stream of them all.
void MessageSeeds(Corpus& c, MsgDir dir, uint16_t enterFirst = 0) {
    Bytes all;
    for (const MsgInfo& m : MsgCatalogue()) {
        // Codes that have no meaning in this direction get no seed.
        if (ExpectedPayload(m.code, dir).kind == PayloadKind::Unused) continue;
        Bytes seed;
        // With enterFirst set, each seed opens with the two messages that put the session into a
        // room, so that the message under test is not met outside one.
        if (enterFirst) {
            Append(seed, Message(MSG_ENTER_ROOM, dir));
            Append(seed, Message(enterFirst, dir));
        }
        Append(seed, Message(m.code, dir));
        c.Add(seed);
        // The combined stream takes the bare messages only, without the entering pair before each.
        Append(all, Message(m.code, dir));
    }
    c.Add(all);
}

// The socket kind decides which of the two header forms the echo has. Without an addressee it
// names only its sender.
Bytes Echo(uint32_t sender, int kind, uint32_t addressee = 0) {
    return FormOfKind(kind) == HeaderForm::Media ? Of(MakeMediaEcho(sender, kind, addressee))
                                                 : Of(MakeTransferEcho(sender, kind, addressee));
}

// A packet of the pair's own traffic: a media header with data, or a transfer pack.
Bytes PairPacket(int kind) {
    if (FormOfKind(kind) == HeaderForm::Media) {
        MediaHeader h;
        // Kinds 1 and 2 use code 1080, the other media kinds 1082.
        h.code = kind <= 2 ? 1080 : 1082;
        h.length = 100;
        h.value = 1;
        h.sender = fuzz::kPeer;
        h.addressee = fuzz::kClient;
        Bytes d = Of(h.Packed());
        // The data appended must be as long as the length stated in the header, here 100 bytes;
        // the same holds for the transfer pack below.
        d.resize(d.size() + 100, 0x55);
        return d;
    }
    TransferHeader h;
    h.code = kPacketPackData;
    h.length = kPackDataSize;
    h.fileId = 0x1234;
    h.packNumber = 1;
    h.sender = fuzz::kPeer;
    h.addressee = fuzz::kClient;
    Bytes d = Of(h.Packed());
    d.resize(d.size() + kPackDataSize, 0x55);
    return d;
}

// Writes a seed for each socket kind with each of four sources. The records in one seed go from a
// plain echo to one addressed to the client, then to data and control packets, so later packets
// can build on the state the echoes left.
void UdpSeeds(Corpus& c, bool relay) {
    for (int kind = 1; kind <= kSocketKindCount; ++kind) {
        for (uint8_t source = 0; source < 4; ++source) {
            // The low bits hold the kind counted from 0 and the bits from 4 up hold the source.
            // Kind 3 from source 2 gives 2 | 2 << 4 = 0x22.
            const uint8_t sel = static_cast<uint8_t>((kind - 1) | source << 4);
            Bytes seed;
            fuzz::AppendRecord(seed, sel, Echo(fuzz::kPeer, kind));
            fuzz::AppendRecord(seed, sel, Echo(fuzz::kPeer, kind, fuzz::kClient));
            fuzz::AppendRecord(seed, sel, PairPacket(kind));
            if (FormOfKind(kind) == HeaderForm::Transfer) {
                fuzz::AppendRecord(seed, sel, Of(MakeStopPacket()));
                fuzz::AppendRecord(seed, sel, Of(MakeTransferRelayConfirm()));
            } else {
                fuzz::AppendRecord(seed, sel, Of(MakeMediaRelayConfirm()));
            }
            // The relay also hears from the other side of the pair, so this echo goes from the
            // client to the peer.
            if (relay) fuzz::AppendRecord(seed, sel, Echo(fuzz::kClient, kind, fuzz::kPeer));
            c.Add(seed);
        }
    }
}

// The bytes of one connection from start to finish: echo, join, a pack request, a data pack, a
// refusal and the leave packet. Order matters, since a stream is read front to back.
Bytes PeerStream(uint32_t sender, uint32_t addressee) {
    Bytes s = Of(MakePeerPacket(kPacketEcho, sender, 0));
    Append(s, Of(MakePeerPacket(kPacketJoin, sender, addressee)));
    PackRequest req;
    req.fileId = 0x1234;
    req.requester = sender;
    // Asks for packs 1 to 10, filling the first ten slots of the request.
    for (uint32_t i = 0; i < 10; ++i) req.packs[i] = i + 1;
    TransferHeader h;
    h.code = kPacketPackRequest;
    h.length = kPackRequestSize;
    h.sender = sender;
    h.addressee = addressee;
    Append(s, Of(h.Packed()));
    Append(s, Of(req.Packed()));
    // The header is used again with its sender and addressee kept; code, length, file and pack
    // number have to be set anew for the data pack.
    h.code = kPacketPackData;
    h.length = kPackDataSize;
    h.fileId = 0x1234;
    h.packNumber = 1;
    Append(s, Of(h.Packed()));
    // Adds the pack body right behind its header, at the length the header announces.
    s.resize(s.size() + kPackDataSize, 0x42);
    Append(s, Of(MakePeerPacket(kPacketForbidden, sender, addressee)));
    Append(s, Of(MakePeerPacket(kPacketLeaving, sender, 0)));
    return s;
}

// A file that cannot be opened gives an empty vector, not an error.
Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Saves sample data with the programs' own writers and reads the files back, so the seeds have the
// real layout. The first byte, 0 to 5, tells the target which kind of file follows and must agree
// with its numbering.
void LocalFileSeeds(Corpus& c) {
    // The folder is deleted when this goes out of scope, so each file is read before the function
    // returns.
    QTemporaryDir dir;
    const std::string f = dir.path().toStdString();
    UserListData users;
    users.lastAccount = "1";
    users.password = "0123456789ABCDEF";
    users.rememberPassword = true;
    users.accounts = {"1", "2", "33"};
    users.Save(f);
    c.Add(0, ReadFile(f + "/" + UserListData::kFileName));
    OptionData options;
    options.downloadFolder = f + "/down/";
    options.Save(f);
    c.Add(1, ReadFile(f + "/" + OptionData::kFileName));
    AudioInputData audio;
    audio.film = {1, 2, 50};
    audio.Save(f);
    c.Add(2, ReadFile(f + "/" + AudioInputData::kFileName));
    std::map<int, UserInfo> profiles;
    profiles[2].nickname = "peer";
    profiles[3].nickname = "third";
    SaveFriendProfiles(f, 1, profiles);
    c.Add(3, ReadFile(FriendProfilesPath(f, 1)));
    // One download and one share, so both kinds of entry are present.
    std::vector<FileListEntry> files = {{0x1234, FileListEntry::kDownload, false, "a.mpg", "/x/a.mpg", 1000},
                                        {0x5678, FileListEntry::kShare, true, "b.mpg", "/x/b.mpg", 20}};
    SaveFileList(f, files);
    c.Add(4, ReadFile(f + "/" + kFileListFileName));
    // The settings text is written out by hand here, unlike the files above.
    const std::string ini =
        "[Server]\nAddress=127.0.0.1\n[Security]\nPasswordKey=PYRMOTAB\n[Links]\nMakerPage=http://x/\n[Player]\nExternal=xdg-open\n";
    c.Add(5, Bytes(ini.begin(), ini.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds OUT_DIR\n");
        return 2;
    }
    const fs::path root = argv[1];

    {
        Corpus c(root, "server_messages_fuzz");
        // Both calls use the same Corpus, so the second set, without the entering messages, is
        // numbered on from the first.
        MessageSeeds(c, MsgDir::ToServer, MSG_ROOM_ENTERED);
        MessageSeeds(c, MsgDir::ToServer);
    }
    {
        Corpus c(root, "session_dispatch_fuzz");
        MessageSeeds(c, MsgDir::ToClient);
    }
    {
        Corpus c(root, "server_stream_fuzz");
        MessageSeeds(c, MsgDir::ToClient);
    }
    {
        Corpus c(root, "wire_unpack_fuzz");
        for (MsgDir dir : {MsgDir::ToServer, MsgDir::ToClient})
            for (const MsgInfo& m : MsgCatalogue()) {
                // Bare records without a message header or size padding; codes with no record are
                // skipped.
                Bytes r = RecordFor(m.code, dir);
                if (!r.empty()) c.Add(r);
            }
    }
    {
        Corpus c(root, "udp_service_fuzz");
        for (int kind = 1; kind <= kSocketKindCount; ++kind) {
            Bytes seed;
            // Ports are counted from 0 and socket kinds from 1.
            const uint8_t port = static_cast<uint8_t>(kind - 1);
            // One sender announces itself, another names an addressee, and a data packet follows,
            // all on the port of the same kind.
            fuzz::AppendRecord(seed, port, Echo(3, kind));
            fuzz::AppendRecord(seed, port, Echo(1, kind, 2));
            fuzz::AppendRecord(seed, port, PairPacket(kind));
            c.Add(seed);
        }
    }
    {
        Corpus c(root, "client_udp_fuzz");
        UdpSeeds(c, false);
    }
    {
        Corpus c(root, "relay_udp_fuzz");
        UdpSeeds(c, true);
    }
    {
        Corpus c(root, "relay_listener_fuzz");
        c.Add(PeerStream(3, 2));
    }
    {
        Corpus c(root, "tcp_peer_fuzz");
        // The first byte separates two cases: a sender that is neither the client nor the peer,
        // writing to the peer, and then the peer writing to the client.
        c.Add(0, PeerStream(fuzz::kClient + 7, fuzz::kPeer));
        c.Add(1, PeerStream(fuzz::kPeer, fuzz::kClient));
    }
    {
        Corpus c(root, "local_files_fuzz");
        LocalFileSeeds(c);
    }
    {
        Corpus c(root, "quillet_decode_fuzz");
        // Covers empty, short, longer and non-ASCII text.
        for (std::string text : {"", "pw", "a longer password 123456", "密码"}) {
            std::string hex;
            Encode("PYRMOTAB", text, &hex);
            // Braces make this one byte of value 8, the length of the key that follows, not eight
            // zero bytes. The key must be the one given to Encode, or the text behind it would not
            // decode to the original.
            Bytes seed{8};
            seed.insert(seed.end(), {'P', 'Y', 'R', 'M', 'O', 'T', 'A', 'B'});
            seed.insert(seed.end(), hex.begin(), hex.end());
            c.Add(seed);
        }
    }
    {
        Corpus c(root, "chat_sanitizer_fuzz");
        // Simple formatting, pictures and links stand beside script, an event handler, entities
        // and stray angle brackets, so that mutations start from both accepted-looking and
        // hostile-looking markup.
        for (std::string html :
             {"hello <br> world", "<b>bold</b><i>it</i><u>u</u>",
              "<font color=\"#ff0000\" size=\"3\" face=\"SimSun\">red</font>",
              "<img src=\"#face/img/1.gif\"><img src=\"#flower/img/2.gif\">",
              "<a href='#USER?12'>nick</a>", "<script>alert(1)</script>",
              "<img src=\"http://x/y.gif\" onerror=\"x()\">", "&amp; &#39; &#x4e2d; < > &",
              "中文 <b>粗体</b>"})
            c.Add(Bytes(html.begin(), html.end()));
    }
    {
        Corpus c(root, "frame_decode_fuzz");
        for (auto [w, h] : {std::pair{16, 16}, std::pair{64, 48}}) {
            std::vector<uint8_t> pixels(static_cast<size_t>(w * h * 3));
            // A repeating ramp instead of a flat colour: the value wraps at 256, so byte 40 holds
            // 280 - 256 = 24.
            for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
            CompressedFrame frame;
            if (EncodeFrame(pixels.data(), w, h, 0, frame)) c.Add(0, frame.data);
            // A span only views the encoder's output, so the bytes are copied into the seed at
            // once.
            std::span<const uint8_t> jpeg;
            // Success is 0 here, whereas EncodeFrame above returns true. The selector tells the
            // whole frame, 0, from the bare JPEG, 1.
            if (ThreadFrameCodec().Image().Encode(pixels.data(), w, h, 0, 3, 50, jpeg) == 0)
                c.Add(1, Bytes(jpeg.begin(), jpeg.end()));
        }
    }
    {
        Corpus c(root, "sound_packets_fuzz");
        std::array<uint8_t, 960> pcm{};
        // Sets only the high byte of each 16-bit little-endian sample, which gives a sawtooth of
        // 32 samples climbing from 0 to 62 * 256 = 15872.
        for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = static_cast<uint8_t>(i % 64);
        std::array<uint8_t, 60> coded{};
        SpeechCodec::Instance().Encode(pcm, coded);
        Bytes seed;
        // Packet 4 comes before 3, so one seed holds both a gap and a late arrival. They go into
        // the same seed because the order only shows when they are handled together.
        for (uint32_t seq : {1u, 2u, 4u, 3u, 5u}) {
            AudioPacket p{};
            FillAudioPacket(p, kCinemaAudioCode, seq, coded);
            fuzz::AppendRecord(seed, 0, Of(p));
        }
        c.Add(seed);
    }
    std::printf("seeds written to %s\n", root.c_str());
    return 0;
}
