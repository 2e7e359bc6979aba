/*
 * Checks how settings are found: Profile opens a folder with its Tolvane.ini and fills in
 * defaults, and AppConfig lays the command line over those values. Each test works in a temporary
 * folder, often with an ini file written beforehand, and looks at both the values in memory and
 * the stored keys. Stored text wins over a default, and a command line option wins over stored
 * text without changing it.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <fstream>

#include "client/platform/CommandLine.h"
#include "client/platform/Profile.h"

namespace {

// Reads the key through a QSettings of its own, so a check sees what was stored and not what the
// Profile holds. A missing key gives an empty text.
QString Ini(const Profile& p, const char* key) {
    return QSettings(QString::fromStdString(p.IniPath()), QSettings::IniFormat)
        .value(key)
        .toString();
}

}  // namespace

TEST(Profile, FirstRunCreatesTheFolderAndWritesTheDefaults) {
    QTemporaryDir tmp;
    // None of a, b and tolvane exists yet, so Open has to create the whole path.
    std::string folder = tmp.path().toStdString() + "/a/b/tolvane";
    Profile p;
    std::string error;
    ASSERT_TRUE(p.Open(folder, error)) << error;
    EXPECT_EQ(p.Folder(), folder);
    EXPECT_EQ(p.Path("UserList.dat"), folder + "/UserList.dat");
    EXPECT_EQ(p.Values().serverAddress, "127.0.0.1");
    EXPECT_EQ(p.Values().passwordKey, "PYRMOTAB");
    EXPECT_EQ(p.Values().externalPlayer, "xdg-open");
    EXPECT_FALSE(p.Values().makerPage.empty());
    EXPECT_EQ(Ini(p, "Server/Address"), "127.0.0.1");
    EXPECT_EQ(Ini(p, "Security/PasswordKey"), "PYRMOTAB");
    EXPECT_EQ(Ini(p, "Player/External"), "xdg-open");
    EXPECT_EQ(Ini(p, "Links/MakerPage").toStdString(), p.Values().makerPage);
}

TEST(Profile, KeepsStoredValuesAndAddsOnlyTheMissingKeys) {
    QTemporaryDir tmp;
    std::string folder = tmp.path().toStdString();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Open reads it.
    std::ofstream(folder + "/Tolvane.ini")
        << "[Server]\nAddress=192.0.2.7\n[Player]\nExternal=mpv\n";
    Profile p;
    std::string error;
    ASSERT_TRUE(p.Open(folder, error)) << error;
    EXPECT_EQ(p.Values().serverAddress, "192.0.2.7");
    EXPECT_EQ(p.Values().externalPlayer, "mpv");
    EXPECT_EQ(p.Values().passwordKey, "PYRMOTAB");
    EXPECT_EQ(Ini(p, "Server/Address"), "192.0.2.7");
    EXPECT_EQ(Ini(p, "Security/PasswordKey"), "PYRMOTAB");

    // Later settings: the default is written once, then the stored text wins.
    EXPECT_EQ(p.Setting("Camera/Device", "lavfi"), "lavfi");
    EXPECT_EQ(Ini(p, "Camera/Device"), "lavfi");
    // The second default is ignored because the first call already stored "lavfi".
    EXPECT_EQ(p.Setting("Camera/Device", "/dev/video0"), "lavfi");
}

TEST(Profile, RefusesAFolderThatCannotBeUsed) {
    QTemporaryDir tmp;
    std::string file = tmp.path().toStdString() + "/plain";
    std::ofstream(file) << "x";
    Profile p;
    std::string error;
    EXPECT_FALSE(p.Open(file, error));
    EXPECT_NE(error.find(file), std::string::npos) << error;
    // A path below a plain file cannot be created as a folder.
    EXPECT_FALSE(p.Open(file + "/below", error));
}

TEST(AppConfig, CommandLineOverridesTheSettings) {
    QTemporaryDir tmp;
    std::string folder = tmp.path().toStdString();
    std::ofstream(folder + "/Tolvane.ini") << "[Server]\nAddress=192.0.2.7\n";
    std::string error;

    AppConfig fromIni;
    CommandLine plain;
    plain.profile = folder;
    ASSERT_TRUE(fromIni.Load(plain, error)) << error;
    EXPECT_EQ(fromIni.ServerAddress(), "192.0.2.7");
    EXPECT_TRUE(IsIPv4Address(fromIni.BindAddress())) << fromIni.BindAddress();
    // Without a bind option the address comes from DefaultBindAddress.
    EXPECT_EQ(fromIni.BindAddress(), DefaultBindAddress());
    EXPECT_EQ(fromIni.ProfilePath("log.txt"), folder + "/log.txt");

    AppConfig overridden;
    CommandLine cl = plain;
    cl.server = "198.51.100.1";
    cl.bind = "127.0.0.9";
    cl.control = "/tmp/x.sock";
    cl.headless = true;
    ASSERT_TRUE(overridden.Load(cl, error)) << error;
    EXPECT_EQ(overridden.ServerAddress(), "198.51.100.1");
    EXPECT_EQ(overridden.BindAddress(), "127.0.0.9");
    EXPECT_EQ(overridden.ControlPath(), "/tmp/x.sock");
    EXPECT_TRUE(overridden.Headless());
    // The override is not written back into the settings.
    EXPECT_EQ(QSettings(QString::fromStdString(folder + "/Tolvane.ini"), QSettings::IniFormat)
                  .value("Server/Address")
                  .toString(),
              "192.0.2.7");

    AppConfig badBind;
    // The other options stay valid, so the bind address alone causes the refusal: a host name is
    // not accepted, even one as common as localhost.
    cl.bind = "localhost";
    EXPECT_FALSE(badBind.Load(cl, error));
    EXPECT_NE(error.find("IPv4"), std::string::npos) << error;
}

TEST(Profile, JoinPathUsesOneSlash) {
    struct Case {
        const char *folder, *name, *joined;
    };
    // A slash on either side is not doubled, and an empty part adds none: "/a" with "" stays "/a".
    // Slashes inside the name are kept.
    const Case cases[] = {{"/a", "b", "/a/b"},  {"/a/", "b", "/a/b"},
                          {"/a", "/b", "/a/b"}, {"/a", "1234/frd.dat", "/a/1234/frd.dat"},
                          {"", "b", "b"},       {"/a", "", "/a"}};
    for (const Case& k : cases) EXPECT_EQ(JoinPath(k.folder, k.name), k.joined);
}
