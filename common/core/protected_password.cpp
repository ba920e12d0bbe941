#include "common/core/protected_password.h"

#include "common/core/Exception.h"
#include "common/core/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kolvane {

namespace {

// First byte of every stored value, so the layout can change later.
constexpr unsigned char kFormatVersion = 1;
constexpr qsizetype kHeaderSize = 1 + crypto_secretbox_NONCEBYTES;

// The key bytes are wiped when they leave scope.
class TKey {
public:
    TKey() = default;
    ~TKey() { sodium_memzero(FBytes.data(), FBytes.size()); }
    TKey(const TKey&) = delete;
    TKey& operator=(const TKey&) = delete;
    unsigned char* Data() { return FBytes.data(); }
    static constexpr size_t Size() { return crypto_secretbox_KEYBYTES; }

private:
    std::array<unsigned char, crypto_secretbox_KEYBYTES> FBytes{};
};

class TFd {
public:
    explicit TFd(int aFd) : FFd(aFd) {}
    ~TFd() {
        if (FFd >= 0)
            ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    // Closes now so that a failed close (lost write) can be reported.
    int Close() {
        const int rc = ::close(FFd);
        FFd = -1;
        return rc;
    }

private:
    int FFd;
};

// Removes a temporary file on scope exit unless it was handed over.
class TTempFile {
public:
    explicit TTempFile(QByteArray aPath) : FPath(std::move(aPath)) {}
    ~TTempFile() { ::unlink(FPath.constData()); }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;
    const char* Path() const { return FPath.constData(); }

private:
    QByteArray FPath;
};

void InitSodium() {
    static const int rc = sodium_init();
    if (rc < 0)
        throw Exception(QStringLiteral("Cannot initialise the cryptography library"));
}

QString KeyPath() {
    return TAppPaths::KeyDir() + QStringLiteral("/password.key");
}

Exception KeyError(const QString& aWhat, const QString& aPath, int aErrno) {
    return Exception(QStringLiteral("%1 \"%2\": %3").arg(aWhat, aPath, qt_error_string(aErrno)));
}

// Reads the key file into aKey. False when there is no key yet.
bool ReadKey(const QString& aPath, TKey& aKey) {
    const QByteArray path = QFile::encodeName(aPath);
    TFd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        throw KeyError(QStringLiteral("Cannot read the password key"), aPath, errno);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        throw KeyError(QStringLiteral("Cannot read the password key"), aPath, errno);
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(TKey::Size()))
        throw Exception(QStringLiteral("The password key \"%1\" is damaged").arg(aPath));
    size_t got = 0;
    while (got < TKey::Size()) {
        const ssize_t n = ::read(fd.Get(), aKey.Data() + got, TKey::Size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw KeyError(QStringLiteral("Cannot read the password key"), aPath, errno);
        if (n == 0)
            throw Exception(QStringLiteral("The password key \"%1\" is damaged").arg(aPath));
        got += static_cast<size_t>(n);
    }
    return true;
}

// Creates aDir and any missing parent with mode 0700 (whatever the umask).
void MakeKeyDir(const QString& aDir) {
    const QByteArray dir = QFile::encodeName(QDir::cleanPath(aDir));
    for (qsizetype i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/')
            continue;
        const QByteArray part = dir.left(i);
        if (::mkdir(part.constData(), 0700) == 0) {
            ::chmod(part.constData(), 0700);
            continue;
        }
        const int err = errno;
        struct stat st {};
        if (::stat(part.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        throw KeyError(QStringLiteral("Cannot create the key folder"), QFile::decodeName(part),
                       err == EEXIST ? ENOTDIR : err);
    }
}

void WriteAll(int aFd, const unsigned char* aData, size_t aSize, const QString& aPath) {
    size_t done = 0;
    while (done < aSize) {
        const ssize_t n = ::write(aFd, aData + done, aSize - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw KeyError(QStringLiteral("Cannot write the password key"), aPath, errno);
        done += static_cast<size_t>(n);
    }
}

// Puts the complete temporary file in place under aFinal unless a key is already
// there. True when ours was placed, false when another process was first.
bool PlaceKeyFile(const char* aTemp, const QByteArray& aFinal, const QString& aPath) {
    if (::link(aTemp, aFinal.constData()) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // Some file systems have no hard links; an exclusive rename does the same.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
        if (::renameat2(AT_FDCWD, aTemp, AT_FDCWD, aFinal.constData(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST)
            return false;
    }
    throw KeyError(QStringLiteral("Cannot create the password key"), aPath, errno);
}

// A new key is written in full to a private temporary file and then linked to
// its final name without replacing: processes that start together all end up
// with the one key that was placed first.
void CreateKey(const QString& aPath, TKey& aKey) {
    MakeKeyDir(QFileInfo(aPath).path());
    const QByteArray finalPath = QFile::encodeName(aPath);
    QByteArray temp = finalPath + ".XXXXXX";
    const int rawFd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (rawFd < 0)
        throw KeyError(QStringLiteral("Cannot create the password key"), aPath, errno);
    TFd fd(rawFd);
    TTempFile guard(temp);
    if (::fchmod(fd.Get(), 0600) != 0)
        throw KeyError(QStringLiteral("Cannot create the password key"), aPath, errno);

    crypto_secretbox_keygen(aKey.Data());
    WriteAll(fd.Get(), aKey.Data(), TKey::Size(), aPath);
    if (::fsync(fd.Get()) != 0 || fd.Close() != 0)
        throw KeyError(QStringLiteral("Cannot write the password key"), aPath, errno);

    if (PlaceKeyFile(guard.Path(), finalPath, aPath)) {
        const QByteArray dir = QFile::encodeName(QFileInfo(aPath).path());
        TFd dirFd(::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.Get() >= 0)
            ::fsync(dirFd.Get());
        return;
    }
    if (!ReadKey(aPath, aKey))
        throw Exception(QStringLiteral("The password key \"%1\" vanished while it was created").arg(aPath));
}

} // namespace

QString ProtectPassword(const QString& aPassword) {
    // An empty password stays empty: nothing to hide, and no key is needed for it.
    if (aPassword.isEmpty())
        return QString();
    InitSodium();
    TKey key;
    const QString path = KeyPath();
    if (!ReadKey(path, key))
        CreateKey(path, key);

    QByteArray plain = aPassword.toUtf8();
    QByteArray sealed(kHeaderSize + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    out[0] = kFormatVersion;
    randombytes_buf(out + 1, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + kHeaderSize, reinterpret_cast<const unsigned char*>(plain.constData()),
                          static_cast<unsigned long long>(plain.size()), out + 1, key.Data());
    sodium_memzero(plain.data(), static_cast<size_t>(plain.size()));
    return QString::fromLatin1(sealed.toBase64());
}

QString UnprotectPassword(const QString& aStored) {
    if (aStored.isEmpty())
        return aStored;
    for (const QChar c : aStored) {
        if (c.unicode() > 0x7f)
            return aStored;
    }
    try {
        InitSodium();
        const QByteArray text = aStored.toLatin1();
        QByteArray sealed(text.size(), '\0');
        size_t len = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(sealed.data()),
                              static_cast<size_t>(sealed.size()), text.constData(),
                              static_cast<size_t>(text.size()), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0)
            return aStored;
        const auto* in = reinterpret_cast<const unsigned char*>(sealed.constData());
        if (len < static_cast<size_t>(kHeaderSize) + crypto_secretbox_MACBYTES || in[0] != kFormatVersion)
            return aStored;

        TKey key;
        if (!ReadKey(KeyPath(), key))
            return aStored;
        const size_t cipherLen = len - static_cast<size_t>(kHeaderSize);
        QByteArray plain(static_cast<qsizetype>(cipherLen - crypto_secretbox_MACBYTES), '\0');
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + kHeaderSize,
                                       cipherLen, in + 1, key.Data()) != 0)
            return aStored;
        const QString result = QString::fromUtf8(plain);
        sodium_memzero(plain.data(), static_cast<size_t>(plain.size()));
        return result;
    } catch (const std::exception&) {
        // An unreadable or damaged key opens nothing; the value is then taken as typed.
        return aStored;
    }
}

} // namespace kolvane
