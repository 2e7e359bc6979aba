#include "client/rooms/SoundSettingsDlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <algorithm>

#include "client/media/SoundIn.h"
#include "client/media/SoundOut.h"
#include "client/media/SoundPackets.h"
#include "client/platform/MessageBox.h"
#include "common/ErrorLog.h"

namespace {
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
}  // namespace

CSoundSettingsDlg::CSoundSettingsDlg(SoundSettings& settings, SoundSettings::Which which,
                                     QWidget* parent)
    : QDialog(parent), settings_(settings), which_(which) {
    setObjectName("134");
    setWindowTitle(Q("声音设置"));
    setModal(false);

    cards_ = new QComboBox(this);
    cards_->setObjectName(QString::number(kCardList));
    inputs_ = new QComboBox(this);
    inputs_->setObjectName(QString::number(kInputList));
    volume_ = new QSlider(Qt::Vertical, this);
    volume_->setObjectName(QString::number(kVolume));
    volume_->setRange(0, 3000);
    // Up is loud: the slider's top is 0 dB.
    volume_->setInvertedAppearance(true);
    meter_ = new QProgressBar(this);
    meter_->setObjectName(QString::number(kMeter));
    meter_->setRange(0, 100);
    meter_->setValue(0);
    meter_->setTextVisible(false);
    properties_ = new QPushButton(Q("属性"), this);
    properties_->setObjectName(QString::number(kProperties));
    // Qt's devices have no property pages of their own.
    properties_->setEnabled(false);

    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(Q("选择声卡"), this), 0, 0);
    grid->addWidget(cards_, 0, 1);
    grid->addWidget(new QLabel(Q("选择输入端"), this), 1, 0);
    grid->addWidget(inputs_, 1, 1);
    grid->addWidget(properties_, 2, 1);
    grid->addWidget(meter_, 3, 0, 1, 2);
    grid->addWidget(volume_, 0, 2, 4, 1);

    connect(cards_, &QComboBox::currentIndexChanged, this, [this](int i) {
        Guarded("CSoundSettingsDlg::OnCardChoice", [&] { OnCardChoice(i); });
    });
    connect(inputs_, &QComboBox::currentIndexChanged, this, [this](int i) {
        Guarded("CSoundSettingsDlg::OnInputChoice", [&] { OnInputChoice(i); });
    });
    connect(volume_, &QSlider::valueChanged, this,
            [this](int v) { Guarded("CSoundSettingsDlg::OnVolume", [&] { OnVolume(v); }); });
    ApplySet();
}

QStringList CSoundSettingsDlg::CaptureDevices() {
    // The card index is the capture's: both take the one list of SoundInputSources.
    QStringList out;
    for (const SoundInputSource& s : SoundInputSources()) out << QString::fromStdString(s.name);
    return out;
}

QString CSoundSettingsDlg::SelectedDevice() const { return cards_->currentText(); }

void CSoundSettingsDlg::ApplySet() {
    // From the settings as they are now: the other dialogs edit the same sets.
    const SoundInputSetting set = settings_.Get(which_);
    {
        QSignalBlocker block(cards_);
        cards_->clear();
        cards_->addItems(CaptureDevices());
    }
    volume_->setEnabled(cards_->count() > 0);
    if (set.card >= 0 && set.card < cards_->count()) {
        cards_->setCurrentIndex(set.card);
        OnCardChoice(set.card);
    } else if (cards_->count() > 0) {
        cards_->setCurrentIndex(0);
        OnCardChoice(0);
    }
    if (set.line >= 0 && set.line < inputs_->count()) {
        QSignalBlocker block(inputs_);
        inputs_->setCurrentIndex(set.line);
    }
    {
        QSignalBlocker block(volume_);
        volume_->setValue(std::clamp(-set.volume, 0, 3000));
    }
    emit volumeChanged(set.volume);
}

void CSoundSettingsDlg::OnCardChoice(int index) {
    if (index < 0) return;
    // A device of Qt Multimedia has one input: the device itself.
    {
        QSignalBlocker block(inputs_);
        inputs_->clear();
        inputs_->addItem(cards_->itemText(index).isEmpty() ? Q("<ERROR>")
                                                           : cards_->itemText(index));
        inputs_->setCurrentIndex(0);
    }
    Edit([index](SoundInputSetting& s) { s.card = index; });
}

void CSoundSettingsDlg::OnInputChoice(int index) {
    if (index < 0) return;
    Edit([index](SoundInputSetting& s) { s.line = index; });
}

void CSoundSettingsDlg::OnVolume(int position) {
    Edit([position](SoundInputSetting& s) { s.volume = -position; });
    emit volumeChanged(-position);
}

// One field on the current values, so that a change made in another dialog stays. A profile that
// cannot be written keeps the values for this run, as before.
void CSoundSettingsDlg::Edit(const std::function<void(SoundInputSetting&)>& change) {
    SoundInputSetting set = settings_.Get(which_);
    change(set);
    settings_.Change(which_, set);
}

void CSoundSettingsDlg::OnLevel(int peak) {
    QPointer<QProgressBar> meter(meter_);
    const int pos = LevelMeterPosition(peak);
    QMetaObject::invokeMethod(
        this,
        [meter, pos] {
            if (meter) meter->setValue(pos);
        },
        Qt::QueuedConnection);
}

int CSoundSettingsDlg::MeterPosition() const { return meter_->value(); }

void CSoundSettingsDlg::ShowDialog() {
    // Each opening lists the inputs there are now and shows the set as it is now.
    ApplySet();
    show();
    raise();
    if (cards_->count() == 0)
        // The old text named a remote-desktop cause; ours says what to check here.
        ShowMessageBox(
            this,
            Q("没有检测到录音设备。\r\n\n请确认声卡已经安装、声音服务已经运行并且能正常工作。"),
            QMessageBox::Ok, QMessageBox::Critical, Q("No audio capture hardware!"));
}
