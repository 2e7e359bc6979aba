#pragma once

#include <QDialog>

#include "client/friends/FriendHost.h"
#include "client/friends/FriendLogic.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTimer;
class QTreeWidget;

// Page 1 (dialog 107 "查找条件"): the conditions.
class CAddFriendPage1 : public QWidget {
    Q_OBJECT
public:
    explicit CAddFriendPage1(QWidget* parent);
    SearchForm Form() const;
    bool OnlineMode() const;
    void OnProvinceChanged(int row);

    QRadioButton* online = nullptr;  // 1039 "看谁在线上"
    QRadioButton* exact = nullptr;   // 1040 "精确查找"
    QLineEdit* number = nullptr;     // 1041
    QLineEdit* nickname = nullptr;   // 1009
    QComboBox* sex = nullptr;        // 1034
    QComboBox* age = nullptr;        // 1044
    QComboBox* province = nullptr;   // 1045
    QComboBox* city = nullptr;       // 1046
};

// Page 2 (dialog 138 "用户列表"): the results, paged.
class CAddFriendPage2 : public QWidget {
    Q_OBJECT
public:
    explicit CAddFriendPage2(QWidget* parent);
    QTreeWidget* list = nullptr;  // 1047
    QPushButton* next = nullptr;  // 1038 "下页"
    QPushButton* prev = nullptr;  // 1005 "上页"
    SearchPage shown;
};

// The add-friend wizard ("添加好友"), run modally from the main window: conditions, results,
// and the note that the request went out. The request record lives as long as the wizard.
class CAddFriendSheet : public QDialog {
    Q_OBJECT
public:
    // The sheet's buttons, as the old property sheet numbered them.
    static constexpr int kBack = 12323, kNext = 12324, kFinish = 12325, kCancel = 2;
    static constexpr int kCmdShowInfo = 107;
    static constexpr int kPollMs = 500;

    CAddFriendSheet(const FriendLinks& links, QWidget* parent);

    int CurrentPage() const;  // 0, 1, 2
    const SearchRequest& Request() const { return request_; }

    void OnWizardNext();
    void OnWizardBack();
    // Page 2's paging and timer.
    void OnBnClickedButtonNext();
    void OnBnClickedButtonPrev();
    void OnTimer();
    void OnShowInfo();

private:
    void SetPage(int page);
    void SendSearch();
    int ChosenUserId() const;

    FriendLinks links_;
    SearchRequest request_;
    QStackedWidget* pages_ = nullptr;
    CAddFriendPage1* page1_ = nullptr;
    CAddFriendPage2* page2_ = nullptr;
    QWidget* page3_ = nullptr;
    QPushButton *back_ = nullptr, *next_ = nullptr, *finish_ = nullptr, *cancel_ = nullptr;
    QTimer* timer_ = nullptr;
};

// The reason of a request (dialog 140 "添加理由").
class CCauseDlg : public QDialog {
    Q_OBJECT
public:
    explicit CCauseDlg(QWidget* parent);
    QString Reason() const;

private:
    QLineEdit* reason_ = nullptr;  // 1050
};

// The request window of the user asked (dialog 141 "批准好友"): accept, reject, or close (reject).
// Answered once; it deletes itself when closed.
class CAgreeFriendDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kCmdSystemClose = 0xF060;

    CAgreeFriendDlg(const FriendLinks& links, int requester, const std::string& reasonGbk,
                    QWidget* owner);
    int Requester() const { return requester_; }

    void OnBnClickedOk();
    void OnBnClickedCancel();

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Answer(const char* yes);

    FriendLinks links_;
    int requester_;
    bool answered_ = false;
};
