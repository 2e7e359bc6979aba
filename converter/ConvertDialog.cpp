/*
 * Runs one conversion at a time behind a dialog and ties its life to the widgets. A click on 开始
 * builds a Conversion and, once it has started, keeps it in conversion_; the timer and the end
 * event first check that pointer for null. Progress is pulled by the timer, while the end is
 * pushed by the worker as a queued call. Whichever of the two sees the end first releases the
 * conversion, and the other then finds nothing to do. The handlers run on the GUI thread, so
 * conversion_ needs no lock.
 */
#include "converter/ConvertDialog.h"

#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/ErrorLog.h"
#include "converter/FileChoice.h"
#include "converter/Profiles.h"
#include "converter/Version.h"
#include "uikit/Automation.h"
#include "uikit/FileDialogs.h"

namespace {

// Decodes UTF-8 by the string's own length, so no terminating zero is looked for.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

QPushButton* Button(QWidget* parent, const char* id, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(id));
    // Push buttons in a QDialog are auto-default in Qt, so without this Enter in a line edit would
    // press one of them.
    b->setAutoDefault(false);
    return b;
}

QStringList QtNameFilters(const char* filter) {
    QStringList out;
    for (const std::string& f : NameFilters(filter)) out << Q(f);
    return out;
}

// Joins the filters with ";;", the separator Qt expects between name filters. Opening demands a
// file that exists, saving accepts a new name. Callers take an empty result as no choice made.
QString ChooseFile(QWidget* parent, QFileDialog::AcceptMode mode, const char* filter,
                   const QString& suggested) {
    bool save = mode == QFileDialog::AcceptSave;
    QFileDialog* dlg =
        MakeFileDialog(parent, QString(), QString(), QtNameFilters(filter).join(QStringLiteral(";;")),
                       mode, save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (save) {
        // Qt appends this only to a typed name without a suffix; the suggested name already ends
        // in .asf and keeps it.
        dlg->setDefaultSuffix(QStringLiteral("wmv"));
        if (!suggested.isEmpty()) dlg->selectFile(suggested);
    }
    return RunFileDialog(dlg);
}

}  // namespace

// 30 s of 120 s gives "25.0 %". An unknown duration (0) gives "0.0 %" instead of a division by
// zero, and a position past the end stays at 100.
QString PercentText(double position, double duration) {
    double percent = duration > 0 ? std::min(100.0, position * 100.0 / duration) : 0.0;
    return QString::asprintf("%0.1f%s", percent, " %");
}

