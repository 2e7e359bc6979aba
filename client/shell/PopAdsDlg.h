#pragma once

#include <QDialog>
#include <QString>

class QTextBrowser;

// Advertisement window (dialog 202 "广告"), modeless, owned by the main window. The page fills
// the client area. There is no web engine built in: a web address is opened in the desktop's
// browser and the pane shows a link to it; a local HTML file is shown in the pane itself;
// anything else shows nothing.
class CPopAdsDlg : public QDialog {
    Q_OBJECT
public:
    explicit CPopAdsDlg(QWidget* parent = nullptr);

    // Client area `width` x `height` (the old window's height less its caption); the top left
    // corner stays.
    void SizeFor(int width, int height);
    // Shows the address: a web address, or a local file (a path or a file: URL).
    void Navigate(const QString& address);
    QString Address() const { return address_; }

private:
    QTextBrowser* browser_;
    QString address_;
};
