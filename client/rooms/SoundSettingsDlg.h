#pragma once

#include <QDialog>
#include <QStringList>
#include <functional>

#include "client/platform/SoundSettings.h"

class QComboBox;
class QProgressBar;
class QPushButton;
class QSlider;

// The sound settings dialog (dialog 134 "声音设置"): the sound card (1009, the sound inputs the
// capture records from, by the same index: a sound input file where one is configured, then the
// inputs Qt Multimedia lists), its input (1011: a Qt device has one, itself), the volume slider
// (1070, 0..3000 for 0..-30 dB) and the level meter (1136, 0..100). It edits one set of the
// program's sound settings: the film's or the microphone's; every change goes to the settings at
// once, and the capture opens the microphone set's card when it starts.
class CSoundSettingsDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kCardList = 1009, kInputList = 1011, kVolume = 1070, kMeter = 1136,
                         kProperties = 1025;

    // `settings` outlives the dialog.
    CSoundSettingsDlg(SoundSettings& settings, SoundSettings::Which which,
                      QWidget* parent = nullptr);

    // The names of SoundInputSources(), in card order (empty without a sound server and file).
    static QStringList CaptureDevices();
    // The device of a card index; empty when out of range.
    QString SelectedDevice() const;

    // Message 32974: any thread; the meter shows the peak's position.
    void OnLevel(int peak);
    int MeterPosition() const;

    // Lists the inputs again, applies the set and shows the dialog; says so when the system has
    // no sound input.
    void ShowDialog();

signals:
    // The set's volume (hundredths of a dB) was applied or moved by the slider.
    void volumeChanged(int hundredthsDb);

private:
    void ApplySet();
    void OnCardChoice(int index);
    void OnInputChoice(int index);
    void OnVolume(int position);
    void Edit(const std::function<void(SoundInputSetting&)>& change);

    SoundSettings& settings_;
    const SoundSettings::Which which_;
    QComboBox* cards_ = nullptr;
    QComboBox* inputs_ = nullptr;
    QSlider* volume_ = nullptr;
    QProgressBar* meter_ = nullptr;
    QPushButton* properties_ = nullptr;
};
