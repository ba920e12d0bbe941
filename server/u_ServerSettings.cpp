#include "server/u_ServerSettings.h"

#include "common/core/protected_password.h"
#include "common/core/u_IniFile.h"
#include "server/u_Middlewares.h"

namespace kolvane::server {

namespace {
TServerSettings gCurrent;

void ReadNonEmpty(const TIniFile& aIni, const QString& aSection, const QString& aKey, QString& aTarget) {
    const QString value = aIni.ReadString(aSection, aKey);
    if (!value.isEmpty())
        aTarget = value;
}
} // namespace

QString TServerSettings::FileName() {
    QString iniFile; // blank: named after the program file
    return SettingsFilePath(iniFile);
}

TServerSettings TServerSettings::ReadFile(const QString& aFileName) {
    TServerSettings settings;
    const TIniFile ini(aFileName);
    ReadNonEmpty(ini, QStringLiteral("srv"), QStringLiteral("User"), settings.User);
    QString stored;
    ReadNonEmpty(ini, QStringLiteral("srv"), QStringLiteral("Pass"), stored);
    if (!stored.isEmpty())
        settings.Password = UnprotectPassword(stored);
    ReadNonEmpty(ini, QStringLiteral("srv"), QStringLiteral("CertFile"), settings.CertFile);
    ReadNonEmpty(ini, QStringLiteral("srv"), QStringLiteral("KeyFile"), settings.KeyFile);
    ReadNonEmpty(ini, QStringLiteral("db"), QStringLiteral("Lib"), settings.LibPath);
    settings.Destinations = TDestinationPolicy::Read(ini);
    return settings;
}

void TServerSettings::Load() {
    gCurrent = ReadFile(FileName());
}

const TServerSettings& TServerSettings::Current() {
    return gCurrent;
}

bool TServerSettings::CheckCredentials(const QString& aUser, const QString& aPassword) const {
    const bool userOk = ConstantTimeEquals(aUser, User);
    const bool passwordOk = ConstantTimeEquals(aPassword, Password);
    return userOk && passwordOk;
}

} // namespace kolvane::server
