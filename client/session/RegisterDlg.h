#pragma once

#include <QDialog>

class IServerRequests;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Registration window (dialog 137 "注册"). Fills the own profile from the form, waits for the
// reply to 1001 and shows the result; 确定 then closes it with OK. The assigned user id is the
// own profile's user id afterwards (0 when none was assigned).
class CRegisterDlg : public QDialog {
    Q_OBJECT
public:
    explicit CRegisterDlg(IServerRequests& server, QWidget* parent = nullptr);

    // 提交 (1005).
    void OnBnClickedSubmit();

private:
    void OnProvinceChanged(int province);

    IServerRequests& server_;
    QWidget* inputs_;  // 1009 and the controls that follow it
    QLineEdit* nickname_;
    QLineEdit* password_;
    QLineEdit* again_;
    QComboBox* sex_;
    QLineEdit* age_;
    QComboBox* province_;
    QComboBox* city_;
    QLineEdit* introduction_;
    QPushButton* submit_;
    QPushButton* cancel_;
    QLabel* result_;
    QPushButton* ok_;
};
