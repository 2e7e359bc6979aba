#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "client/platform/WindowMessage.h"

class IServerRequests;
class QLineEdit;
class QPushButton;

// Password window (dialog 199 "修改密码"). 修改 sends 1161 and the window stays open; the
// session's WM_PASSWORD_CHANGED then makes the new password the own one and closes it with OK.
class CModifyPassDlg : public QDialog {
    Q_OBJECT
public:
    explicit CModifyPassDlg(IServerRequests& server, QWidget* parent = nullptr);
    ~CModifyPassDlg() override;

    // Where the session posts the confirmation.
    WindowHandle Handle() const;

    // 修改 (1125).
    void OnBnClickedModify();
    // WM_PASSWORD_CHANGED.
    void OnPasswordChanged();

private:
    IServerRequests& server_;
    std::unique_ptr<MessageWindow> messages_;
    std::string sentPassword_;  // GBK, what the last 1161 asked for
    bool sent_ = false;
    QLineEdit* account_;
    QLineEdit* password_;
    QLineEdit* again_;
    QPushButton* modify_;
    QPushButton* cancel_;
};

// Menu 32834: runs the password window as the session's account window.
void OpenChangePassword(IServerRequests& server, QWidget* parent);
