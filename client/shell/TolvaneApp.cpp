#include "client/shell/TolvaneApp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <string>

#include "client/chat/ChatAssets.h"
#include "client/platform/Automation.h"
#include "client/platform/CommandLine.h"
#include "client/platform/MessageBox.h"
#include "client/platform/Profile.h"
#include "client/session/TcpClientSocket.h"
#include "client/shell/TolvaneDlg.h"
#include "client/shell/Versions.h"
#include "common/ErrorLog.h"

namespace {

// Failure texts of the start-up.
const char* const kSocketInitFailed = "SOCKET 初始化失败！";
const char* const kProfileFailed = "无法使用配置文件夹：";

bool g_canShowBoxes = true;

// A start-up failure: the message box, and the same text on stderr for scripts. Headless without
// the automation interface nobody could answer a box, so there it goes to stderr only.
void ShowFailure(const QString& text) {
    std::fprintf(stderr, "tolvane: %s\n", text.toLocal8Bit().constData());
    if (g_canShowBoxes) ShowMessageBox(nullptr, text, QMessageBox::Ok, QMessageBox::Warning);
}

// The sockets layer is usable when an IPv4 socket can be made.
bool SocketsUsable() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

int CTolvaneApp::Run(int argc, char** argv) {
    CommandLine cl;
    std::string error;
    if (!ParseCommandLine(argc, argv, cl, error)) {
        std::fprintf(stderr, "tolvane: %s\n%s\n", error.c_str(), CommandLineUsage().c_str());
        return 2;
    }
    if (cl.help) {
        std::printf("%s\n", CommandLineHelp().c_str());
        return 0;
    }
    if (cl.version) {
        std::printf("tolvane %s\n", kClientVersion);
        return 0;
    }
    if (!cl.bind.empty() && !IsIPv4Address(cl.bind)) {
        std::fprintf(stderr, "tolvane: --bind needs an IPv4 address, not '%s'\n", cl.bind.c_str());
        return 2;
    }

    // A peer closing its end must give an error result, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (cl.headless) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's own pickers everywhere, so they can be driven like every other window.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setOrganizationName(QStringLiteral("应用程序向导生成的本地应用程序"));

    // First, so that even the start-up's message boxes can be answered.
    if (!cl.control.empty() && !Automation::Start(cl.control, error)) {
        std::fprintf(stderr, "tolvane: %s\n", error.c_str());
        return 1;
    }
    g_canShowBoxes = !cl.headless || Automation::Running();

    int rc = 0;
    if (!SocketsUsable()) {
        ShowFailure(QString::fromUtf8(kSocketInitFailed));
        rc = 1;
    } else if (!AppConfig::Instance().Load(cl, error)) {
        ShowFailure(QString::fromUtf8(kProfileFailed) + QString::fromStdString(error));
        rc = 1;
    } else {
        ErrorLog::SetFolder(AppConfig::Instance().ProfileFolder());
        SeedProfileAssets(AppConfig::Instance().ProfileFolder());
        // TCP connections leave from the same address as the UDP sockets.
        TcpClientSocket::SetBindAddress(AppConfig::Instance().BindAddress());
        CTolvaneDlg dlg;
        Automation::SetMainWindow(&dlg);
        dlg.exec();
        Automation::SetMainWindow(nullptr);
    }
    Automation::Stop();
    return rc;
}
