#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

// Every test binary gets a QApplication on the offscreen platform, so widget tests need no display.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("TOLVANE_BUILD_DIR", TOLVANE_BUILD_DIR_DEFAULT, 0);
    setenv("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR_DEFAULT, 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
