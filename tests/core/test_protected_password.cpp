/*
 * Checks ProtectPassword and UnprotectPassword from outside: the layout of a sealed value, what
 * reading does with text it cannot open, and how the key file comes into being. The fixture points
 * the process-wide key folder of TAppPaths at a temporary directory, and a test switches folders
 * to switch keys. Sealing creates folder and key on first use, while reading returns its input
 * unchanged when it cannot open it. The last two tests race threads and then forked processes over
 * that first creation.
 */
#include "common/core/Exception.h"
#include "common/core/app_paths.h"
#include "common/core/protected_password.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <latch>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kolvane;

namespace {

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
// path that cannot be examined gives mode_t(-1), which equals none of the expected modes, so a
// missing file fails the comparison.
mode_t ModeOf(const QString& aPath) {
    struct stat st {};
    if (::stat(QFile::encodeName(aPath).constData(), &st) != 0)
        return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

// Every test gets its own key folder, nested so that its creation is part of the test.
class ProtectedPassword : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FTemp.isValid());
        UseKeyDir(KeyDirA());
    }
    // The key folder is process-wide, and FTemp is deleted with the fixture right after this.
    // Without the reset the next test in this process would start from a path that is gone.
    void TearDown() override { TAppPaths::SetKeyDir(QString()); }

    QString KeyDirA() const { return FTemp.path() + QStringLiteral("/a/config/kolvane"); }
    QString KeyDirB() const { return FTemp.path() + QStringLiteral("/b"); }
    static void UseKeyDir(const QString& aDir) { TAppPaths::SetKeyDir(aDir); }
    static QString KeyFile(const QString& aDir) { return aDir + QStringLiteral("/password.key"); }
    // Hidden and System make dot files, sockets and broken links show up too, so a temporary file
    // left behind by key creation cannot go unnoticed.
    static QStringList FilesIn(const QString& aDir) {
        return QDir(aDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QTemporaryDir FTemp;
};

TEST_F(ProtectedPassword, RoundTripsAnyTextAsStandardBase64OfVersionNonceAndCiphertext) {
    const QStringList passwords = {
        QStringLiteral("secret"),
        QStringLiteral("pässwörd ção ñ"),
        QStringLiteral("日本語のパスワード"),
        QStringLiteral("key \U0001F511 emoji"),
        QStringLiteral("  blanks around  "),
        QStringLiteral("a=b;c#d\"e'f\\g"),
        QString(5000, QLatin1Char('x')),
        QStringLiteral("x"),
    };
    const QRegularExpression base64(QStringLiteral("^[A-Za-z0-9+/]*={0,2}$"));
    for (const QString& password : passwords) {
        SCOPED_TRACE(password.left(40).toStdString());
        const QString stored = ProtectPassword(password);
        EXPECT_TRUE(base64.match(stored).hasMatch()) << stored.toStdString();
        EXPECT_EQ(stored.size() % 4, 0);
        const QByteArray raw = QByteArray::fromBase64(stored.toLatin1());
        ASSERT_FALSE(raw.isEmpty());
        EXPECT_EQ(raw.at(0), 1);
        // One version byte, a 24-byte nonce, a 16-byte MAC and a ciphertext as long as the UTF-8
        // text: "secret" gives 41 + 6 = 47 bytes, which become 64 Base64 characters. Counting
        // UTF-16 units would be wrong for the accented, Japanese and emoji samples.
        EXPECT_EQ(raw.size(), 1 + 24 + 16 + password.toUtf8().size());
        // A one-byte text turns up by chance in random bytes; longer ones must not appear.
        if (password.toUtf8().size() >= 6) {
            EXPECT_FALSE(raw.contains(password.toUtf8()));
        }
        EXPECT_EQ(UnprotectPassword(stored), password);
        // A fresh nonce every time: the same password never gives the same text.
        EXPECT_NE(ProtectPassword(password), stored);
    }
}

TEST_F(ProtectedPassword, EmptyTextStaysEmptyAndNeedsNoKey) {
    EXPECT_EQ(ProtectPassword(QString()), QString());
    EXPECT_EQ(UnprotectPassword(QString()), QString());
    EXPECT_FALSE(QFileInfo::exists(KeyDirA()));
}

TEST_F(ProtectedPassword, PlainOrForeignValuesComeBackUnchangedAndReadingNeverCreatesAKey) {
    // Shaped like a stored value (version 1, room for nonce and MAC) but sealed by nobody.
    const QString wellFormedStranger =
        QString::fromLatin1((QByteArray(1, '\x01') + QByteArray(60, '\x5a')).toBase64());
    // Seals a value in folder B and switches back at once. Folder A stays uncreated, which the
    // check after the loop relies on.
    const QString stored = [&] {
        UseKeyDir(KeyDirB());
        const QString s = ProtectPassword(QStringLiteral("from another key folder"));
        UseKeyDir(KeyDirA());
        return s;
    }();
    // The text has 23 bytes, so the sealed value has 64 and ends in two "=". Without padding
    // indexOf would give -1, left(-1) would return the whole text, and the padding case below
    // would test nothing new.
    ASSERT_TRUE(stored.endsWith(QLatin1Char('=')));
    const QStringList values = {
        QStringLiteral("senha123"),
        QStringLiteral("QUJD"), // valid base64, too short
        QStringLiteral("abc="), // bad base64
        QStringLiteral("not base64!"),
        QStringLiteral("sênha"),
        QStringLiteral(" ") + stored,                  // surrounded by blanks
        stored.left(stored.indexOf(QLatin1Char('='))), // padding removed
        stored.toLower(),
        wellFormedStranger,
        stored, // sealed under another key
    };
    for (const QString& value : values) {
        SCOPED_TRACE(value.toStdString());
        EXPECT_EQ(UnprotectPassword(value), value);
    }
    EXPECT_FALSE(QFileInfo::exists(KeyDirA())) << "a read created the key folder";

    // With a key of our own in place the foreign values still do not open.
    ASSERT_FALSE(ProtectPassword(QStringLiteral("x")).isEmpty());
    for (const QString& value : values)
        EXPECT_EQ(UnprotectPassword(value), value) << value.toStdString();

    // Back under the key that sealed it, the value opens again.
    UseKeyDir(KeyDirB());
    // Opens only if the key follows the folder set now, although folder A's key was used in
    // between.
    EXPECT_EQ(UnprotectPassword(stored), QStringLiteral("from another key folder"));
}

TEST_F(ProtectedPassword, AnyTamperedByteIsRejected) {
    const QString stored = ProtectPassword(QStringLiteral("tamper me"));
    const QByteArray raw = QByteArray::fromBase64(stored.toLatin1());
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // Works on a copy and flips the lowest bit of one byte. Index 0 is the version, 1 to 24 the
    // nonce, 25 to 40 the MAC and 41 onward the ciphertext, so 1 + 24 + 3 = 28 lands in the MAC.
    auto flipped = [&](qsizetype aIndex) {
        QByteArray b = raw;
        b[aIndex] = static_cast<char>(b[aIndex] ^ 0x01);
        return b;
    };
    const std::vector<Case> cases = {
        {"version byte", flipped(0)},
        {"nonce", flipped(5)},
        {"MAC", flipped(1 + 24 + 3)},
        {"ciphertext", flipped(raw.size() - 1)},
        {"last byte cut", raw.left(raw.size() - 1)},
        {"byte appended", raw + 'x'},
    };
    for (const Case& c : cases) {
        // Encoding the changed bytes again keeps the Base64 valid, so a refusal must come from the
        // content.
        const QString tampered = QString::fromLatin1(c.bytes.toBase64());
        EXPECT_EQ(UnprotectPassword(tampered), tampered) << c.what;
    }
    EXPECT_EQ(UnprotectPassword(stored), QStringLiteral("tamper me"));
}

TEST_F(ProtectedPassword, KeyIsPrivateToItsUserWhateverTheUmask) {
    // Mask 0000 removes nothing and would expose a mode requested too wide. Mask 0777 removes all
    // permission bits, so modes passed to mkdir or open alone would end as 0000; 0600 and 0700
    // then have to be set explicitly.
    for (const mode_t mask : {mode_t(0000), mode_t(0022), mode_t(0777)}) {
        SCOPED_TRACE(mask);
        const QString dir = FTemp.path() + QStringLiteral("/umask%1/deep/kolvane").arg(mask, 0, 8);
        UseKeyDir(dir);
        const mode_t old = ::umask(mask);
        QString stored;
        // EXPECT rather than ASSERT, so that an exception still lets control reach the line that
        // restores the process-wide umask.
        EXPECT_NO_THROW(stored = ProtectPassword(QStringLiteral("p")));
        ::umask(old);
        EXPECT_EQ(ModeOf(KeyFile(dir)), mode_t(0600));
        EXPECT_EQ(ModeOf(dir), mode_t(0700));
        EXPECT_EQ(ModeOf(FTemp.path() + QStringLiteral("/umask%1").arg(mask, 0, 8)), mode_t(0700));
        EXPECT_EQ(QFileInfo(KeyFile(dir)).size(), 32);
        EXPECT_EQ(FilesIn(dir), QStringList{QStringLiteral("password.key")});
        EXPECT_EQ(UnprotectPassword(stored), QStringLiteral("p"));
    }
}

TEST_F(ProtectedPassword, UnusableKeyOrFolderRaisesOnProtectButLeavesReadingPlain) {
    // A damaged key is never replaced: that would lose every value sealed under it.
    const QString dir = KeyDirB();
    ASSERT_TRUE(QDir().mkpath(dir));
    QFile damaged(KeyFile(dir));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("short");
    damaged.close();
    UseKeyDir(dir);
    const QString sealedShape = QString::fromLatin1((QByteArray(1, '\x01') + QByteArray(60, 'k')).toBase64());
    EXPECT_EQ(UnprotectPassword(sealedShape), sealedShape);
    try {
        ProtectPassword(QStringLiteral("x"));
        ADD_FAILURE() << "no error for a damaged key";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("The password key \"%1\" is damaged").arg(KeyFile(dir)));
    }
    // Still the 5 bytes of "short": the failed call did not write a new 32-byte key over it.
    EXPECT_EQ(QFileInfo(KeyFile(dir)).size(), 5);

    // The key folder cannot be made where a file stands.
    QFile blocker(FTemp.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    UseKeyDir(blocker.fileName() + QStringLiteral("/kolvane"));
    try {
        ProtectPassword(QStringLiteral("x"));
        ADD_FAILURE() << "no error for a key folder under a file";
    } catch (const Exception& e) {
        // The message names the file in the way, not the "kolvane" folder below it that was asked
        // for.
        EXPECT_EQ(
            e.Message(),
            QStringLiteral("Cannot create the key folder \"%1\": Not a directory").arg(blocker.fileName()));
    }
    EXPECT_EQ(UnprotectPassword(sealedShape), sealedShape);
}

TEST_F(ProtectedPassword, ThreadsStartingTogetherShareOneNewKey) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 10; ++round) {
        const QString dir = FTemp.path() + QStringLiteral("/threads%1").arg(round);
        UseKeyDir(dir);
        std::latch start(kThreads);
        // Sized up front and written by one thread per element, so no lock is needed; the joins
        // below make the results visible to this thread.
        std::vector<QString> stored(kThreads);
        std::vector<QString> errors(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    stored[i] = ProtectPassword(QStringLiteral("thread %1").arg(i));
                } catch (const Exception& e) {
                    errors[i] = e.Message();
                }
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(FilesIn(dir), QStringList{QStringLiteral("password.key")}) << "round " << round;
        EXPECT_EQ(ModeOf(KeyFile(dir)), mode_t(0600));
        // If two threads had kept different keys, the value sealed under the lost one would come
        // back as its Base64 text instead of "thread N".
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(errors[i], QString());
            EXPECT_EQ(UnprotectPassword(stored[i]), QStringLiteral("thread %1").arg(i)) << "round " << round;
        }
    }
}

