#pragma once

#include <QDialog>
#include <string>

class IServerRequests;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

// Login window (dialog 136 "登录"), run once during start-up. Ends with OK when the user logged
// in or entered as a guest (the session's logged-in flag tells which) and with Cancel when the
// program is to end.
class CLoginDlg : public QDialog {
    Q_OBJECT
public:
    // `profileFolder` holds UserList.dat; `passwordKey` enciphers the remembered password.
    CLoginDlg(IServerRequests& server, std::string profileFolder, std::string passwordKey,
              QWidget* parent = nullptr);

    // 登录 (1029).
    void OnBnClickedLogin();
    // 游客进入 (1): enters without logging in, as user id 0.
    void OnBnClickedGuest();
    // 申请账号 (1015).
    void OnBnClickedRegister();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void LoadUserList();
    void SaveUserList();
    void OnRememberClicked();
    void OnAutoLoginClicked();

    IServerRequests& server_;
    std::string folder_;
    std::string key_;
    bool autoLoginPending_ = false;
    QComboBox* account_;
    QLineEdit* password_;
    QCheckBox* remember_;
    QCheckBox* autoLogin_;
    QPushButton* register_;
    QPushButton* login_;
    QPushButton* guest_;
    QPushButton* cancel_;
};
