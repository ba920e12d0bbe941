#pragma once

#include <QString>
#include <QTemporaryDir>

namespace kolvane::testsupport {

// A private certificate authority and server certificates made with the openssl command when the
// object is built, in a temporary folder removed with it. Every server certificate belongs to the
// same private key (KeyFile, mode 0600). On failure the calling test is marked FAILED and Valid()
// is false.
class TTestCertificates {
public:
    TTestCertificates();
    bool Valid() const { return FValid; }

    // The authority's certificate (PEM), for the client's "CaFile".
    QString CaFile() const { return File("ca.pem"); }
    QString KeyFile() const { return File("server.key"); }
    // For DNS name "localhost" and IP 127.0.0.1, valid now: the certificate, then the authority's.
    QString ChainFile() const { return File("server-chain.pem"); }
    // The same names, valid only during 2020.
    QString ExpiredChainFile() const { return File("expired-chain.pem"); }
    // Valid now, for "other.example" only.
    QString OtherNameChainFile() const { return File("other-chain.pem"); }

    QString Folder() const { return FDir.path(); }

private:
    QString File(const char* aName) const { return FDir.filePath(QString::fromLatin1(aName)); }
    bool Run(const QStringList& aArguments);

    QTemporaryDir FDir;
    bool FValid = false;
};

} // namespace kolvane::testsupport