// The widgets are children of the dialog, which deletes them; the member pointers do not own them.
// The object names are the dialog's control numbers.
ConvertDialog::ConvertDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("102"));
    setWindowTitle(QStringLiteral("转换影片格式"));
    setWindowIcon(style()->standardIcon(QStyle::SP_MediaPlay));

    source_ = new QLineEdit(this);
    source_->setObjectName(QStringLiteral("1000"));
    target_ = new QLineEdit(this);
    target_->setObjectName(QStringLiteral("1002"));
    profiles_ = new QComboBox(this);
    profiles_->setObjectName(QStringLiteral("1008"));
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("1004"));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    percent_ = new QLabel(QStringLiteral("0 %"), this);
    percent_->setObjectName(QStringLiteral("1007"));
    start_ = Button(this, "1005", QStringLiteral("开始"));
    QPushButton* stop = Button(this, "1009", QStringLiteral("停止"));
    QPushButton* cancel = Button(this, "2", QStringLiteral("取消"));
    QPushButton* browseSource = Button(this, "1001", QStringLiteral("浏览"));
    QPushButton* browseTarget = Button(this, "1003", QStringLiteral("浏览"));

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("影片文件："), this), 0, 0);
    grid->addWidget(source_, 0, 1);
    grid->addWidget(browseSource, 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("保存为："), this), 1, 0);
    grid->addWidget(target_, 1, 1);
    grid->addWidget(browseTarget, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("压缩质量："), this), 2, 0);
    grid->addWidget(profiles_, 2, 1, 1, 2);
    auto* bar = new QHBoxLayout;
    bar->addWidget(progress_, 1);
    bar->addWidget(percent_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(start_);
    buttons->addWidget(stop);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(bar);
    layout->addLayout(buttons);
    // The height comes from the finished layout, so this follows the addLayout calls.
    resize(480, sizeHint().height());

    // The window menu of the old dialog: here the dialog's own context menu.
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    auto* about = new QAction(QStringLiteral("关于 Plovern(&A)..."), this);
    Automation::SetCommandId(about, kCmdAbout);
    addAction(separator);
    addAction(about);
    // With this policy Qt builds the context menu from the widget's own actions in the order they
    // were added.
    setContextMenuPolicy(Qt::ActionsContextMenu);

    connect(about, &QAction::triggered, this,
            [this] { Guarded("ConvertDialog::OnAbout", [this] { OnAbout(); }); });
    connect(browseSource, &QPushButton::clicked, this,
            [this] { Guarded("ConvertDialog::OnBrowseSource", [this] { OnBrowseSource(); }); });
    connect(browseTarget, &QPushButton::clicked, this,
            [this] { Guarded("ConvertDialog::OnBrowseTarget", [this] { OnBrowseTarget(); }); });
    connect(start_, &QPushButton::clicked, this,
            [this] { Guarded("ConvertDialog::OnStart", [this] { OnStart(); }); });
    connect(stop, &QPushButton::clicked, this,
            [this] { Guarded("ConvertDialog::OnStop", [this] { OnStop(); }); });
    connect(cancel, &QPushButton::clicked, this, &ConvertDialog::reject);
    connect(&timer_, &QTimer::timeout, this,
            [this] { Guarded("ConvertDialog::OnTimer", [this] { OnTimer(); }); });
    // Connected before ListProfiles fills the box, so the preselected entry gets its tooltip too.
    // An index of -1, nothing selected, clears the tooltip.
    connect(profiles_, &QComboBox::currentIndexChanged, this, [this](int i) {
        const auto& list = ConvertProfiles();
        profiles_->setToolTip(i >= 0 && i < int(list.size()) ? Q(list[size_t(i)].description)
                                                             : QString());
    });

    ListProfiles();
}

// Releases the conversion while the dialog is still whole, because the done callback posts to this
// object.
ConvertDialog::~ConvertDialog() { conversion_.reset(); }

// Entries are added in list order, so the combo index can be handed to Conversion::Start as the
// profile index.
void ConvertDialog::ListProfiles() {
    for (const ConvertProfile& p : ConvertProfiles()) profiles_->addItem(Q(p.name));
    profiles_->setCurrentIndex(DefaultProfileIndex(profiles_->count()));
}

// A chosen source also replaces the target text: /films/a.avi puts /films/a.asf there. A cancelled
// dialog leaves both fields and sourceName_ as they were.
void ConvertDialog::OnBrowseSource() {
    QString path = ChooseFile(this, QFileDialog::AcceptOpen, kSourceFilter, QString());
    if (path.isEmpty()) return;
    sourceName_ = QFileInfo(path).fileName();
    source_->setText(path);
    target_->setText(Q(WithAsfExtension(path.toStdString())));
}

// The suggestion is a bare file name taken from the last browsed source; with a source only typed
// by hand there is none.
void ConvertDialog::OnBrowseTarget() {
    QString suggested =
        sourceName_.isEmpty() ? QString() : Q(WithAsfExtension(sourceName_.toStdString()));
    QString path = ChooseFile(this, QFileDialog::AcceptSave, kTargetFilter, suggested);
    if (!path.isEmpty()) target_->setText(path);
}

// Shows the texts one after another, each waiting for its box to close. exec runs a nested event
// loop, so timer ticks and queued events still reach the dialog meanwhile; callers put conversion_
// in order first.
void ConvertDialog::ShowMessages(const ConvertMessages& messages) {
    for (const std::string& text : messages) {
        QPointer<ConvertDialog> self(this);
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Plovern"), Q(text), QMessageBox::Ok,
                        this);
        box.exec();
        if (!self) return;
    }
}

