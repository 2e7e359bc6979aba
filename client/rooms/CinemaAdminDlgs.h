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

// The film of a full-screen room's application (dialog 222 "电影名称"): the film's path (1007,
// "浏览" 1008) and its name (1009).
class CInputMovieNameDlg : public QDialog {
    Q_OBJECT
public:
    explicit CInputMovieNameDlg(QWidget* parent = nullptr);
    // Both trimmed (the path as the user gave it, the name as shown).
    QString Path() const;
    QString Name() const;

    // 1008: the open-file dialog; the path and the name it proposes.
    void OnBnClickedButtonBrowse();
    // "确定": closes only when the path opens and the name fits.
    void OnOK();

private:
    QLineEdit* path_;
    QLineEdit* name_;
};

// The open-file dialog of the full-screen room's films; empty when cancelled.
QString ChooseRoomFilmFile(QWidget* parent);

// A new film while the room's film downloads (dialog 219 "切换新影片"): "是" with a choice
// (1128 stop the old download, 1129 keep it), or "否".
class CNewVideoConfirmDlg : public QDialog {
    Q_OBJECT
public:
    explicit CNewVideoConfirmDlg(QWidget* parent = nullptr);
    // 0: "不再下载并切换新片", 1: "继续下载并切换新片".
    int Choice() const;

private:
    QRadioButton* stopOld_;  // 1128
    QRadioButton* keepOld_;  // 1129
};
