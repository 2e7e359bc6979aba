#pragma once

#include <QDialog>
#include <functional>

#include "client/platform/LocalFiles.h"

class QLineEdit;
class QSlider;

// Options window (dialog 221 "参数设置"). The sliders run over the negated ranges, so that
// right means faster (a shorter pause). 确定 writes the values back into `options`; closing
// the window otherwise leaves them alone.
class COptionDlg : public QDialog {
    Q_OBJECT
public:
    // Picks a folder: returns the chosen path, empty when cancelled.
    using FolderPicker = std::function<QString(QWidget* parent, const QString& start)>;

    explicit COptionDlg(OptionData& options, QWidget* parent = nullptr);

    void SetFolderPicker(FolderPicker picker) { picker_ = std::move(picker); }

    // 默认值 (1150): the sliders at 900, 5 and 10.
    void OnBnClickedDefault();
    // 设置 (1163): pick the download folder.
    void OnBnClickedSetFolder();
    // 确定 (1).
    void OnOK();

private:
    OptionData& options_;
    FolderPicker picker_;
    QSlider* download_;
    QSlider* udpUpload_;
    QSlider* tcpUpload_;
    QLineEdit* folder_;
};

// A picked folder as the download folder: with the separator at its end.
QString DownloadFolderText(const QString& picked);