TEST_F(ProtectedPassword, ProcessesStartingTogetherShareOneNewKey) {
    constexpr int kProcesses = 6;
    for (int round = 0; round < 5; ++round) {
        const QString dir = FTemp.path() + QStringLiteral("/procs%1").arg(round);
        const QString outDir = FTemp.path() + QStringLiteral("/out%1").arg(round);
        ASSERT_TRUE(QDir().mkpath(outDir));
        UseKeyDir(dir);
        int gate[2];
        // The children block reading this pipe until all its write ends are closed, which releases
        // them together.
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // The child first closes its own copy of the write end; as long as some process holds
            // one, read would not see the end of the file.
            if (pid == 0) {
                ::close(gate[1]);
                char c;
                (void)!::read(gate[0], &c, 1); // returns at EOF, when the parent opens the gate
                int rc = 0;
                try {
                    // Declared inside the try block so that the file is flushed and closed before
                    // _exit, which runs no destructors. Skipping them also keeps the child from
                    // deleting FTemp, which the parent still uses.
                    QFile out(outDir + QStringLiteral("/%1").arg(i));
                    rc =
                        out.open(QIODevice::WriteOnly) &&
                                out.write(ProtectPassword(QStringLiteral("process %1").arg(i)).toLatin1()) > 0
                            ? 0
                            : 1;
                } catch (...) {
                    rc = 2;
                }
                ::_exit(rc);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        // The parent has closed both pipe ends by now; waiting with its write end open would leave
        // children and parent waiting for each other.
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        }
        EXPECT_EQ(FilesIn(dir), QStringList{QStringLiteral("password.key")}) << "round " << round;
        EXPECT_EQ(ModeOf(KeyFile(dir)), mode_t(0600));
        for (int i = 0; i < kProcesses; ++i) {
            QFile in(outDir + QStringLiteral("/%1").arg(i));
            ASSERT_TRUE(in.open(QIODevice::ReadOnly));
            EXPECT_EQ(UnprotectPassword(QString::fromLatin1(in.readAll())),
                      QStringLiteral("process %1").arg(i))
                << "round " << round;
        }
    }
}

} // namespace
