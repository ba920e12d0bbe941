#include "common/core/u_AppPaths.h"
#include "common/core/u_Consts.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace kolvane;

TEST(Consts, IdeNameNamesCompilerQtAndStreamFormat) {
    const QString ide = IdeName();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^(GCC|Clang) \\d+\\.\\d+\\.\\d+ Qt \\d+\\.\\d+\\.\\d+ bin\\d+$"))
            .match(ide)
            .hasMatch())
        << ide.toStdString();
    EXPECT_TRUE(ide.contains(QStringLiteral(QT_VERSION_STR)));
    EXPECT_TRUE(ide.endsWith(QStringLiteral(" bin%1").arg(KOLVANE_BIN_FORMAT_VERSION)));
}

TEST(Consts, BuildDescriptionNamesThisOperatingSystem) {
    EXPECT_EQ(PlatformName(), QStringLiteral("Plataforma 64 Bits"));
    EXPECT_EQ(BuildDescription(), IdeName() + QStringLiteral(" Linux Plataforma 64 Bits"));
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
