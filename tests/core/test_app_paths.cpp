// Where settings live: beside the program, or in the user's folder when an installed program's
// folder cannot be written.
#include "common/core/app_paths.h"
#include "common/core/ini_file.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kolvane;

namespace {

class SettingsDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FHome.isValid());
        TAppPaths::SetUserConfigDir(FHome.filePath(QStringLiteral("config/kolvane")));
    }
    void TearDown() override {
        TAppPaths::SetProgramFile(QString());
        TAppPaths::SetUserConfigDir(QString());
        TAppPaths::AllowUserSettings(false);
    }
    QTemporaryDir FHome;
    QTemporaryDir FProgram;
};

// A folder no one may write, root included (the tests may run as root).
const QString kUnwritable = QStringLiteral("/proc/self/Kolvane_client");

TEST_F(SettingsDir, BesideTheProgramUnlessAnUnwritableProgramFolderMayUseTheUsersFolder) {
    struct TCase {
        const char* Name;
        QString ProgramFile;
        bool Allow;
        bool User;
    };
    const TCase cases[] = {
        {"writable, allowed", FProgram.filePath(QStringLiteral("Kolvane_client")), true, false},
        {"writable, not allowed", FProgram.filePath(QStringLiteral("Kolvane_client")), false, false},
        {"unwritable, not allowed (the server)", kUnwritable, false, false},
        {"unwritable, allowed (installed client)", kUnwritable, true, true},
    };
    for (const TCase& c : cases) {
        TAppPaths::SetProgramFile(c.ProgramFile);
        TAppPaths::AllowUserSettings(c.Allow);
        EXPECT_EQ(TAppPaths::UserSettings(), c.User) << c.Name;
        const QString expected =
            c.User ? FHome.filePath(QStringLiteral("config/kolvane")) + u'/' : TAppPaths::ProgramDir();
        EXPECT_EQ(TAppPaths::SettingsDir(), expected) << c.Name;
        // Asked with the allowance given, the answer is the same whatever the process allows.
        TAppPaths::AllowUserSettings(!c.Allow);
        EXPECT_EQ(TAppPaths::SettingsDir(c.Allow), expected) << c.Name;
        EXPECT_EQ(TAppPaths::UserSettings(c.Allow), c.User) << c.Name;
        TAppPaths::AllowUserSettings(c.Allow);
        QString ini;
        EXPECT_EQ(SettingsFilePath(ini), expected + QStringLiteral("Kolvane_client.ini")) << c.Name;
    }
    // The user's folder was made for the settings, readable by the user only.
    const QFileInfo folder(FHome.filePath(QStringLiteral("config/kolvane")));
    ASSERT_TRUE(folder.isDir());
    EXPECT_EQ(folder.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions());
}

} // namespace
