#pragma once

#include <QDialog>
#include <memory>
#include <optional>

#include "client/platform/WindowMessage.h"
#include "protocol/WireRecords.h"

class IServerRequests;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTimer;

// Profile window (dialog 142 "用户信息") of one user. For the own user id it edits the own
// profile (修改 sends 1162; WM_PROFILE_CHANGED confirms); for anyone else it shows the profile
// table's entry, and 刷新 asks the server for it again.
class CUserInfoDlg : public QDialog {
    Q_OBJECT
public:
    CUserInfoDlg(IServerRequests& server, int userId, QWidget* parent = nullptr);
    ~CUserInfoDlg() override;

    int UserId() const { return userId_; }
    WindowHandle Handle() const;

    // 刷新 (1038).
    void OnBnClickedRefresh();
    // 修改 (1125).
    void OnBnClickedModify();
    // WM_PROFILE_CHANGED.
    void OnProfileChanged();

private:
    // Shows the user's profile; false when it is not known yet.
    bool LoadUserInfo();
    void OnRefreshTick();
    UserInfo FromForm(const UserInfo& own) const;

    IServerRequests& server_;
    int userId_;
    std::unique_ptr<MessageWindow> messages_;
    std::optional<UserInfo> sent_;  // the last 1162 sent
    QTimer* refresh_;
    QLineEdit* account_;
    QLineEdit* nickname_;
    QComboBox* sex_;
    QLineEdit* age_;
    QComboBox* province_;
    QComboBox* city_;
    QLineEdit* introduction_;
    QPushButton* refreshButton_;
    QPushButton* modify_;
    QPushButton* close_;
};

// Menu 32832: the own profile as the session's account window, or "你还没有登录！" for a guest.
void OpenOwnProfile(IServerRequests& server, QWidget* parent);
// Rooms, friend chats and requests: the profile window of another user.
void OpenUserProfile(IServerRequests& server, int userId, QWidget* parent);
