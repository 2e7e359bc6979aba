// `cmake --install` of this build into a temporary prefix: every file where a Debian system
// expects it, menu entries that validate, icons of the sizes their folders name, and installed
// programs that run from the prefix (the client finds the cipher library there).
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <string>
#include <vector>

namespace {

// Result of one program run. The status stays -1 when the program does not start, runs out of time
// or crashes, so comparing it with 0 covers those cases too.
struct Outcome {
    int status = -1;
    QString out;
};

Outcome Execute(const QString& program, const QStringList& args) {
    QProcess p;
    // Error output joins normal output, so failure messages show both and a check for silence
    // covers both.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Outcome r;
    // On a failed start or a timeout the untouched result goes back: -1 and no text. Leaving the
    // function destroys the QProcess, which kills a program that is still running.
    if (!p.waitForStarted(30000) || !p.waitForFinished(240000)) return r;
    r.out = QString::fromUtf8(p.readAll());
    // An exit code has a meaning only after a normal exit, so a crash is mapped to -1.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

// The install runs once for the suite and its result stays in static members. The tests add no
// files of their own to the prefix, so each can also run alone.
class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prefix_ = new QTemporaryDir();
        // The build folder comes from the environment at run time. The build has to be finished by
        // then, because --install copies files and does not build them.
        Outcome r = Execute(QStringLiteral("cmake"),
                        {QStringLiteral("--install"), QString::fromUtf8(getenv("TOLVANE_BUILD_DIR")),
                         QStringLiteral("--prefix"), prefix_->path()});
        // Kept rather than asserted here, so that SetUp can fail each test with cmake's output as
        // the message.
        installed_ = r.status == 0;
        log_ = r.out.toStdString();
    }
    static void TearDownTestSuite() {
        // Deleting the object also removes the installed tree from disk, so no path from P() may
        // be used afterwards.
        delete prefix_;
        prefix_ = nullptr;
    }
    // A fatal failure in SetUp skips the test body, which would otherwise report every file as
    // absent.
    void SetUp() override { ASSERT_TRUE(installed_) << log_; }
    // Takes a path relative to the prefix, without a leading slash.
    static QString P(const QString& rel) { return prefix_->path() + QLatin1Char('/') + rel; }

    static QTemporaryDir* prefix_;
    static bool installed_;
    static std::string log_;
};

QTemporaryDir* InstallTest::prefix_ = nullptr;
bool InstallTest::installed_ = false;
std::string InstallTest::log_;

const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

std::vector<QString> Programs() {
    std::vector<QString> out{QStringLiteral("tolvane")};
    // The macro stands in an ordinary if, so it needs a value, 0 or 1, in builds without the
    // second program as well.
    if (TOLVANE_HAS_PLOVERN) out.push_back(QStringLiteral("plovern"));
    return out;
}

// The cipher library is expected twice: in lib/ next to its header for other users, and in
// lib/tolvane/ as the copy the client loads.
TEST_F(InstallTest, EveryFileLandsInTheDebianLayout) {
    // Under a prefix other than /usr the system files stay inside it.
    const char* files[] = {
        "bin/tolvane",
        "bin/tolvane-server",
        "lib/libquillet.so",
        "lib/libquillet.so.1",
        "lib/tolvane/libquillet.so.1",
        "include/quillet/Quillet.h",
        "share/tolvane/assets/face/face1.htm",
        "share/tolvane/assets/face/img/40.gif",
        "share/tolvane/assets/ForbiddenWords.txt",
        "share/tolvane/assets/background/BLANK.HTM",
        "share/tolvane-server/demo-server.json",
        "share/man/man1/tolvane.1.gz",
        "share/man/man1/tolvane-server.1.gz",
        "share/doc/tolvane/copyright",
        "share/doc/tolvane-server/changelog.gz",
        "share/doc/libquillet/copyright",
        "etc/tolvane-server/config.json",
        "etc/default/tolvane-server",
        "lib/systemd/system/tolvane-server.service",
    };
    for (const char* f : files) EXPECT_TRUE(QFileInfo::exists(P(QString::fromUtf8(f)))) << f;
    for (const char* exe : {"bin/tolvane", "bin/tolvane-server"})
        EXPECT_TRUE(QFileInfo(P(QString::fromUtf8(exe))).isExecutable()) << exe;
    EXPECT_FALSE(QFileInfo::exists(P(QStringLiteral("share/tolvane/assets/.chat-assets"))));
    for (const QString& program : Programs()) {
        EXPECT_TRUE(QFileInfo::exists(P("share/applications/" + program + ".desktop"))) << program.toStdString();
        EXPECT_TRUE(QFileInfo::exists(P("share/icons/hicolor/scalable/apps/" + program + ".svg")));
        // The client's own binary was checked in the loop above, so only a further program is left
        // to look at.
        if (program != QLatin1String("tolvane")) {
            EXPECT_TRUE(QFileInfo(P("bin/" + program)).isExecutable());
        }
    }
    // The server's service reads the configuration and keeps its state where the package says.
    QFile unit(P(QStringLiteral("lib/systemd/system/tolvane-server.service")));
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(unit.readAll());
    // These are searched as substrings, so an entry such as the --config one may sit inside a
    // longer line of the unit.
    for (const char* line : {"User=tolvane-server", "StateDirectory=tolvane-server",
                             "--config /etc/tolvane-server/config.json", "Restart=on-failure",
                             "ExecReload=/bin/kill -HUP $MAINPID"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(line))) << line;
}

