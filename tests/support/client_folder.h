#pragma once

#include <QString>
#include <QTemporaryDir>

namespace kolvane::testsupport {

// Points the client's program folder (Kolvane_client.ini, json.cfg) and key folder at a fresh
// temporary folder for the lifetime of the object; restores the real folders afterwards.
class TClientFolder {
public:
    TClientFolder();
    ~TClientFolder();
    TClientFolder(const TClientFolder&) = delete;
    TClientFolder& operator=(const TClientFolder&) = delete;

    QString Path() const { return FDir.path(); }
    QString FilePath(const QString& aName) const { return FDir.filePath(aName); }

    // Section "srv": the server address, credentials, packet size and control field.
    void WriteSrv(const QString& aHost, int aQtdRecord, const QString& aFieldCtrl = QStringLiteral("ctrl"),
                  const QString& aUser = QStringLiteral("qorvu"),
                  const QString& aPassword = QStringLiteral("qorvu")) const;

private:
    QTemporaryDir FDir;
};

} // namespace kolvane::testsupport
