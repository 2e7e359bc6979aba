/*
 * Makes and finds the chat windows for the UI thread and gives other threads a locked way to what
 * belongs to them. chats_ owns the windows; registry_, media_ and movies_ mirror it under
 * registryLock_, so a network thread gets a handle or shared media without touching a window.
 * NewFriendChat fills both sides and DestroyWindows empties them, the mirror first. File offers
 * and answers go on to FriendFiles only while the friend has a chat window.
 */
#include "client/friends/FriendHost.h"

#include <nlohmann/json.hpp>

#include "client/friends/AddFriendSheet.h"
#include "client/friends/FriendChatDlg.h"
#include "client/friends/FriendFiles.h"
#include "client/friends/FriendLogic.h"
#include "client/friends/FriendMedia.h"
#include "client/friends/FriendMovie.h"
#include "client/udp/UdpTransport.h"
#include "client/session/SessionTables.h"
#include "common/Gbk.h"

FriendHost::FriendHost() = default;
// The QPointers in agreeWindows_ do not own their windows, so leaving this to the members'
// destructors would leave the request windows behind.
FriendHost::~FriendHost() { DestroyWindows(); }

void FriendHost::SetLinks(FriendLinks links) {
    // Replaces the whole struct, including the media pointers, so SetMedia has to come after this
    // call.
    links_ = std::move(links);
    // A second call would destroy the previous FriendFiles with its books, while windows already
    // made may still point to it; hence the rule that links are set before the first window.
    files_ = links_.transfers ? std::make_unique<FriendFiles>(*links_.transfers) : nullptr;
    links_.files = files_.get();
}

void FriendHost::SetMedia(IMediaSender* sender, SoundOut* soundOut, CameraShare* camera,
                          SoundSettings* soundSettings) {
    links_.soundSettings = soundSettings;
    links_.mediaSender = sender;
    links_.soundOut = soundOut;
    links_.camera = camera;
}

// The shared pointer is copied under the lock, so the caller can go on using the media even if
// DestroyWindows runs meanwhile.
std::shared_ptr<FriendMedia> FriendHost::MediaFor(int userId) const {
    std::lock_guard guard(registryLock_);
    auto m = media_.find(userId);
    return m == media_.end() ? nullptr : m->second;
}

std::shared_ptr<FriendMovie> FriendHost::MovieFor(int userId) const {
    std::lock_guard guard(registryLock_);
    auto m = movies_.find(userId);
    return m == movies_.end() ? nullptr : m->second;
}

std::vector<int> FriendHost::OpenChatUserIds() const {
    std::lock_guard guard(registryLock_);
    std::vector<int> out;
    for (const auto& [id, handle] : registry_) out.push_back(id);
    return out;
}

void ConnectFriendMediaPackets(UdpTransport& transport, std::weak_ptr<FriendHost> host) {
    // Builds one handler for each flag: true hands the datagram to the camera part, false to the
    // voice part.
    auto route = [host](bool camera) {
        return [host, camera](int, const PacketFields&, std::span<const uint8_t> datagram,
                              const sockaddr_in&) {
            // The handlers hold the host weakly, so they do not keep it alive and packets arriving
            // after its end are dropped. The two shared pointers last for this one packet.
            auto h = host.lock();
            std::shared_ptr<FriendMedia> m = h ? h->MediaFor(PacketSenderUser(datagram)) : nullptr;
            if (!m) return;
            if (camera)
                m->OnCameraPacket(datagram);
            else
                m->OnVoicePacket(datagram);
        };
    };
    transport.SetPacketHandler(SocketClass::FriendVideo, route(true));
    transport.SetPacketHandler(SocketClass::FriendAudio, route(false));
    transport.SetPacketHandler(SocketClass::FriendMovieAudio, route(false));
    // Film pictures need a handler of their own because they go to FriendMovie, not to the
    // FriendMedia that `route` serves.
    transport.SetPacketHandler(
        SocketClass::FriendMovieVideo,
        [host](int, const PacketFields&, std::span<const uint8_t> datagram, const sockaddr_in&) {
            auto h = host.lock();
            if (std::shared_ptr<FriendMovie> m = h ? h->MovieFor(PacketSenderUser(datagram)) : nullptr)
                m->OnMoviePacket(datagram);
        });
}

CFriendChatDlg* FriendHost::FindChat(int userId) const {
    auto c = chats_.find(userId);
    return c == chats_.end() ? nullptr : c->second.get();
}

CFriendChatDlg* FriendHost::NewFriendChat(int userId) {
    if (userId <= 0 || !links_.tables) return nullptr;
    CFriendChatDlg* chat = FindChat(userId);
    if (!chat) {
        // The friend's record when it is a friend; else a blank one with only the user id.
        OnlineUser record;
        record.userId = static_cast<int16_t>(userId);
        {
            // The record is copied and the lock released before the window is built, so building
            // it does not hold up the session's tables.
            std::lock_guard guard(links_.tables->lock);
            auto f = links_.tables->friends.find(userId);
            if (f != links_.tables->friends.end()) record = f->second;
        }
        auto made = std::make_unique<CFriendChatDlg>(links_, record, links_.mainWindow);
        chat = made.get();
        chats_[userId] = std::move(made);
        // Other threads learn of the chat only here, when the window is complete and owned by
        // chats_. The lock ends with this block, before the window is shown.
        std::lock_guard guard(registryLock_);
        registry_[userId] = chat->Handle();
        media_[userId] = chat->Media();
        movies_[userId] = chat->Movie();
    }
    chat->show();
    chat->raise();
    return chat;
}

