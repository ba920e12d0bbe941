#pragma once

// Database connection parameters: a database's kind and connection values, in INI and JSON form.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

namespace kolvane {

class TJsonObject;

// Kind of database. The ordinal is what settings files and JSON carry; a value
// read from outside 0..5 is kept as it is (8 bits) and has no driver.
enum TTipoSgdb : std::uint8_t { tpFB, tpIB, tpPG, tpMySQL, tpMSSQL, tpSQLite };

// Display names of the kinds in ordinal order ("Firebird" ... "SQLite").
QStringList TipoSgdbNames();

// How to reach one database: its kind and the values a connection needs, with
// an INI form (one settings-file section) and a JSON form (the "params" object
// of the protocol). Setters return the same object so that calls chain.
class iParamsDB {
public:
    virtual ~iParamsDB() = default;

    // Empties aList, then adds the six display names in ordinal order.
    virtual std::shared_ptr<iParamsDB> listTipoSgdb(QStringList& aList) = 0;
    // Fills every field from JSON text; the empty text changes nothing.
    virtual std::shared_ptr<iParamsDB> fromJson(const QString& aJson) = 0;
    // Fills every field from an object (not kept; left unchanged); nullptr fails with "JSON Object invalid!".
    virtual std::shared_ptr<iParamsDB> fromJson(const TJsonObject* aJson) = 0;
    // The JSON form, rebuilt on every call into a document owned by this object;
    // valid while the object lives and until the next toJson or fromJson (text).
    virtual TJsonObject* toJson() = 0;
    // Reads the section from the settings file, creating the file first when there is none.
    virtual std::shared_ptr<iParamsDB> ReadIni() = 0;
    // Writes the nine keys of the section, leaving the rest of the file as it was.
    virtual std::shared_ptr<iParamsDB> WriteIni() = 0;

    virtual TTipoSgdb TipoSgdb() const = 0;
    virtual std::shared_ptr<iParamsDB> TipoSgdb(TTipoSgdb aValue) = 0;
    // Driver id and protocol name of the kind; empty for a kind outside 0..5.
    virtual QString Driver() const = 0;
    virtual QString Protocol() const = 0;
    virtual QString Host() const = 0;
    virtual std::shared_ptr<iParamsDB> Host(const QString& aValue) = 0;
    virtual int Port() const = 0;
    // The port as decimal text ("0" for 0).
    virtual QString PortString() const = 0;
    virtual std::shared_ptr<iParamsDB> Port(int aValue) = 0;
    // Never fails: text that is not a whole number (the empty text included) gives 0.
    virtual std::shared_ptr<iParamsDB> Port(const QString& aValue) = 0;
    virtual QString Catalog() const = 0;
    virtual std::shared_ptr<iParamsDB> Catalog(const QString& aValue) = 0;
    virtual QString CharacterSet() const = 0;
    virtual std::shared_ptr<iParamsDB> CharacterSet(const QString& aValue) = 0;
    virtual QString Database() const = 0;
    virtual std::shared_ptr<iParamsDB> Database(const QString& aValue) = 0;
    virtual QString User() const = 0;
    virtual std::shared_ptr<iParamsDB> User(const QString& aValue) = 0;
    // Plain in memory and in the JSON form; protected in the settings file.
    virtual QString Password() const = 0;
    virtual std::shared_ptr<iParamsDB> Password(const QString& aValue) = 0;
    virtual QString LibPath() const = 0;
    virtual std::shared_ptr<iParamsDB> LibPath(const QString& aValue) = 0;
};

class TParamsDB final : public iParamsDB, public std::enable_shared_from_this<TParamsDB> {
    struct TPassKey {
        explicit TPassKey() = default;
    };

public:
    // A fresh object for settings-file section aSecao: kind tpFB, port 0, empty texts.
    static std::shared_ptr<iParamsDB> New(const QString& aSecao);
    // Only through New.
    TParamsDB(TPassKey, const QString& aSecao);
    ~TParamsDB() override;

    // Settings file name (without folder); blank means the program's own ".ini".
    std::shared_ptr<iParamsDB> setIniFile(const QString& aValue);

    std::shared_ptr<iParamsDB> listTipoSgdb(QStringList& aList) override;
    std::shared_ptr<iParamsDB> fromJson(const QString& aJson) override;
    std::shared_ptr<iParamsDB> fromJson(const TJsonObject* aJson) override;
    TJsonObject* toJson() override;
    std::shared_ptr<iParamsDB> ReadIni() override;
    std::shared_ptr<iParamsDB> WriteIni() override;
    TTipoSgdb TipoSgdb() const override { return FTipoSgdb; }
    std::shared_ptr<iParamsDB> TipoSgdb(TTipoSgdb aValue) override;
    QString Driver() const override;
    QString Protocol() const override;
    QString Host() const override { return FHost; }
    std::shared_ptr<iParamsDB> Host(const QString& aValue) override;
    int Port() const override { return FPort; }
    QString PortString() const override;
    std::shared_ptr<iParamsDB> Port(int aValue) override;
    std::shared_ptr<iParamsDB> Port(const QString& aValue) override;
    QString Catalog() const override { return FCatalog; }
    std::shared_ptr<iParamsDB> Catalog(const QString& aValue) override;
    QString CharacterSet() const override { return FCharacterSet; }
    std::shared_ptr<iParamsDB> CharacterSet(const QString& aValue) override;
    QString Database() const override { return FDatabase; }
    std::shared_ptr<iParamsDB> Database(const QString& aValue) override;
    QString User() const override { return FUser; }
    std::shared_ptr<iParamsDB> User(const QString& aValue) override;
    QString Password() const override { return FPassword; }
    std::shared_ptr<iParamsDB> Password(const QString& aValue) override;
    QString LibPath() const override { return FLibPath; }
    std::shared_ptr<iParamsDB> LibPath(const QString& aValue) override;

private:
    std::shared_ptr<iParamsDB> Self() { return shared_from_this(); }
    QString IniFilePath();
    void ReadFields(const TJsonObject& aJson);

    QString FIniFile;
    TTipoSgdb FTipoSgdb = tpFB;
    QString FHost;
    qint32 FPort = 0;
    QString FCatalog;
    QString FCharacterSet;
    QString FDatabase;
    QString FUser;
    QString FPassword;
    QString FLibPath;
    QString FSecao;
    std::unique_ptr<TJsonObject> FJson;
};

} // namespace kolvane
