/*
 * Redirects the client's program and key paths into a temporary folder and writes its server
 * settings there.
 */
#include "tests/support/client_folder.h"

#include "client/engine/u_ParamsSrv.h"
#include "common/core/app_paths.h"

#include <gtest/gtest.h>

namespace kolvane::testsupport {

TClientFolder::TClientFolder() {
    EXPECT_TRUE(FDir.isValid());
    TAppPaths::SetProgramFile(FDir.filePath(QStringLiteral("Kolvane_client")));
    TAppPaths::SetKeyDir(FDir.filePath(QStringLiteral("keys")));
}

// The paths are set through static functions, so two of these objects must not overlap: the end of
// one would also clear the paths of the other.
TClientFolder::~TClientFolder() {
    TAppPaths::SetProgramFile(QString());
    TAppPaths::SetKeyDir(QString());
}

void TClientFolder::WriteSrv(const QString& aHost, int aQtdRecord, const QString& aFieldCtrl,
                             const QString& aUser, const QString& aPassword) const {
    client::TParamsSrv::New(QStringLiteral("srv"))
        ->Host(aHost)
        ->User(aUser)
        ->Password(aPassword)
        ->QtdRecord(aQtdRecord)
        ->FieldCtrl(aFieldCtrl)
        ->WriteIni();
}

} // namespace kolvane::testsupport