TEST_F(InstallTest, MenuEntriesValidateAndTheirIconsHaveEverySize) {
    for (const QString& program : Programs()) {
        Outcome r = Execute(QStringLiteral("desktop-file-validate"),
                        {P("share/applications/" + program + ".desktop")});
        EXPECT_EQ(r.status, 0) << program.toStdString() << ": " << r.out.toStdString();
        // The validator can print warnings and still exit with 0, so its output has to be empty as
        // well.
        EXPECT_TRUE(r.out.trimmed().isEmpty()) << r.out.toStdString();
        for (int size : kIconSizes) {
            // One arg() call replaces both %1 marks: 48 gives the folder 48x48.
            QString path = P(QStringLiteral("share/icons/hicolor/%1x%1/apps/").arg(size) + program +
                             ".png");
            QImage image(path);
            // A missing or unreadable file gives a null image of size 0x0, so this one comparison
            // covers presence, format and size.
            EXPECT_EQ(image.size(), QSize(size, size)) << path.toStdString();
        }
        QFile svg(P("share/icons/hicolor/scalable/apps/" + program + ".svg"));
        ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
        // The match is literal: xmlns must be the first attribute and stand in double quotes.
        EXPECT_TRUE(svg.readAll().contains("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    }
}

TEST_F(InstallTest, InstalledProgramsRunFromThePrefix) {
    struct Case {
        const char* program;
        const char* flag;
        QString expected;
    };
    const Case cases[] = {
        {"bin/tolvane-server", "--version", QStringLiteral("tolvane-server " TOLVANE_VERSION)},
        {"bin/tolvane-server", "--help", QStringLiteral("usage: tolvane-server")},
        // The client links the cipher library: it must come from the prefix's lib/tolvane/.
        {"bin/tolvane", "--version", QStringLiteral("tolvane " TOLVANE_VERSION)},
        {"bin/tolvane", "--help", QStringLiteral("--version")},
    };
    for (const Case& k : cases) {
        Outcome r = Execute(P(QString::fromUtf8(k.program)), {QString::fromUtf8(k.flag)});
        EXPECT_EQ(r.status, 0) << k.program << " " << k.flag << ": " << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(k.expected)) << k.program << " " << k.flag << ": "
                                                << r.out.toStdString();
    }
    // A copy of the library found elsewhere would let the runs above pass too, so the path the
    // loader chose is checked. It keeps the "bin/.." part because the search path is given
    // relative to the program's folder.
    Outcome ldd = Execute(QStringLiteral("ldd"), {P(QStringLiteral("bin/tolvane"))});
    // Stays empty when ldd names no such library, and the check below then fails with ldd's full
    // output.
    QString quillet;
    for (const QString& line : ldd.out.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("libquillet"))) quillet = line;
    EXPECT_TRUE(quillet.contains(prefix_->path() + QStringLiteral("/bin/../lib/tolvane/")))
        << ldd.out.toStdString();
}

}  // namespace