// Both paths are checked before anything changes, so a missing one leaves the dialog as it was.
// Any former conversion is then released before the new one is built.
void ConvertDialog::OnStart() {
    QString source = source_->text().trimmed();
    QString target = target_->text().trimmed();
    if (source.isEmpty()) return ShowMessages({"请设置源文件！"});
    if (target.isEmpty()) return ShowMessages({"请设置目的文件！"});
    int index = profiles_->currentIndex();
    conversion_.reset();
    progress_->setValue(0);
    timer_.start(kTimerMs);
    start_->setEnabled(false);

    // Held locally until Start succeeds, so conversion_ stays null after a failed start and timer
    // ticks pass without effect.
    auto conversion = std::make_unique<Conversion>();
    Conversion::Callbacks callbacks;
    // From the worker: handled on this thread, where the conversion is owned.
    callbacks.done = [this] {
        // The queued call waits for the event loop, so even a very short run cannot have its end
        // handled before conversion_ is set below. Naming this as the context drops the call if
        // the dialog is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this] {
                Guarded("ConvertDialog::OnConversionEvent", [this] { OnConversionEvent(); });
            },
            Qt::QueuedConnection);
    };
    ConvertMessages messages;
    if (!conversion->Start(source.toStdString(), target.toStdString(), index,
                           std::move(callbacks), messages)) {
        // As a failed start always was: 开始 stays disabled until 停止 or 取消.
        return ShowMessages(messages);
    }
    conversion_ = std::move(conversion);
}

// Brings the dialog back to idle. It serves the button, the timer at the end of the source and a
// successful end event, and does no harm when nothing is running.
void ConvertDialog::OnStop() {
    conversion_.reset();
    timer_.stop();
    start_->setEnabled(true);
    progress_->setValue(0);
    percent_->setText(QStringLiteral("0 %"));
}

// For 45.9 s of 90.7 s the bar shows 45 in a range of 0 to 90 and the label "50.6 %".
void ConvertDialog::OnTimer() {
    if (!conversion_) return;
    double duration = conversion_->Duration();
    double position = conversion_->Position();
    // A range of 0 to 0 turns a Qt progress bar into a busy indicator, so an unknown duration or
    // one below a second still gets a maximum of 1.
    progress_->setRange(0, std::max(1, int(duration)));
    progress_->setValue(std::clamp(int(position), 0, std::max(1, int(duration))));
    percent_->setText(PercentText(position, duration));
    // OnStop destroys the conversion, so nothing may use conversion_ after this.
    if (duration > 0 && position >= duration) OnStop();
}

void ConvertDialog::OnConversionEvent() {
    // An event of an earlier conversion can arrive when a newer one is already running; that one
    // has not finished, so the event is dropped.
    if (!conversion_ || !conversion_->Finished()) return;  // a conversion already released
    ConvertMessages failure = conversion_->Failure();
    if (failure.empty()) return OnStop();
    // The failure texts were copied above, so the conversion can go before the boxes open and
    // ticks during them find no conversion.
    conversion_.reset();
    ShowMessages(failure);
}

void ConvertDialog::OnAbout() {
    AboutDialog about(this);
    about.exec();
}

// Cancel, Esc and closing the window all arrive here. The conversion is released before the base
// class hides the dialog and ends its exec.
void ConvertDialog::reject() {
    conversion_.reset();
    timer_.stop();
    QDialog::reject();
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("100"));
    setWindowTitle(QStringLiteral("关于 Plovern"));
    auto* name = new QLabel(QStringLiteral("Plovern"), this);
    auto* version = new QLabel(QString::fromLatin1(kPlovernVersion), this);
    version->setObjectName(QStringLiteral("version"));
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("1"));
    // Enter closes the box.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(name);
    layout->addWidget(version);
    layout->addWidget(ok, 0, Qt::AlignRight);
}
