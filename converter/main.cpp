/*
 * Tries the command line first and opens the dialog only when that gives no exit status. Script
 * commands thus run before any QApplication exists and need no display.
 */
#include <QApplication>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/ErrorLog.h"
#include "converter/ConvertDialog.h"
#include "converter/ScriptCommands.h"
#include "uikit/Automation.h"

extern "C" {
#include <libavutil/log.h>
}

int main(int argc, char** argv) {
    // The codec library's own warnings are noise beside our messages.
    av_log_set_level(AV_LOG_FATAL);
    std::vector<std::string> args(argv + 1, argv + argc);
    // The test is whether there is a status, not its value, so a 0 ends the program too.
    if (auto status = RunScriptCommand(args, std::cout, std::cerr)) return *status;

    std::string control;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--control" && i + 1 < args.size()) control = args[i + 1];
        // Qt chooses its platform plugin in the QApplication constructor, so this must be set
        // before it.
        if (args[i] == "--headless") setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Plovern"));
    if (!control.empty()) {
        std::string error;
        if (!Automation::Start(control, error)) {
            std::cerr << error << "\n";
            return 1;
        }
    }
    int status = 0;
    Guarded("main", [&] {
        // Local to the lambda, so the dialog is destroyed before Automation::Stop and before app.
        ConvertDialog dialog;
        Automation::SetMainWindow(&dialog);
        dialog.exec();
    });
    Automation::Stop();
    return status;
}
