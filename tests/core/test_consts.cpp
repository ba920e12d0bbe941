#include "common/core/app_paths.h"
#include "common/core/u_Consts.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace kolvane;

// The text the status page, the window title and the listening line show: the compiler and Qt
// the program was built with, the binary stream's format, the system and the word size.
TEST(Consts, BuildDescriptionNamesCompilerQtFormatAndThisSystem) {
    const QString text = BuildDescription();
    const QRegularExpressionMatch match =
        QRegularExpression(
            QStringLiteral("^((GCC|Clang) \\d+\\.\\d+\\.\\d+ Qt (\\d+\\.\\d+)\\.\\d+ bin(\\d+)) "
                           "Linux Plataforma 64 Bits$"))
            .match(text);
    ASSERT_TRUE(match.hasMatch()) << text.toStdString();
    // The Qt it runs with is the release it was built with, whatever the patch level.
    EXPECT_TRUE(QString::fromLatin1(qVersion()).startsWith(match.captured(3) + u'.')) << qVersion();
    EXPECT_EQ(match.captured(4).toInt(), KOLVANE_BIN_FORMAT_VERSION);
    // The toolchain part alone is what a server tells its clients.
    EXPECT_EQ(IdeName(), match.captured(1));
}

TEST(AppPaths, ProgramFolderComesFromTheRunningProgramAndCanBeRedirected) {
    EXPECT_EQ(TAppPaths::ProgramFileName(), QStringLiteral("test_core"));
    EXPECT_TRUE(QFileInfo(TAppPaths::ProgramDir() + QStringLiteral("test_core")).exists());

    TAppPaths::SetProgramFile(QStringLiteral("/tmp/somewhere/Kolvane_client"));
    EXPECT_EQ(TAppPaths::ProgramDir(), QStringLiteral("/tmp/somewhere/"));
    EXPECT_EQ(TAppPaths::ProgramFileName(), QStringLiteral("Kolvane_client"));
    TAppPaths::SetProgramFile(QString());
    EXPECT_EQ(TAppPaths::ProgramFileName(), QStringLiteral("test_core"));
}
