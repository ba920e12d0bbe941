/*
 * Reads the settings file into a record, checks its values and hands them to the rest of the
 * server. A record starts with its built-in defaults, and each entry that is present and valid
 * replaces one of them, while a bad value throws and yields no record at all. Loading stores the
 * finished record in one process-wide object that later callers read by reference. Unknown keys
 * are merely collected as notes for the start to print.
 */
#include "server/server_settings.h"

#include "common/core/Exception.h"
#include "common/core/excerpt.h"
#include "common/core/ini_file.h"
#include "common/core/protected_password.h"
#include "server/http/middlewares.h"

#include <QMap>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kolvane::server {

namespace {
// Holds the built-in defaults until Load() replaces it.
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
    // ok turns false for text such as 10s and for numbers beyond 64 bits.
    const qint64 number = value.toLongLong(&ok);
    // The range is tested on the 64-bit number before it is narrowed. Port 70000 is refused here;
    // cast to quint16 first, it would have become 4464 and passed.
    if (!ok || number < aMin || number > aMax)
        throw Exception(
            QStringLiteral("Invalid %1 \"%2\" in section [%3]: a whole number from %4 to %5 is expected")
                .arg(aKey, value, aSection)
                .arg(aMin)
                .arg(aMax));
    aTarget = static_cast<T>(number);
}

// The keys each section takes; others are reported, not read.
const QMap<QString, QStringList>& KnownKeys() {
    // A key that ReadFile() learns to read must be added here too, or the start reports it as
    // ignored although it takes effect. The map is static, so each call returns the same object
    // and the iterators in UnknownKeys() belong together.
    static const QMap<QString, QStringList> keys{
        {QStringLiteral("srv"),
         {QStringLiteral("User"), QStringLiteral("Pass"), QStringLiteral("Address"), QStringLiteral("Port"),
          QStringLiteral("CertFile"), QStringLiteral("KeyFile"), QStringLiteral("MaxRows"),
          QStringLiteral("MaxCells"), QStringLiteral("HeaderTimeout"), QStringLiteral("BodyTimeout"),
          QStringLiteral("StopTimeout"), QStringLiteral("MaxUnauthenticated"),
          QStringLiteral("MaxConnections"), QStringLiteral("LogFormat")}},
        {QStringLiteral("db"),
         {QStringLiteral("Lib"), QStringLiteral("ConnectTimeout"), QStringLiteral("StatementTimeout"),
          QStringLiteral("ConnectionsPerDestination")}},
        {QStringLiteral("allow"),
         {QStringLiteral("Kinds"), QStringLiteral("Hosts"), QStringLiteral("SQLite")}},
    };
    return keys;
}

// Looks just at the sections listed in KnownKeys(), so a misspelt key such as Prot in [srv] gives
// a note, but a misspelt section name gives none.
QStringList UnknownKeys(const TIniFile& aIni) {
    QStringList notes;
    for (auto it = KnownKeys().cbegin(); it != KnownKeys().cend(); ++it) {
        for (const QString& key : aIni.Keys(it.key())) {
            if (!it.value().contains(key, Qt::CaseInsensitive))
                notes << QStringLiteral("Settings file \"%1\": unknown key \"%2\" in section [%3] is ignored")
                             .arg(aIni.FileName(), key, it.key());
        }
    }
    return notes;
}
} // namespace

QString TServerSettings::FileName() {
    QString iniFile; // blank: named after the program file
    return SettingsFilePath(iniFile);
}

