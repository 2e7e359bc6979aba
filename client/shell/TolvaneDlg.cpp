#include "client/shell/TolvaneDlg.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/platform/Automation.h"
#include "client/platform/ExitFlag.h"
#include "client/platform/MessageBox.h"
#include "client/shell/ErrorLog.h"

CTolvaneDlg::CTolvaneDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("102"));
    setWindowTitle(QStringLiteral("Tolvane"));

    auto* layout = new QVBoxLayout(this);
    auto* bar = new QMenuBar(this);
    bar->setObjectName(QStringLiteral("138"));
    layout->setMenuBar(bar);
    QMenu* menu = bar->addMenu(QStringLiteral("系统(&S)"));
    QAction* about = menu->addAction(QStringLiteral("关于...(&A)"));
    Automation::SetCommandId(about, kCmdAbout);
    connect(about, &QAction::triggered, this, [this] { OnAbout(); });
    QAction* close = menu->addAction(QStringLiteral("关闭(&C)"));
    Automation::SetCommandId(close, kCmdClose);
    connect(close, &QAction::triggered, this, [this] {
        Guarded("CTolvaneDlg::OnClose", [&] { this->close(); });
    });

    status_ = new QLabel(QStringLiteral("正在启动 Tolvane..."), this);
    status_->setObjectName(QStringLiteral("1010"));
    layout->addWidget(status_);
    note_ = new QLineEdit(this);
    note_->setObjectName(QStringLiteral("1012"));
    layout->addWidget(note_);
    about_ = new QPushButton(QStringLiteral("关于"), this);
    about_->setObjectName(QStringLiteral("1011"));
    layout->addWidget(about_);
    connect(about_, &QPushButton::clicked, this, [this] { OnAbout(); });
    connect(note_, &QLineEdit::textEdited, this, [this](const QString& text) {
        status_->setText(text);
    });
    resize(220, 480);
}

void CTolvaneDlg::OnAbout() {
    Guarded("CTolvaneDlg::OnAbout", [&] {
        ShowMessageBox(this, QStringLiteral("Tolvane Version 4.5.0.1"), QMessageBox::Ok,
                       QMessageBox::Information, QStringLiteral("关于 Tolvane"));
    });
}

void CTolvaneDlg::done(int result) {
    // Every worker loop polls the exit flag; it is set before anything is torn down.
    RequestExit();
    QDialog::done(result);
}
