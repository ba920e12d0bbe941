/*
 * Holds one set of database connection values in memory and moves it between three forms: fields,
 * JSON and one section of an INI file. Both fromJson overloads end in ReadFields, while toJson and
 * WriteIni go the other way from the same fields. The setters change memory only, so nothing
 * reaches the file until WriteIni runs, or ReadIni finds no file and calls it. The kind is held as
 * a small number, and a table turns it into display, driver and protocol names. Setters return the
 * object itself, which must therefore be owned by a shared_ptr.
 */
#include "common/u_ParamsDB/u_ParamsDB.h"

#include "common/core/Exception.h"
#include "common/core/ini_file.h"
#include "common/core/protected_password.h"
#include "common/json/json.h"

#include <QFileInfo>
#include <array>

namespace kolvane {

namespace {

struct TKindNames {
    const char* Display;
    const char* Driver;
    const char* Protocol;
};

// Indexed by the TTipoSgdb ordinal, so rows must stay in the enum's order: tpPG is 2 and picks the
// third row, giving "PG" and "postgresql". A new kind needs its enum value and its row at the same
// position, and the array size raised.
constexpr std::array<TKindNames, 6> kKinds = {{
    {"Firebird", "FB", "firebird"},
    {"Interbase", "IB", "interbase"},
    {"Postgres", "PG", "postgresql"},
    {"MySQL", "MySQL", "mysql"},
    {"MSSQL", "MSSQL", "mssql"},
    {"SQLite", "SQLite", "sqlite-3"},
}};

// The enum's underlying type is unsigned, so one upper bound is enough: 5 gives the last row, 6 to
// 255 give nullptr. Callers must test the result.
const TKindNames* KindNames(TTipoSgdb aKind) {
    return aKind < kKinds.size() ? &kKinds[aKind] : nullptr;
}

// An absent member reads as 0, which for the kind means tpFB.
qint64 MemberInteger(const TJsonObject& aJson, const QString& aName) {
    const TJsonValue* value = aJson.Member(aName);
    return value ? value->AsInteger() : 0;
}

QString MemberString(const TJsonObject& aJson, const QString& aName) {
    const TJsonValue* value = aJson.Member(aName);
    return value ? value->AsString() : QString();
}

} // namespace

QStringList TipoSgdbNames() {
    QStringList names;
    for (const TKindNames& kind : kKinds)
        names << QString::fromLatin1(kind.Display);
    return names;
}

// make_shared needs a public constructor; the private TPassKey type keeps outside code from using
// it, so objects start out under the shared ownership that Self() relies on.
std::shared_ptr<iParamsDB> TParamsDB::New(const QString& aSecao) {
    return std::make_shared<TParamsDB>(TPassKey(), aSecao);
}

TParamsDB::TParamsDB(TPassKey, const QString& aSecao) : FSecao(aSecao) {}

// Defined here, where TJsonObject is a complete type: the header only forward-declares it, and the
// unique_ptr must be able to delete it.
TParamsDB::~TParamsDB() = default;

// The path is worked out anew on each read or write, so call this before ReadIni or WriteIni.
std::shared_ptr<iParamsDB> TParamsDB::setIniFile(const QString& aValue) {
    FIniFile = aValue;
    return Self();
}

std::shared_ptr<iParamsDB> TParamsDB::listTipoSgdb(QStringList& aList) {
    aList = TipoSgdbNames();
    return Self();
}

std::shared_ptr<iParamsDB> TParamsDB::fromJson(const QString& aJson) {
    if (aJson.isEmpty())
        return Self();
    Rethrown([&] {
        if (!FJson)
            FJson = std::make_unique<TJsonObject>();
        // The document is shared with toJson, so a pointer that toJson returned earlier loses its
        // contents here. If Parse throws, ReadFields is not reached and the connection fields keep
        // their old values.
        FJson->Clear();
        FJson->Parse(aJson);
        ReadFields(*FJson);
    });
    return Self();
}

std::shared_ptr<iParamsDB> TParamsDB::fromJson(const TJsonObject* aJson) {
    Rethrown([&] {
        // Tested inside the lambda so that this failure leaves through Rethrown like the others.
        if (!aJson)
            throw Exception(QStringLiteral("JSON Object invalid!"));
        ReadFields(*aJson);
    });
    return Self();
}

// Replaces all nine fields rather than merging: a member missing from the JSON resets its field to
// 0 or empty text.
void TParamsDB::ReadFields(const TJsonObject& aJson) {
    // The cast keeps the low 8 bits: 7 stays 7 and has no driver, while 258 becomes 2, tpPG.
    FTipoSgdb =
        static_cast<TTipoSgdb>(static_cast<std::uint8_t>(MemberInteger(aJson, QStringLiteral("tipo_sgdb"))));
    FHost = MemberString(aJson, QStringLiteral("host"));
    FPort = static_cast<qint32>(MemberInteger(aJson, QStringLiteral("port")));
    FCatalog = MemberString(aJson, QStringLiteral("catalog"));
    FCharacterSet = MemberString(aJson, QStringLiteral("charset"));
    FDatabase = MemberString(aJson, QStringLiteral("database"));
    FUser = MemberString(aJson, QStringLiteral("user"));
    FPassword = MemberString(aJson, QStringLiteral("password"));
    FLibPath = MemberString(aJson, QStringLiteral("lib"));
}

TJsonObject* TParamsDB::toJson() {
    return Rethrown([&] {
        if (!FJson)
            FJson = std::make_unique<TJsonObject>();
        // Rebuilt from scratch so that a second call does not repeat every member.
        FJson->Clear();
        // Member names here must match those in ReadFields, or a value is lost on the way back.
        FJson->Put(QStringLiteral("tipo_sgdb"), static_cast<qint64>(FTipoSgdb));
        FJson->Put(QStringLiteral("host"), FHost);
        FJson->Put(QStringLiteral("port"), static_cast<qint64>(FPort));
        FJson->Put(QStringLiteral("catalog"), FCatalog);
        FJson->Put(QStringLiteral("charset"), FCharacterSet);
        FJson->Put(QStringLiteral("database"), FDatabase);
        FJson->Put(QStringLiteral("user"), FUser);
        FJson->Put(QStringLiteral("password"), FPassword);
        FJson->Put(QStringLiteral("lib"), FLibPath);
        return FJson.get();
    });
}

QString TParamsDB::IniFilePath() {
    return SettingsFilePath(FIniFile);
}

// When the file is missing, the current field values are written first and then read back, so
// values set beforehand become the new file's contents.
std::shared_ptr<iParamsDB> TParamsDB::ReadIni() {
    Rethrown([&] {
        const QString path = IniFilePath();
        // Only the file's existence counts: a file without this section reads as defaults.
        if (!QFileInfo::exists(path))
            WriteIni();
        // A file read only in part would pass for one without the settings it lost.
        const TIniFile ini(path, /*aWhole*/ true);
        FTipoSgdb = static_cast<TTipoSgdb>(
            static_cast<std::uint8_t>(ini.ReadInteger(FSecao, QStringLiteral("Sgdb"))));
        FHost = ini.ReadString(FSecao, QStringLiteral("Host"));
        FPort = ini.ReadInteger(FSecao, QStringLiteral("Port"));
        FCatalog = ini.ReadString(FSecao, QStringLiteral("Catalog"));
        FCharacterSet = ini.ReadString(FSecao, QStringLiteral("CharSet"));
        FDatabase = ini.ReadString(FSecao, QStringLiteral("Database"));
        FUser = ini.ReadString(FSecao, QStringLiteral("User"));
        // Undoes the ProtectPassword call in WriteIni; the two must change together, or stored
        // passwords no longer read back.
        FPassword = UnprotectPassword(ini.ReadString(FSecao, QStringLiteral("Password")));
        FLibPath = ini.ReadString(FSecao, QStringLiteral("Lib"));
    });
    return Self();
}

std::shared_ptr<iParamsDB> TParamsDB::WriteIni() {
    Rethrown([&] {
        TIniFile ini(IniFilePath());
        // Stored as the ordinal, for example 5 for tpSQLite, so reordering the enum would change
        // the meaning of existing files.
        ini.WriteInteger(FSecao, QStringLiteral("Sgdb"), FTipoSgdb);
        ini.WriteString(FSecao, QStringLiteral("Host"), FHost);
        ini.WriteInteger(FSecao, QStringLiteral("Port"), FPort);
        ini.WriteString(FSecao, QStringLiteral("Catalog"), FCatalog);
        ini.WriteString(FSecao, QStringLiteral("CharSet"), FCharacterSet);
        ini.WriteString(FSecao, QStringLiteral("Database"), FDatabase);
        ini.WriteString(FSecao, QStringLiteral("User"), FUser);
        ini.WriteString(FSecao, QStringLiteral("Password"), ProtectPassword(FPassword));
        ini.WriteString(FSecao, QStringLiteral("Lib"), FLibPath);
        ini.UpdateFile();
    });
    return Self();
}

std::shared_ptr<iParamsDB> TParamsDB::TipoSgdb(TTipoSgdb aValue) {
    FTipoSgdb = aValue;
    return Self();
}

QString TParamsDB::Driver() const {
    const TKindNames* kind = KindNames(FTipoSgdb);
    return kind ? QString::fromLatin1(kind->Driver) : QString();
}

QString TParamsDB::Protocol() const {
    const TKindNames* kind = KindNames(FTipoSgdb);
    return kind ? QString::fromLatin1(kind->Protocol) : QString();
}

std::shared_ptr<iParamsDB> TParamsDB::Host(const QString& aValue) {
    FHost = aValue;
    return Self();
}

QString TParamsDB::PortString() const {
    return QString::number(FPort);
}

std::shared_ptr<iParamsDB> TParamsDB::Port(int aValue) {
    FPort = aValue;
    return Self();
}

std::shared_ptr<iParamsDB> TParamsDB::Port(const QString& aValue) {
    // Trimmed first, so " 5432 " is parsed as "5432".
    FPort = ParseIniInteger(aValue.trimmed());
    return Self();
}

std::shared_ptr<iParamsDB> TParamsDB::Catalog(const QString& aValue) {
    FCatalog = aValue;
    return Self();
}

std::shared_ptr<iParamsDB> TParamsDB::CharacterSet(const QString& aValue) {
    FCharacterSet = aValue;
    return Self();
}

std::shared_ptr<iParamsDB> TParamsDB::Database(const QString& aValue) {
    FDatabase = aValue;
    return Self();
}

std::shared_ptr<iParamsDB> TParamsDB::User(const QString& aValue) {
    FUser = aValue;
    return Self();
}

std::shared_ptr<iParamsDB> TParamsDB::Password(const QString& aValue) {
    FPassword = aValue;
    return Self();
}

std::shared_ptr<iParamsDB> TParamsDB::LibPath(const QString& aValue) {
    FLibPath = aValue;
    return Self();
}

} // namespace kolvane