TServerSettings TServerSettings::ReadFile(const QString& aFileName) {
    TServerSettings settings;
    const TIniFile ini(aFileName, /*aWhole*/ true);
    settings.Notes = UnknownKeys(ini);
    ReadNonEmpty(ini, QStringLiteral("srv"), QStringLiteral("User"), settings.User);
    // The stored form stays in this local variable and the member receives the result of
    // UnprotectPassword(). With no Pass entry the call is skipped and the default password
    // remains.
    QString stored;
    ReadNonEmpty(ini, QStringLiteral("srv"), QStringLiteral("Pass"), stored);
    if (!stored.isEmpty())
        settings.Password = UnprotectPassword(stored);
    QString address;
    ReadNonEmpty(ini, QStringLiteral("srv"), QStringLiteral("Address"), address);
    if (!address.isEmpty()) {
        address = address.trimmed();
        const QByteArray text = address.toLatin1();
        // Sized for an IPv6 address, which also leaves room for the shorter IPv4 form. The bytes
        // are not used afterwards; the conversion serves as the check.
        unsigned char binary[sizeof(in6_addr)];
        // The two encodings agree just for pure ASCII, so any other character is refused before
        // parsing. inet_pton() returns 1 for a numeric address alone, so a host name such as
        // localhost is refused as well.
        if (address.toLatin1() != address.toUtf8() || (inet_pton(AF_INET, text.constData(), binary) != 1 &&
                                                       inet_pton(AF_INET6, text.constData(), binary) != 1))
            throw Exception(
                QStringLiteral("Invalid Address \"%1\" in section [srv]: an IPv4 or IPv6 address is "
                               "expected")
                    .arg(Excerpt(address)));
        settings.ListenAddress = address;
    }
    // The type is named because the limits are int literals and the target is quint16, so
    // deduction would conflict. Calls whose limits and target are all int leave it out.
    ReadNumber<quint16>(ini, QStringLiteral("srv"), QStringLiteral("Port"), 1, 65535, settings.ListenPort);
    ReadNonEmpty(ini, QStringLiteral("srv"), QStringLiteral("CertFile"), settings.CertFile);
    ReadNonEmpty(ini, QStringLiteral("srv"), QStringLiteral("KeyFile"), settings.KeyFile);
    ReadNumber<qint64>(ini, QStringLiteral("srv"), QStringLiteral("MaxRows"), 0, 0x7FFFFFFF,
                       settings.MaxRows);
    // The shift is done in 64 bits, since 1 << 40 does not fit an int. The upper limit is
    // 1,099,511,627,776.
    ReadNumber<qint64>(ini, QStringLiteral("srv"), QStringLiteral("MaxCells"), 0, qint64(1) << 40,
                       settings.MaxCells);
    ReadNonEmpty(ini, QStringLiteral("db"), QStringLiteral("Lib"), settings.LibPath);
    ReadNumber(ini, QStringLiteral("db"), QStringLiteral("ConnectTimeout"), 0, 3600, settings.ConnectTimeout);
    ReadNumber(ini, QStringLiteral("db"), QStringLiteral("StatementTimeout"), 0, 3600,
               settings.StatementTimeout);
    ReadNumber(ini, QStringLiteral("db"), QStringLiteral("ConnectionsPerDestination"), 1, 256,
               settings.ConnectionsPerDestination);
    // ReadNumber() works on plain numbers, so each duration passes through this variable. It is
    // loaded with the current value first, which a missing entry then writes back unchanged.
    qint64 seconds = settings.HeaderTimeout.count();
    ReadNumber<qint64>(ini, QStringLiteral("srv"), QStringLiteral("HeaderTimeout"), 1, 3600, seconds);
    settings.HeaderTimeout = std::chrono::seconds(seconds);
    // Must be reloaded before each read; otherwise a missing BodyTimeout would take over the
    // header timeout.
    seconds = settings.BodyTimeout.count();
    ReadNumber<qint64>(ini, QStringLiteral("srv"), QStringLiteral("BodyTimeout"), 1, 86400, seconds);
    settings.BodyTimeout = std::chrono::seconds(seconds);
    seconds = settings.StopTimeout.count();
    ReadNumber<qint64>(ini, QStringLiteral("srv"), QStringLiteral("StopTimeout"), 0, 3600, seconds);
    settings.StopTimeout = std::chrono::seconds(seconds);
    ReadNumber(ini, QStringLiteral("srv"), QStringLiteral("MaxUnauthenticated"), 1, 65536,
               settings.MaxUnauthenticated);
    // The lowest accepted value is 1, so 0 in the record can just mean not set, which ApplyTo()
    // and StartSummary() rely on.
    ReadNumber(ini, QStringLiteral("srv"), QStringLiteral("MaxConnections"), 1, 65536,
               settings.MaxConnections);
    const QString format = ini.ReadString(QStringLiteral("srv"), QStringLiteral("LogFormat")).trimmed();
    if (!format.isEmpty() && format.compare(QStringLiteral("plain"), Qt::CaseInsensitive) != 0 &&
        format.compare(QStringLiteral("json"), Qt::CaseInsensitive) != 0)
        throw Exception(QStringLiteral("Invalid LogFormat \"%1\" in section [srv]: plain or json is expected")
                            .arg(Excerpt(format)));
    // An empty value compares unequal to json and therefore selects plain lines.
    settings.JsonLog = format.compare(QStringLiteral("json"), Qt::CaseInsensitive) == 0;
    settings.Destinations = TDestinationPolicy::Read(ini);
    return settings;
}

void TServerSettings::Load() {
    // The assignment happens after ReadFile() has returned, so a file that throws leaves the
    // previous record untouched.
    gCurrent = ReadFile(FileName());
}

const TServerSettings& TServerSettings::Current() {
    return gCurrent;
}

bool TServerSettings::CheckCredentials(const QString& aUser, const QString& aPassword) const {
    // Both results are computed before they are combined. Calling the comparisons inside the &&
    // would skip the second one for a wrong user name, and the time taken would then depend on
    // which text differed.
    const bool userOk = ConstantTimeEquals(aUser, User);
    const bool passwordOk = ConstantTimeEquals(aPassword, Password);
    return userOk && passwordOk;
}

} // namespace kolvane::server

namespace kolvane::server {

// Covers just the values the host takes as options; the listen address, the port and the stop time
// are passed to Listen() and Finish() by the program itself.
void TServerSettings::ApplyTo(THttpServerOptions& aOptions) const {
    aOptions.CertificateChainFile = CertFile;
    aOptions.PrivateKeyFile = KeyFile;
    aOptions.HeaderTimeout = HeaderTimeout;
    aOptions.BodyTimeout = BodyTimeout;
    aOptions.MaxUnauthenticated = MaxUnauthenticated;
    // Zero leaves the host's own limit in place. StartSummary() makes the same choice for display,
    // so the two must change together.
    if (MaxConnections > 0)
        aOptions.MaxConnections = MaxConnections;
}

} // namespace kolvane::server
