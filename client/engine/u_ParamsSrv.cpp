/*
 * Keeps one section of the settings file in memory as plain fields and moves it between the two
 * with ReadIni and WriteIni. The setters change the fields alone, so a new value reaches the file
 * when WriteIni runs, and ReadIni replaces values set before it. Setters and both transfers return
 * the same shared object, so calls can be chained.
 */
#include "client/engine/u_ParamsSrv.h"

#include "common/core/Exception.h"
#include "common/core/ini_file.h"
#include "common/core/protected_password.h"

#include <QFileInfo>

namespace kolvane::client {

namespace {
const QString kHost = QStringLiteral("Host");
const QString kUser = QStringLiteral("User");
const QString kPass = QStringLiteral("Pass");
const QString kQtdRec = QStringLiteral("QtdRec");
const QString kCtrl = QStringLiteral("Ctrl");
const QString kCaFile = QStringLiteral("CaFile");
} // namespace

TParamsSrv::TParamsSrv(const QString& aSecao) : FSecao(aSecao) {}

iParamsSrvPtr TParamsSrv::New(const QString& aSecao) {
    // The object has to be owned by a shared_ptr before a setter runs, because shared_from_this
    // throws std::bad_weak_ptr on one that is not.
    return std::make_shared<TParamsSrv>(aSecao);
}

iParamsSrvPtr TParamsSrv::setIniFile(const QString& Value) {
    FIniFile = Value;
    return shared_from_this();
}

QString TParamsSrv::IniFilePath() {
    return SettingsFilePath(FIniFile);
}

iParamsSrvPtr TParamsSrv::ReadIni() {
    Rethrown([&] {
        const QString path = IniFilePath();
        // With no file yet, the fields as they stand are stored first, so the read below has a
        // file to open.
        if (!QFileInfo::exists(path))
            WriteIni();
        // A file read only in part would pass for one without the settings it lost.
        const TIniFile ini(path, /*aWhole*/ true);
        FHost = ini.ReadString(FSecao, kHost);
        FUser = ini.ReadString(FSecao, kUser);
        // FPassword holds the plain text and the file the protected form; this call and
        // ProtectPassword in WriteIni must stay a pair.
        FPassword = UnprotectPassword(ini.ReadString(FSecao, kPass));
        FQtdRecord = ini.ReadInteger(FSecao, kQtdRec, true);
        FFieldCtrl = ini.ReadString(FSecao, kCtrl);
        FCaFile = ini.ReadString(FSecao, kCaFile);
    });
    return shared_from_this();
}

iParamsSrvPtr TParamsSrv::WriteIni() {
    Rethrown([&] {
        TIniFile ini(IniFilePath());
        ini.WriteString(FSecao, kHost, FHost);
        ini.WriteString(FSecao, kUser, FUser);
        ini.WriteString(FSecao, kPass, ProtectPassword(FPassword));
        ini.WriteInteger(FSecao, kQtdRec, FQtdRecord);
        ini.WriteString(FSecao, kCtrl, FFieldCtrl);
        // Clearing FCaFile must still overwrite an existing key, or the old path would return at
        // the next ReadIni.
        if (!FCaFile.isEmpty() || ini.ValueExists(FSecao, kCaFile))
            ini.WriteString(FSecao, kCaFile, FCaFile);
        ini.UpdateFile();
    });
    return shared_from_this();
}

iParamsSrvPtr TParamsSrv::Host(const QString& Value) {
    FHost = Value;
    return shared_from_this();
}

iParamsSrvPtr TParamsSrv::User(const QString& Value) {
    FUser = Value;
    return shared_from_this();
}

iParamsSrvPtr TParamsSrv::Password(const QString& Value) {
    FPassword = Value;
    return shared_from_this();
}

iParamsSrvPtr TParamsSrv::QtdRecord(int Value) {
    FQtdRecord = Value;
    return shared_from_this();
}

iParamsSrvPtr TParamsSrv::FieldCtrl(const QString& Value) {
    FFieldCtrl = Value;
    return shared_from_this();
}

iParamsSrvPtr TParamsSrv::CaFile(const QString& Value) {
    FCaFile = Value;
    return shared_from_this();
}

} // namespace kolvane::client
