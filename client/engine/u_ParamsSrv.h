#pragma once

// The client's server connection settings: section "srv" of Kolvane_client.ini.

#include <QString>
#include <memory>

namespace kolvane::client {

class iParamsSrv;
using iParamsSrvPtr = std::shared_ptr<iParamsSrv>;

// What the client needs to reach the replication server and to pace a run, kept in
// one section of the client's settings file. Setters return the same object so calls chain.
class iParamsSrv {
public:
    virtual ~iParamsSrv() = default;

    virtual iParamsSrvPtr setIniFile(const QString& Value) = 0;
    virtual iParamsSrvPtr ReadIni() = 0;
    virtual iParamsSrvPtr WriteIni() = 0;
    virtual QString Host() = 0;
    virtual iParamsSrvPtr Host(const QString& Value) = 0;
    virtual QString User() = 0;
    virtual iParamsSrvPtr User(const QString& Value) = 0;
    virtual QString Password() = 0;
    virtual iParamsSrvPtr Password(const QString& Value) = 0;
    virtual int QtdRecord() = 0;
    virtual iParamsSrvPtr QtdRecord(int Value) = 0;
    virtual QString FieldCtrl() = 0;
    virtual iParamsSrvPtr FieldCtrl(const QString& Value) = 0;
    // PEM file of a private certificate authority trusted for https:// hosts, besides the
    // system's (key "CaFile"; empty: the system's only).
    virtual QString CaFile() = 0;
    virtual iParamsSrvPtr CaFile(const QString& Value) = 0;
};

class TParamsSrv : public iParamsSrv, public std::enable_shared_from_this<TParamsSrv> {
public:
    explicit TParamsSrv(const QString& aSecao);
    static iParamsSrvPtr New(const QString& aSecao);

    iParamsSrvPtr setIniFile(const QString& Value) override;
    // Loads the five values of the section; creates the file with the current values when it is missing.
    iParamsSrvPtr ReadIni() override;
    // Stores all five values in the section, leaving the rest of the file as it is; "CaFile"
    // only when it is set or already in the file, so files without it keep their five keys.
    iParamsSrvPtr WriteIni() override;
    QString Host() override { return FHost; }
    iParamsSrvPtr Host(const QString& Value) override;
    QString User() override { return FUser; }
    iParamsSrvPtr User(const QString& Value) override;
    QString Password() override { return FPassword; }
    iParamsSrvPtr Password(const QString& Value) override;
    int QtdRecord() override { return FQtdRecord; }
    iParamsSrvPtr QtdRecord(int Value) override;
    QString FieldCtrl() override { return FFieldCtrl; }
    iParamsSrvPtr FieldCtrl(const QString& Value) override;
    QString CaFile() override { return FCaFile; }
    iParamsSrvPtr CaFile(const QString& Value) override;

private:
    // Program folder followed by FIniFile (which defaults to the program name with ".ini").
    QString IniFilePath();

    QString FIniFile;
    QString FHost;
    QString FUser;
    QString FPassword;
    QString FSecao;
    int FQtdRecord = 0;
    QString FFieldCtrl;
    QString FCaFile;
};

} // namespace kolvane::client
