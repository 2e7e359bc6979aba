/*
 * Exercises the option dialog against an OptionData object, checking both what its widgets show
 * and what ends up in the object. Widgets are found by object name, a numeric string such as
 * "1151". Speeds appear as negated slider positions, and edits stay in the widgets until button
 * "1" is clicked; reject() drops them. Saving to disk is a separate step that the test performs
 * itself.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include "client/platform/LocalFiles.h"
#include "client/shell/OptionDlg.h"

namespace {

// Null when the dialog has no slider of that name; the loop in the first test asserts this before
// the later direct uses.
QSlider* Slider(COptionDlg& dlg, const char* id) {
    return dlg.findChild<QSlider*>(QString::fromLatin1(id));
}
void Click(COptionDlg& dlg, const char* id) {
    QTest::mouseClick(dlg.findChild<QPushButton*>(QString::fromLatin1(id)), Qt::LeftButton);
}

TEST(OptionDlg, SlidersAreNegatedAndOptionsRoundTripThroughOptionDat) {
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    OptionData written;
    written.downloadSpeed = 2500;
    written.udpUploadSpeed = 7;
    written.tcpUploadSpeed = 30;
    written.downloadFolder = folder + "/films/";
    ASSERT_TRUE(written.Save(folder));

    OptionData options;
    ASSERT_TRUE(options.Load(folder));
    COptionDlg dlg(options);
    struct {
        const char* id;
        int min, max, pos;
    } sliders[] = {{"1151", -8000, -100, -2500}, {"1152", -30, -1, -7}, {"1153", -30, -1, -30}};
    for (auto& s : sliders) {
        QSlider* slider = Slider(dlg, s.id);
        ASSERT_NE(slider, nullptr) << s.id;
        EXPECT_EQ(slider->minimum(), s.min) << s.id;
        EXPECT_EQ(slider->maximum(), s.max) << s.id;
        EXPECT_EQ(slider->value(), s.pos) << s.id;
    }
    auto* folderText = dlg.findChild<QLineEdit*>(QStringLiteral("1050"));
    EXPECT_TRUE(folderText->isReadOnly());
    EXPECT_EQ(folderText->text().toStdString(), folder + "/films/");

    // Right is faster: the slider's maximum is the shortest pause.
    Slider(dlg, "1151")->setValue(Slider(dlg, "1151")->maximum());
    // A position of -12 has to come back as 12 after the reload below.
    Slider(dlg, "1152")->setValue(-12);
    // The picker is handed the folder shown now and returns a path without a final slash, so the
    // dialog has to add one.
    dlg.SetFolderPicker([&](QWidget*, const QString& start) {
        EXPECT_EQ(start.toStdString(), folder + "/films/");
        return dir.path() + QStringLiteral("/新片");  // no separator at the end
    });
    Click(dlg, "1163");
    EXPECT_EQ(folderText->text().toStdString(), folder + "/新片/");
    Click(dlg, "1");
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    // Saves the same object the dialog was built on, so the reload also proves that the click
    // wrote into it.
    ASSERT_TRUE(options.Save(folder));

    OptionData reread;
    ASSERT_TRUE(reread.Load(folder));
    EXPECT_EQ(reread.downloadSpeed, 100);
    EXPECT_EQ(reread.udpUploadSpeed, 12);
    EXPECT_EQ(reread.tcpUploadSpeed, 30);
    EXPECT_EQ(reread.downloadFolder, folder + "/新片/");
}

TEST(OptionDlg, DefaultsAndCancelledPickerAndClosingWithoutOk) {
    OptionData options;
    options.downloadSpeed = 8000;
    options.udpUploadSpeed = 1;
    options.tcpUploadSpeed = 1;
    options.downloadFolder = "/keep/";
    const OptionData before = options;
    {
        COptionDlg dlg(options);
        // An empty QString stands for a cancelled picker.
        dlg.SetFolderPicker([](QWidget*, const QString&) { return QString(); });
        Click(dlg, "1163");
        Click(dlg, "1150");
        // Button "1150" moves the sliders to 900, 5 and 10, negated, while `options` still holds
        // 8000, 1 and 1.
        EXPECT_EQ(Slider(dlg, "1151")->value(), -900);
        EXPECT_EQ(Slider(dlg, "1152")->value(), -5);
        EXPECT_EQ(Slider(dlg, "1153")->value(), -10);
        dlg.reject();  // closed without 确定
    }
    EXPECT_EQ(options, before);

    COptionDlg dlg(options);
    Click(dlg, "1150");
    Click(dlg, "1");
    EXPECT_EQ(options.downloadSpeed, 900);
    EXPECT_EQ(options.udpUploadSpeed, 5);
    EXPECT_EQ(options.tcpUploadSpeed, 10);
    EXPECT_EQ(options.downloadFolder, "/keep/");
}

TEST(OptionDlg, PickedFolderGetsOneSeparator) {
    EXPECT_EQ(DownloadFolderText(QStringLiteral("/a/b")), QStringLiteral("/a/b/"));
    EXPECT_EQ(DownloadFolderText(QStringLiteral("/a/b/")), QStringLiteral("/a/b/"));
    // An empty path stays empty; adding a slash would turn it into the root folder.
    EXPECT_EQ(DownloadFolderText(QString()), QString());
}

}  // namespace
