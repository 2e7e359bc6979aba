#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// The main window (dialog 102): the root object of the client, run modally by CTolvaneApp.
// Closing it ends the program.
class CTolvaneDlg : public QDialog {
    Q_OBJECT
public:
    // Menu 138 commands.
    static constexpr int kCmdClose = 32787;
    static constexpr int kCmdAbout = 32796;

    explicit CTolvaneDlg(QWidget* parent = nullptr);

    void done(int result) override;

    void OnAbout();

private:
    QLabel* status_ = nullptr;     // 1010
    QLineEdit* note_ = nullptr;    // 1012
    QPushButton* about_ = nullptr; // 1011
};
