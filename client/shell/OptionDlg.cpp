/*
 * Builds the options window in code and carries values between its controls and the caller's
 * OptionData. The constructor fills the controls, the default and folder buttons change only what
 * is shown, and OnOK alone writes back. The options are held by reference, so the caller's object
 * must outlive the dialog. Slider values are negated on the way in and again on the way out; code
 * that touches a slider directly has to do the same.
 */
#include "client/shell/OptionDlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

#include "client/platform/FileDialogs.h"
#include "common/ErrorLog.h"

namespace {

// Ranges of the options, in milliseconds.
constexpr int kDownloadMin = 100, kDownloadMax = 8000;
constexpr int kUploadMin = 1, kUploadMax = 30;

QSlider* MakeSlider(QWidget* parent, const char* id, int min, int max, int value) {
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(QString::fromLatin1(id));
    // The range has to be set before the value: a new slider runs from 0 to 99 and would pull a
    // negative value up to 0. For downloads the range is -8000 to -100, and a pause of 900 sits at
    // -900. A value outside the range is moved to the nearer end, and that is what OnOK then
    // stores.
    s->setRange(-max, -min);
    s->setValue(-value);
    return s;
}

}  // namespace

QString DownloadFolderText(const QString& picked) {
    // An empty path stays empty, since a lone separator would name the root folder. "/films"
    // becomes "/films/", and "/films/" is left as it is.
    if (picked.isEmpty() || picked.endsWith(QLatin1Char('/'))) return picked;
    return picked + QLatin1Char('/');
}

COptionDlg::COptionDlg(OptionData& options, QWidget* parent) : QDialog(parent), options_(options) {
    setObjectName(QStringLiteral("221"));
    setWindowTitle(QStringLiteral("参数设置"));
    // The picker used unless SetFolderPicker replaces it, which lets a caller supply a path
    // without a real dialog.
    picker_ = [](QWidget* p, const QString& start) {
        return GetFolderPath(p, QStringLiteral("文件存放路径"), start);
    };

    download_ = MakeSlider(this, "1151", kDownloadMin, kDownloadMax, options.downloadSpeed);
    udpUpload_ = MakeSlider(this, "1152", kUploadMin, kUploadMax, options.udpUploadSpeed);
    tcpUpload_ = MakeSlider(this, "1153", kUploadMin, kUploadMax, options.tcpUploadSpeed);
    folder_ = new QLineEdit(QString::fromStdString(options.downloadFolder), this);
    folder_->setObjectName(QStringLiteral("1050"));
    // Typing is blocked, so a new folder arrives only through the picker and DownloadFolderText,
    // which ends it with a separator.
    folder_->setReadOnly(true);
    auto* setFolder = new QPushButton(QStringLiteral("设置"), this);
    setFolder->setObjectName(QStringLiteral("1163"));
    auto* defaults = new QPushButton(QStringLiteral("默认值"), this);
    defaults->setObjectName(QStringLiteral("1150"));
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setDefault(true);

    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("下载速度："), this), 0, 0);
    grid->addWidget(download_, 0, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("UDP上传速度："), this), 1, 0);
    grid->addWidget(udpUpload_, 1, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("TCP上传速度："), this), 2, 0);
    grid->addWidget(tcpUpload_, 2, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("根据实际网速调节到最好状态"), this), 3, 0, 1, 2);
    grid->addWidget(defaults, 3, 2);
    grid->addWidget(new QLabel(QStringLiteral("文件存放路径："), this), 4, 0);
    grid->addWidget(folder_, 4, 1);
    grid->addWidget(setFolder, 4, 2);
    grid->addWidget(ok, 5, 2);

    connect(defaults, &QPushButton::clicked, this, [this] { OnBnClickedDefault(); });
    connect(setFolder, &QPushButton::clicked, this, [this] { OnBnClickedSetFolder(); });
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
}

void COptionDlg::OnBnClickedDefault() {
    Guarded("COptionDlg::OnBnClickedDefault", [&] {
        // A freshly made OptionData carries the default values, so they are not repeated here. The
        // folder is left alone, and nothing is stored until OnOK.
        const OptionData defaults;
        download_->setValue(-defaults.downloadSpeed);
        udpUpload_->setValue(-defaults.udpUploadSpeed);
        tcpUpload_->setValue(-defaults.tcpUploadSpeed);
    });
}

void COptionDlg::OnBnClickedSetFolder() {
    Guarded("COptionDlg::OnBnClickedSetFolder", [&] {
        // Starts from the folder on display, not the stored one, so a second pick continues from
        // the first. A cancelled pick returns an empty path and keeps the text.
        QString picked = picker_ ? picker_(this, folder_->text()) : QString();
        if (!picked.isEmpty()) folder_->setText(DownloadFolderText(picked));
    });
}

void COptionDlg::OnOK() {
    Guarded("COptionDlg::OnOK", [&] {
        // Undoes the mirroring of MakeSlider: a slider at -900 stores 900.
        options_.downloadSpeed = -download_->value();
        options_.udpUploadSpeed = -udpUpload_->value();
        options_.tcpUploadSpeed = -tcpUpload_->value();
        options_.downloadFolder = folder_->text().toStdString();
        // Comes last, so the options are complete by the time the dialog reports that it was
        // accepted.
        accept();
    });
}
