#pragma once

#include <QDialog>
#include <QString>

class QLabel;

// The two version windows: text 1164 with both versions, link 1149 to the maker's download page.
// 升级 (1) opens the download address in the desktop's browser and ends with Accepted.
class VersionDlgBase : public QDialog {
    Q_OBJECT
public:
    void SetVersionText(const QString& newestClient);
    // The address 升级 opens (the server's download address, else the maker's page).
    void SetDownloadAddress(const QString& address) { address_ = address; }
    QString DownloadAddress() const { return address_; }

    void OnBnClickedUpgrade();

protected:
    VersionDlgBase(const char* id, const QString& title, bool offerSkip, const char* where,
                    QWidget* parent);

private:
    QLabel* text_;
    QString address_;
    const char* where_;  // the catch guard's name of 升级
};

// Dialog 220 "需要升级": the server speaks another version; the program ends after it.
class CLowServerVerDlg : public VersionDlgBase {
    Q_OBJECT
public:
    explicit CLowServerVerDlg(QWidget* parent = nullptr);
};

// Dialog 235 "软件升级": a newer client exists. 升级 (Accepted) ends the program, 不升级 (2,
// Rejected) goes on.
class CLowClientVerDlg : public VersionDlgBase {
    Q_OBJECT
public:
    explicit CLowClientVerDlg(QWidget* parent = nullptr);
};

// About box (dialog 100 "关于 Tolvane").
class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

// Link 1149: the maker's page, opened in the desktop's browser when clicked.
QLabel* MakeMakerLink(QWidget* parent, const QString& address);
