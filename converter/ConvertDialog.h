#pragma once

#include <QDialog>
#include <QTimer>
#include <memory>

#include "converter/Conversion.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

// Dialog 102: source, target and profile; 开始 converts on a worker, a 1,000 ms timer shows the
// progress, 停止 ends the conversion keeping what was written.
class ConvertDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kCmdAbout = 16;
    static constexpr int kTimerMs = 1000;

    explicit ConvertDialog(QWidget* parent = nullptr);
    ~ConvertDialog() override;

    void reject() override;

private:
    void ListProfiles();
    void OnBrowseSource();
    void OnBrowseTarget();
    void OnStart();
    void OnStop();
    void OnTimer();
    void OnConversionEvent();
    void OnAbout();
    void ShowMessages(const ConvertMessages& messages);

    QLineEdit* source_;
    QLineEdit* target_;
    QComboBox* profiles_;
    QPushButton* start_;
    QProgressBar* progress_;
    QLabel* percent_;
    QTimer timer_;
    QString sourceName_;  // the file name of the last browse
    std::unique_ptr<Conversion> conversion_;
};

// Dialog 100: the program name and its version.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
};

// The text 1007 shows for `position` of `duration` seconds.
QString PercentText(double position, double duration);
