/*
 * Reads the server's ini file into one process-wide settings value and copies part of it into the
 * HTTP server options. Load fills a complete value through ReadFile before it replaces the shared
 * one, and Current returns a reference to that shared value, so until Load has run callers see the
 * defaults. Absent or empty entries keep those defaults, while numbers with a fixed range raise an
 * exception when they fall outside it.
 */
#include "server/u_ServerSettings.h"

#include "common/core/Exception.h"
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
// A whole number from aMin to aMax; a missing or empty value keeps aTarget.
template <typename T>
void ReadNumber(const TIniFile& aIni, const QString& aSection, const QString& aKey, T aMin, T aMax,
                T& aTarget) {
    const QString value = aIni.ReadString(aSection, aKey).trimmed();
    if (value.isEmpty())
        return;
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    // The range is checked on the 64-bit number before the cast narrows it to T, and text too
    // large for qint64 clears ok. For ConnectTimeout, 3600 passes and 3601 throws.
    if (!ok || number < aMin || number > aMax)
        throw Exception(
            QStringLiteral("Invalid %1 \"%2\" in section [%3]: a whole number from %4 to %5 is expected")
                .arg(aKey, value, aSection)
                .arg(aMin)
                .arg(aMax));
    aTarget = static_cast<T>(number);
}

// Unlike ReadNumber, zero and negative values are ignored rather than refused, so aTarget keeps
// its value.
void ReadPositive(const TIniFile& aIni, const QString& aKey, int& aTarget) {
    const int value = aIni.ReadInteger(QStringLiteral("srv"), aKey);
    if (value > 0)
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
    // T is named here because the int bounds would conflict with the qint64 target in template
    // deduction.
    ReadNumber<qint64>(ini, QStringLiteral("srv"), QStringLiteral("MaxRows"), 0, 0x7FFFFFFF,
                       settings.MaxRows);
    ReadNumber<qint64>(ini, QStringLiteral("srv"), QStringLiteral("MaxCells"), 0, qint64(1) << 40,
                       settings.MaxCells);
    ReadNonEmpty(ini, QStringLiteral("db"), QStringLiteral("Lib"), settings.LibPath);
    ReadNumber(ini, QStringLiteral("db"), QStringLiteral("ConnectTimeout"), 0, 3600, settings.ConnectTimeout);
    ReadNumber(ini, QStringLiteral("db"), QStringLiteral("StatementTimeout"), 0, 3600,
               settings.StatementTimeout);
    int seconds = int(settings.HeaderTimeout.count());
    ReadPositive(ini, QStringLiteral("HeaderTimeout"), seconds);
    settings.HeaderTimeout = std::chrono::seconds(seconds);
    // Seeded again from BodyTimeout: otherwise a file that sets only HeaderTimeout to 20 would
    // give the body 20 seconds too.
    seconds = int(settings.BodyTimeout.count());
    ReadPositive(ini, QStringLiteral("BodyTimeout"), seconds);
    settings.BodyTimeout = std::chrono::seconds(seconds);
    ReadPositive(ini, QStringLiteral("MaxUnauthenticated"), settings.MaxUnauthenticated);
    settings.Destinations = TDestinationPolicy::Read(ini);
    return settings;
}

void TServerSettings::Load() {
    // If ReadFile throws, the assignment does not happen and the previous settings stay in force.
    gCurrent = ReadFile(FileName());
}

const TServerSettings& TServerSettings::Current() {
    return gCurrent;
}

bool TServerSettings::CheckCredentials(const QString& aUser, const QString& aPassword) const {
    // Both comparisons run before their results are combined; one && over the two calls would skip
    // the password check whenever the user differs, and the timing would show it.
    const bool userOk = ConstantTimeEquals(aUser, User);
    const bool passwordOk = ConstantTimeEquals(aPassword, Password);
    return userOk && passwordOk;
}

} // namespace kolvane::server

namespace kolvane::server {

void TServerSettings::ApplyTo(THttpServerOptions& aOptions) const {
    aOptions.CertificateChainFile = CertFile;
    aOptions.PrivateKeyFile = KeyFile;
    aOptions.HeaderTimeout = HeaderTimeout;
    aOptions.BodyTimeout = BodyTimeout;
    aOptions.MaxUnauthenticated = MaxUnauthenticated;
}

} // namespace kolvane::server
