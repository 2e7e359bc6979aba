#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "protocol/WireRecords.h"

class CFriendTransFileProgDlg;
class FriendFiles;
class QTimer;
class QWidget;
struct AnswerLink;

// The file side of one chat window: the offer command, the answers to the friend's offers, the
// progress windows with the periodic check, the folder links. The chat window owns one and
// reaches it through these calls; what it needs of the chat comes in the hooks.
class FriendChatFiles : public QObject {
    Q_OBJECT
public:
    static constexpr int kCheckMs = 500;

    struct Hooks {
        std::function<std::string()> displayName;  // escaped for a page
        std::function<void(const std::string& html)> addLine;
        std::function<void(const std::string& token)> removeLine;
        std::function<void(uint16_t code, std::span<const uint8_t> payload)> sendToFriend;
        // The friend's record from the friend table (the partner entry); nullopt when unknown.
        std::function<std::optional<OnlineUser>()> friendRecord;
        std::function<void(const std::string& folder)> openFolder;
    };

    FriendChatFiles(FriendFiles& files, int friendId, Hooks hooks, QWidget* chat);
    ~FriendChatFiles() override;

    // 32819 "发送文件".
    void OnMenuTransfile();
    // The offer path of OnMenuTransfile once a file is chosen.
    void Offer(const std::string& path);
    // #AGREE_TRANS_FILE / #REJECT_TRANS_FILE whose token the chat has checked. False when the
    // offer is no longer held (nothing happened).
    bool HoldsOffer(uint32_t offerId) const;
    void Answer(const AnswerLink& link);
    // #BROWSE_DIR: only a folder this chat named in a finished line opens.
    void OnBrowseDir(const std::string& folder);

    // CFriendChatDlg::OnTimer's file part.
    void OnTimer();
    bool HasProgressWindows() const { return !windows_.empty(); }
    CFriendTransFileProgDlg* ProgressWindow(uint32_t fileId) const;
    // ClearAll: every progress window is closed as 取消 would and freed, with its job.
    void CloseAll();

    void Describe(nlohmann::json& out) const;

private:
    void Forget(uint32_t fileId);

    FriendFiles& files_;
    const int friendId_;
    Hooks hooks_;
    QWidget* chat_;
    QTimer* timer_ = nullptr;
    std::map<uint32_t, QPointer<CFriendTransFileProgDlg>> windows_;
    std::set<std::string> folders_;  // named in finished lines
};
