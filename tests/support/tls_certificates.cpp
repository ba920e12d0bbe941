/*
 * Builds a small certificate authority and three server chains by running the openssl command in a
 * temporary folder. The constructor does the work as one chain of && steps: input files first,
 * then the authority, the signing requests, the signed certificates and at last the joined chains.
 * Steps read files that earlier ones wrote, so the order matters, and the first failure ends the
 * chain with FValid false. Run marks the test failed itself, while the file helpers only return
 * false.
 */
#include "tests/support/tls_certificates.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

namespace kolvane::testsupport {

namespace {

bool WriteText(const QString& aPath, const QByteArray& aText) {
    QFile file(aPath);
    return file.open(QIODevice::WriteOnly) && file.write(aText) == aText.size();
}

// The parts are joined in the order given; callers put the server's certificate before the
// authority's, as TLS expects of a chain file. The target is written only after every part could
// be opened.
bool Concatenate(const QString& aTarget, const QStringList& aParts) {
    QByteArray text;
    for (const QString& part : aParts) {
        QFile file(part);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        text += file.readAll();
    }
    return WriteText(aTarget, text);
}

} // namespace

bool TTestCertificates::Run(const QStringList& aArguments) {
    QProcess openssl;
    // The argument lists use bare file names such as ca.key, which resolve against this folder.
    openssl.setWorkingDirectory(FDir.path());
    // openssl writes its errors to the error channel; merging puts them into the readAll text of
    // the failure message.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), aArguments);
    if (!openssl.waitForStarted(30000)) {
        ADD_FAILURE() << "cannot start openssl (Debian package openssl)";
        return false;
    }
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        ADD_FAILURE() << "openssl " << aArguments.join(u' ').toStdString() << " failed:\n"
                      << openssl.readAll().toStdString();
        return false;
    }
    return true;
}

TTestCertificates::TTestCertificates() {
    if (!FDir.isValid()) {
        ADD_FAILURE() << "cannot make a temporary folder";
        return;
    }
    const QString dir = FDir.path();
    // Clients match an IP address against the IP entries and a host name against the DNS entries,
    // so both are listed for tests that connect either way.
    const QByteArray serverExt = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                                 "basicConstraints=CA:FALSE\n";
    // Signed by the same authority and valid now, so the name is what fails a check against
    // localhost.
    const QByteArray otherExt = "subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n"
                                "basicConstraints=CA:FALSE\n";
    // "openssl ca" is the command that takes a start date, for the expired certificate.
    const QByteArray caConfig = "[ca]\ndefault_ca=test_ca\n[test_ca]\ndatabase=" + dir.toUtf8() +
                                "/index.txt\nnew_certs_dir=" + dir.toUtf8() + "\nserial=" + dir.toUtf8() +
                                "/serial\ndefault_md=sha256\npolicy=any\ncopy_extensions=none\n"
                                "[any]\ncommonName=supplied\n";
    // -nodes writes the private keys without a passphrase, so that nothing has to ask for one.
    const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // other.csr reuses server.key and expired.pem is made from server.csr, so one key file fits
    // all three chains. The authority lasts 3 days and the two current certificates 2, so they do
    // not outlive it. The serial file holds hexadecimal 10, that is 16, which keeps clear of the
    // serials 2 and 3 given by hand. The expired certificate runs from 1 January to 31 December
    // 2020. The host names checked by clients come from the .ext files at signing, not from the
    // requests.
    FValid =
        WriteText(File("server.ext"), serverExt) && WriteText(File("other.ext"), otherExt) &&
        WriteText(File("ca.cnf"), caConfig) && WriteText(File("index.txt"), {}) &&
        WriteText(File("serial"), "10\n") &&
        Run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
            QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                        QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("3"),
                        QStringLiteral("-subj"), QStringLiteral("/CN=Kolvane Test CA"),
                        QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                        QStringLiteral("-addext"),
                        QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}) &&
        Run(QStringList{QStringLiteral("req")} + ec +
            QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                        QStringLiteral("server.csr"), QStringLiteral("-subj"),
                        QStringLiteral("/CN=localhost")}) &&
        Run({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"),
             QStringLiteral("server.key"), QStringLiteral("-out"), QStringLiteral("other.csr"),
             QStringLiteral("-subj"), QStringLiteral("/CN=other.example")}) &&
        Run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
             QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
             QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-set_serial"),
             QStringLiteral("2"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
             QStringLiteral("server.ext"), QStringLiteral("-out"), QStringLiteral("server.pem")}) &&
        Run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
             QStringLiteral("other.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
             QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-set_serial"),
             QStringLiteral("3"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
             QStringLiteral("other.ext"), QStringLiteral("-out"), QStringLiteral("other.pem")}) &&
        Run({QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-config"),
             QStringLiteral("ca.cnf"), QStringLiteral("-cert"), QStringLiteral("ca.pem"),
             QStringLiteral("-keyfile"), QStringLiteral("ca.key"), QStringLiteral("-in"),
             QStringLiteral("server.csr"), QStringLiteral("-startdate"), QStringLiteral("20200101000000Z"),
             QStringLiteral("-enddate"), QStringLiteral("20201231000000Z"), QStringLiteral("-extfile"),
             QStringLiteral("server.ext"), QStringLiteral("-notext"), QStringLiteral("-out"),
             QStringLiteral("expired.pem")}) &&
        Concatenate(ChainFile(), {File("server.pem"), CaFile()}) &&
        Concatenate(ExpiredChainFile(), {File("expired.pem"), CaFile()}) &&
        Concatenate(OtherNameChainFile(), {File("other.pem"), CaFile()}) &&
        QFile::setPermissions(KeyFile(), QFile::ReadOwner | QFile::WriteOwner);
    // Run has already reported its own failures; this covers the file steps, which report nothing
    // themselves.
    if (!FValid && !::testing::Test::HasFailure())
        ADD_FAILURE() << "cannot write the certificate files in " << dir.toStdString();
}

} // namespace kolvane::testsupport
