#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QLabel;

// The room password window of an administrator (dialog 208 "设置电影院密码").
class CCinemaSetPassDlg : public QDialog {
    Q_OBJECT
public:
    explicit CCinemaSetPassDlg(QWidget* parent = nullptr);
    // The text of edit 1028 without leading and trailing blanks.
    QString Password() const;

private:
    QLineEdit* password_;
};

// The password asked on entering a room that has one (dialog 201 "电影院密码").
class CInputCinemaPassDlg : public QDialog {
    Q_OBJECT
public:
    explicit CInputCinemaPassDlg(QWidget* parent = nullptr);
    QString Password() const;

private:
    QLineEdit* password_;
};

// The application to administer a room (dialog 205 "申请电影院管理员").
class CApplyCinemaAdminDlg : public QDialog {
    Q_OBJECT
public:
    CApplyCinemaAdminDlg(const QString& roomName, float hours, QWidget* parent = nullptr);
    // The introduction (1010), trimmed.
    QString Introduction() const;

    // "申请" (OK): closes only when the hours and the introduction pass.
    void OnOK();

private:
    float hours_;
    QRadioButton* disagree_;  // 1137
    QRadioButton* agree_;     // 1138
    QPlainTextEdit* introduction_;
    QPushButton* apply_;
};

// The approval notice (dialog 240 "确认"), modeless; the main window keeps it until it ends.
class CAgreeCinemaAdminDlg : public QDialog {
    Q_OBJECT
public:
    CAgreeCinemaAdminDlg(const QString& roomName, QWidget* parent = nullptr);
};