bool FriendHost::RenameFriend(int userId, const std::string& name) {
    // The name is checked and converted before the table is touched, so a blank one changes
    // nothing.
    const std::optional<std::string> nickname = FriendEntryName(name);
    if (!nickname || !links_.tables) return false;
    {
        std::lock_guard guard(links_.tables->lock);
        auto f = links_.tables->friends.find(userId);
        if (f == links_.tables->friends.end()) return false;
        f->second.nickname = *nickname;
    }
    if (CFriendChatDlg* chat = FindChat(userId)) chat->UpdateCaption();
    return true;
}

// An empty handle, which tests false, means there is no chat window; the two file calls below rely
// on that.
WindowHandle FriendHost::ChatWindow(int userId) {
    std::lock_guard guard(registryLock_);
    auto r = registry_.find(userId);
    return r == registry_.end() ? WindowHandle{} : r->second;
}

bool FriendHost::KeepFileOffer(int userId, const FriendOffer& offer) {
    // Offers are answered from the chat window, so without one nothing is stored, and false tells
    // the caller so.
    if (!files_ || !ChatWindow(userId)) return false;
    files_->KeepOffer(userId, offer);
    return true;
}

// Of `offer` only the file id is used; the job's own data supply the text. `notice` is written
// only when the result is true, so a failed call leaves it as it was.
bool FriendHost::FileAnswerNotice(uint16_t code, int userId, const FriendOffer& offer,
                                  FriendMessage& notice) {
    if (!files_ || !links_.tables || !ChatWindow(userId)) return false;
    std::optional<std::string> text;
    switch (code) {
        case MSG_FILE_ACCEPTED: {
            // Copied out so that OnAccepted, which takes the lock of FriendFiles and calls the
            // host, runs without the tables' lock. A user missing from the friend table leaves
            // `text` empty and the answer is dropped.
            std::optional<OnlineUser> record;
            {
                std::lock_guard guard(links_.tables->lock);
                auto f = links_.tables->friends.find(userId);
                if (f != links_.tables->friends.end()) record = f->second;
            }
            if (record) text = files_->OnAccepted(*record, offer.fileId);
            break;
        }
        case MSG_FILE_REFUSED:
            text = files_->OnRefused(userId, offer.fileId);
            break;
        case MSG_FILE_FINISHED:
            text = files_->OnFinished(userId, offer.fileId);
            break;
        default:
            break;
    }
    if (!text) return false;
    notice = FriendMessage{};
    notice.code = code;
    notice.value1 = userId;
    // The cast keeps all 32 bits: id 0x80000001 travels as -2147483647, and casting back to
    // uint32_t restores it.
    notice.value2 = static_cast<int32_t>(offer.fileId);
    // For an accepted or refused file this is only the name; for a finished one it is the whole
    // line, which NoticeLine passes on unchanged.
    notice.text = Gbk::FromUtf8(*text);
    return true;
}

void FriendHost::RunAddFriend(QWidget* parent) {
    CAddFriendSheet sheet(links_, parent);
    sheet.exec();
}

void FriendHost::OnFriendRequest(int requester, const std::string& reason) {
    // A request window that has been deleted leaves a null QPointer; clearing them here keeps the
    // list from growing with each request.
    std::erase_if(agreeWindows_, [](const QPointer<CAgreeFriendDlg>& w) { return w.isNull(); });
    auto* w = new CAgreeFriendDlg(links_, requester, reason, links_.mainWindow);
    agreeWindows_.push_back(w);
    w->show();
}

void FriendHost::DestroyWindows() {
    {
        // The mirror goes first, so other threads stop finding chats before the windows are
        // destroyed. Media a thread has already fetched lives on through its shared pointer.
        std::lock_guard guard(registryLock_);
        registry_.clear();
        media_.clear();
        movies_.clear();
    }
    chats_.clear();
    // A window already deleted, by its parent for example, reads as null here, and deleting null
    // does nothing.
    for (auto& w : agreeWindows_) delete w.data();
    agreeWindows_.clear();
}

void FriendHost::DescribeState(nlohmann::json& out) const {
    nlohmann::json windows = nlohmann::json::array();
    for (const auto& [id, chat] : chats_) {
        nlohmann::json w;
        chat->DescribeState(w);
        windows.push_back(std::move(w));
    }
    out["friend_windows"] = std::move(windows);
    nlohmann::json requests = nlohmann::json::array();
    // Requests whose window has gone stay in the list as null until the next sweep in
    // OnFriendRequest, so they are passed over.
    for (const auto& w : agreeWindows_)
        if (w) requests.push_back(w->Requester());
    out["friend_requests"] = std::move(requests);
}
