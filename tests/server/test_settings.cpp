// Server settings from Kolvane_srv.ini beside the program, and the start-up helpers.

#include "common/core/Exception.h"
#include "common/core/app_paths.h"
#include "common/core/protected_password.h"
#include "common/dataset/dataset_stream.h"
#include "server/server_settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::server;

namespace {
// Opens without text mode, so bytes reach the disk unchanged, which the CRLF, byte-order-mark and
// NUL cases need. WriteOnly also empties an existing file, so a second call on the same path
// replaces the content. The file is flushed and closed when the local QFile goes out of scope,
// before the caller reads it. A failed ASSERT here leaves only this helper; the test is marked
// failed but runs on.
void WriteFile(const QString& aPath, const QByteArray& aText) {
    QFile file(aPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(aText);
}

// Restores the real program file and key folder after a test redirected them.
struct TPathsGuard {
    // Runs on every way out of a test, including the early return of a failed ASSERT. Tests
    // declare the guard before their QTemporaryDir, so the folder is removed first and the paths
    // are reset after it.
    ~TPathsGuard() {
        TAppPaths::SetProgramFile(QString());
        TAppPaths::SetKeyDir(QString());
    }
};
} // namespace

TEST(ServerSettings, FileIsNamedAfterTheProgramInItsFolder) {
    TPathsGuard guard;
    // No program file has been set yet, so this expects the running test binary to be called
    // test_server.
    EXPECT_EQ(TServerSettings::FileName(), TAppPaths::ProgramDir() + QStringLiteral("test_server.ini"));
    TAppPaths::SetProgramFile(QStringLiteral("/opt/kolvane/Kolvane_srv"));
    EXPECT_EQ(TServerSettings::FileName(), QStringLiteral("/opt/kolvane/Kolvane_srv.ini"));
    // Only the last suffix gives way to ini: srv.v2.bin becomes srv.v2.ini, not srv.ini.
    TAppPaths::SetProgramFile(QStringLiteral("/opt/kolvane/srv.v2.bin"));
    EXPECT_EQ(TServerSettings::FileName(), QStringLiteral("/opt/kolvane/srv.v2.ini"));
}

TEST(ServerSettings, ReadsKeysAndKeepsDefaultsForWhatIsMissingOrEmpty) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct TCase {
        const char* Name;
        // An empty byte array is a different case from nullopt: the file then exists with no
        // content, yet must give the same defaults.
        std::optional<QByteArray> Content; // nullopt: no file at all
        QString User, Password, LibPath;
    } cases[] = {
        {"no file", std::nullopt, "qorvu", "qorvu", ""},
        {"empty file", "", "qorvu", "qorvu", ""},
        {"all keys", "[srv]\nUser=operator\nPass=pa:ss word\n[db]\nLib=/opt/fb/libfbclient.so\n", "operator",
         "pa:ss word", "/opt/fb/libfbclient.so"},
        {"empty values", "[srv]\nUser=\nPass=\n[db]\nLib=\n", "qorvu", "qorvu", ""},
        {"only db", "[db]\nLib=/lib/x.so\n", "qorvu", "qorvu", "/lib/x.so"},
        {"only the user", "[srv]\nUser=op\n", "op", "qorvu", ""},
        {"keys elsewhere are ignored", "[other]\nUser=op\nPass=x\nLib=y\n", "qorvu", "qorvu", ""},
        {"names without regard to case", "[SRV]\nuser=op\nPASS=pw\n", "op", "pw", ""},
        {"case of values is kept", "[srv]\nUser=Operator\nPass=PassWord\n", "Operator", "PassWord", ""},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new name for each case keeps an earlier case's file from standing in for the "no file"
        // one.
        const QString path = dir.filePath(QStringLiteral("s%1.ini").arg(++n));
        if (c.Content)
            WriteFile(path, *c.Content);
        const TServerSettings s = TServerSettings::ReadFile(path);
        EXPECT_EQ(s.User, c.User);
        EXPECT_EQ(s.Password, c.Password);
        EXPECT_EQ(s.LibPath, c.LibPath);
        // Reading must leave the disk as it was. For nullopt nothing was written, so the file must
        // still be absent after ReadFile; in the other cases it must still be there.
        EXPECT_EQ(QFile::exists(path), c.Content.has_value()) << "settings file created";
    }
}

TEST(ServerSettings, ProtectedPasswordIsOpenedAndLoadFillsTheProcessWideRecord) {
    TPathsGuard guard;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Both paths must be redirected before ProtectPassword and Load run, so that protecting and
    // opening the password work with the same key folder and Load finds the ini file in the
    // temporary directory.
    TAppPaths::SetKeyDir(dir.filePath(QStringLiteral("keys")));
    TAppPaths::SetProgramFile(dir.filePath(QStringLiteral("Kolvane_srv")));
    const QString stored = ProtectPassword(QStringLiteral("s3cr:t"));
    // Were the stored form equal to the plain text, the later checks would pass without showing
    // that anything was opened, so the test stops here.
    ASSERT_NE(stored, QStringLiteral("s3cr:t"));
    WriteFile(dir.filePath(QStringLiteral("Kolvane_srv.ini")),
              "[srv]\nUser=op\nPass=" + stored.toUtf8() + "\n[db]\nLib=/x/libpq.so.5\n");

    TServerSettings::Load();
    const TServerSettings& s = TServerSettings::Current();
    EXPECT_EQ(s.User, QStringLiteral("op"));
    EXPECT_EQ(s.Password, QStringLiteral("s3cr:t"));
    EXPECT_EQ(s.LibPath, QStringLiteral("/x/libpq.so.5"));
    EXPECT_TRUE(s.CheckCredentials(QStringLiteral("op"), QStringLiteral("s3cr:t")));
    // Load keeps the opened password in the record, so the text that stands in the file is just
    // another wrong password.
    EXPECT_FALSE(s.CheckCredentials(QStringLiteral("op"), stored)) << "the stored form must not log in";

    // The second Load reads an empty file. The password must fall back to the built-in one, which
    // shows that a load replaces the record and does not merge into the values of the load before.
    // The guard resets paths only, so this state stays in the process-wide record after the test.
    WriteFile(dir.filePath(QStringLiteral("Kolvane_srv.ini")), "");
    TServerSettings::Load();
    EXPECT_EQ(TServerSettings::Current().Password, QStringLiteral("qorvu"));
}

TEST(ServerSettings, CredentialsMustMatchExactly) {
    TServerSettings s;
    s.User = QStringLiteral("op");
    s.Password = QStringLiteral("Pw:1é");
    struct TCase {
        // These strings are built from narrow literals, which QString reads as UTF-8, while the
        // record above uses UTF-16 literals. The accepted row matches only if the compiler treats
        // the source as UTF-8.
        QString User, Password;
        bool Accepted;
    } cases[] = {
        {"op", "Pw:1é", true}, {"OP", "Pw:1é", false},  {"op", "pw:1é", false},
        {"op", "Pw:1", false}, {"op", "Pw:1é ", false}, {"op", "", false},
        {"", "Pw:1é", false},  {"opx", "Pw:1é", false}, {"op", "Pw:1e", false},
    };
    // Each refused row differs from the accepted one in a single respect: letter case, a missing
    // or extra character, a trailing space, an empty field or an accent. Any trimming, case
    // folding or accent folding in the comparison would fail one of them.
    for (const TCase& c : cases)
        EXPECT_EQ(s.CheckCredentials(c.User, c.Password), c.Accepted)
            << c.User.toStdString() << " / " << c.Password.toStdString();
}

TEST(ServerSettings, TimeLimitsAreWholeSecondsWithDefaultsAndBadValuesAreRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct TCase {
        QByteArray Content;
        // Connect alone decides whether a row counts as refused, so a row with a bad
        // StatementTimeout must carry -1 there too. For StatementTimeout both 0 and 3600 are
        // accepted and 3601 is not. Blanks around a value are dropped, and an empty value means
        // the default.
        int Connect, Statement; // -1: refused
    } cases[] = {
        {"", 10, 20},
        {"[db]\nConnectTimeout=3\nStatementTimeout=0\n", 3, 0},
        {"[db]\nConnectTimeout= 7 \nStatementTimeout=\n", 7, 20},
        {"[DB]\nstatementtimeout=3600\n", 10, 3600},
        {"[db]\nConnectTimeout=-1\n", -1, -1},
        {"[db]\nStatementTimeout=3601\n", -1, -1},
        {"[db]\nConnectTimeout=abc\n", -1, -1},
        {"[db]\nStatementTimeout=1.5\n", -1, -1},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Content.toStdString());
        const QString path = dir.filePath(QStringLiteral("t%1.ini").arg(++n));
        WriteFile(path, c.Content);
        if (c.Connect < 0) {
            // A plain EXPECT_THROW could not look at the message, which has to name the setting.
            // "Timeout" is part of both key names, so one check serves all the refused rows.
            try {
                TServerSettings::ReadFile(path);
                ADD_FAILURE() << "accepted";
            } catch (const Exception& e) {
                EXPECT_TRUE(e.Message().contains(QStringLiteral("Timeout"))) << e.Message().toStdString();
            }
            continue;
        }
        const TServerSettings s = TServerSettings::ReadFile(path);
        EXPECT_EQ(s.ConnectTimeout, c.Connect);
        EXPECT_EQ(s.StatementTimeout, c.Statement);
    }
}

TEST(ServerSettings, TheListeningAddressAndPortAreTheBuiltInOnesUnlessSet) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct TCase {
        QByteArray Content;
        // The empty string can mark refusal because an accepted row never expects an empty
        // address: even "Address=" yields 0.0.0.0. Accepted ports run from 1 to 65535, and the
        // address must be a bare numeric one, so a host name or an appended port is refused. Text
        // after a semicolon counts as part of the value, not as a comment.
        QString Address; // empty: refused
        int Port;
    } cases[] = {
        {"", "0.0.0.0", 9095},
        {"[srv]\nPort=19095\n", "0.0.0.0", 19095},
        {"[srv]\nAddress= 127.0.0.1 \nPort=1\n", "127.0.0.1", 1},
        {"[srv]\nAddress=::1\nPort=65535\n", "::1", 65535},
        {"[srv]\nAddress=\nPort=\n", "0.0.0.0", 9095},
        {"[srv]\nPort=0\n", "", 0},
        {"[srv]\nPort=65536\n", "", 0},
        {"[srv]\nPort=http\n", "", 0},
        {"[srv]\nAddress=localhost\n", "", 0},
        {"[srv]\nAddress=127.0.0.1:9095\n", "", 0},
        {"[srv]\nAddress=0.0.0.0 ; all\n", "", 0},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Content.toStdString());
        const QString path = dir.filePath(QStringLiteral("a%1.ini").arg(++n));
        WriteFile(path, c.Content);
        if (c.Address.isEmpty()) {
            EXPECT_THROW(TServerSettings::ReadFile(path), Exception);
            continue;
        }
        const TServerSettings s = TServerSettings::ReadFile(path);
        EXPECT_EQ(s.ListenAddress, c.Address);
        EXPECT_EQ(s.ListenPort, c.Port);
    }
}

TEST(ServerSettings, ConnectionsPerDestinationIsAWholeNumberFromOneTo256) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct TCase {
        QByteArray Content;
        // The rows sit on both sides of each bound: 1 and 256 are taken, 0 and 257 refused.
        int Connections; // -1: refused
    } cases[] = {
        {"", 4},
        {"[db]\nConnectionsPerDestination=1\n", 1},
        {"[db]\nconnectionsperdestination= 256 \n", 256},
        {"[db]\nConnectionsPerDestination=\n", 4},
        {"[srv]\nConnectionsPerDestination=9\n", 4}, // another section's key: reported, not read
        {"[db]\nConnectionsPerDestination=0\n", -1},
        {"[db]\nConnectionsPerDestination=257\n", -1},
        {"[db]\nConnectionsPerDestination=two\n", -1},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Content.toStdString());
        const QString path = dir.filePath(QStringLiteral("c%1.ini").arg(++n));
        WriteFile(path, c.Content);
        if (c.Connections < 0) {
            try {
                TServerSettings::ReadFile(path);
                ADD_FAILURE() << "accepted";
            } catch (const Exception& e) {
                EXPECT_TRUE(e.Message().contains(QStringLiteral("ConnectionsPerDestination")))
                    << e.Message().toStdString();
            }
            continue;
        }
        EXPECT_EQ(TServerSettings::ReadFile(path).ConnectionsPerDestination, c.Connections);
    }
}

TEST(ServerSettings, PacketLimitsTakeATenThousandRowPacketOfAHundredColumnsByDefault) {
    const TServerSettings defaults;
    // The initialiser is positional, rows first and then cells.
    const TPacketLimits limits{defaults.MaxRows, defaults.MaxCells};
    // 10000 rows of 100 columns make 1,000,000 cells, so the default limits must allow at least
    // that many.
    EXPECT_NO_THROW(CheckPacketLimits(10000, 100, limits));
    // A single column keeps the cell count small, so that the row limit is what refuses the
    // packet.
    EXPECT_THROW(CheckPacketLimits(defaults.MaxRows + 1, 1, limits), EDatabaseError);
    // The division rounds down, so one more column always passes the cell limit at 10000 rows.
    // With a limit of 1,000,000 this would be 101 columns, or 1,010,000 cells. The row count was
    // accepted above, so the refusal comes from the cells.
    EXPECT_THROW(CheckPacketLimits(10000, defaults.MaxCells / 10000 + 1, limits), EDatabaseError);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("limits.ini"));
    // Zero is a valid value for MaxCells and must be kept as 0, not swapped for the default. A
    // negative row limit is refused below.
    WriteFile(path, "[srv]\nMaxRows=5\nMaxCells=0\n");
    const TServerSettings read = TServerSettings::ReadFile(path);
    EXPECT_EQ(read.MaxRows, 5);
    EXPECT_EQ(read.MaxCells, 0);
    WriteFile(path, "[srv]\nMaxRows=-5\n");
    EXPECT_THROW(TServerSettings::ReadFile(path), Exception);
}

TEST(ServerSettings, HostLimitsAreReadInSecondsAndReachTheHostOptions) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Expected defaults come from a fresh options object, so settings that name no limit must lead
    // to the same values the host has by itself.
    const THttpServerOptions defaults;
    struct TCase {
        const char* Name;
        QByteArray Content;
        // The file holds seconds and the options are compared as durations, so HeaderTimeout=5
        // must arrive as 5000 ms.
        std::chrono::milliseconds Header, Body;
        int Unauthenticated;
    } cases[] = {
        {"defaults", "", defaults.HeaderTimeout, defaults.BodyTimeout, defaults.MaxUnauthenticated},
        {"all set", "HeaderTimeout=5\nBodyTimeout=3600\nMaxUnauthenticated=8\n", std::chrono::seconds(5),
         std::chrono::seconds(3600), 8},
        {"empty keeps the default", "HeaderTimeout=\n", defaults.HeaderTimeout, defaults.BodyTimeout,
         defaults.MaxUnauthenticated},
        {"other section ignored", "[db]\nHeaderTimeout=5\n", defaults.HeaderTimeout, defaults.BodyTimeout,
         defaults.MaxUnauthenticated},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString path = dir.filePath(QStringLiteral("l%1.ini").arg(++n));
        // The rows' keys land in [srv] because they follow this header, unless the row opens a
        // section of its own, as the [db] row does.
        WriteFile(path, "[srv]\nCertFile=/c.pem\nKeyFile=/k.pem\n" + c.Content);
        THttpServerOptions options;
        // Set before ApplyTo to a value no row mentions. If ApplyTo wrote a default for a key the
        // file leaves out, the 7 would be lost.
        options.MaxConnections = 7;
        TServerSettings::ReadFile(path).ApplyTo(options);
        EXPECT_EQ(options.HeaderTimeout, c.Header);
        EXPECT_EQ(options.BodyTimeout, c.Body);
        EXPECT_EQ(options.MaxUnauthenticated, c.Unauthenticated);
        EXPECT_EQ(options.CertificateChainFile, QStringLiteral("/c.pem"));
        EXPECT_EQ(options.PrivateKeyFile, QStringLiteral("/k.pem"));
        EXPECT_EQ(options.MaxConnections, 7) << "options the file does not name are kept";
    }
    const QString path = dir.filePath(QStringLiteral("connections.ini"));
    WriteFile(path, "[srv]\nMaxConnections=12\n");
    THttpServerOptions options;
    TServerSettings::ReadFile(path).ApplyTo(options);
    EXPECT_EQ(options.MaxConnections, 12);
}

// A value that is not a number in its range stops the start, naming the key and the value; it
// never passes silently for the default.
TEST(ServerSettings, EveryNumberOutsideItsRangeStopsTheStart) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Each entry must be a section line followed by one key=value line, because the loop takes its
    // expectations from the second line. Only plain decimal digits count: 1e3 and 0x10 are refused
    // although other notations would read them as 1000 and 16. 99999999999 does not fit in 32 bits
    // and must be refused, not wrapped.
    const char* cases[] = {
        "[srv]\nHeaderTimeout=abc\n",  "[srv]\nHeaderTimeout=0\n",      "[srv]\nBodyTimeout=99999999999\n",
        "[srv]\nBodyTimeout=-4\n",     "[srv]\nMaxUnauthenticated=x\n", "[srv]\nMaxConnections=0\n",
        "[srv]\nMaxConnections=1e3\n", "[srv]\nMaxRows=abc\n",          "[db]\nConnectTimeout=0x10\n",
    };
    int n = 0;
    for (const char* content : cases) {
        SCOPED_TRACE(content);
        const QString path = dir.filePath(QStringLiteral("r%1.ini").arg(++n));
        WriteFile(path, content);
        // For "[srv]\nHeaderTimeout=abc\n" this gives "HeaderTimeout=abc"; the part left of the
        // equals sign is the key and the part right of it the value, and the message must contain
        // both.
        const QByteArray line = QByteArray(content).split('\n').at(1);
        try {
            TServerSettings::ReadFile(path);
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_TRUE(e.Message().contains(QString::fromUtf8(line.left(line.indexOf('=')))))
                << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains(QString::fromUtf8(line.mid(line.indexOf('=') + 1))))
                << e.Message().toStdString();
        }
    }
}

// A file that cannot be read whole is never taken for one that sets nothing: its built-in login
// and open allowlist would let the well-known pair in and keep the real user out.
TEST(ServerSettings, DamagedFileStopsTheStartNamingFileAndLine) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray good = "[srv]\nUser=op\nPass=pw\n[allow]\nHosts=127.0.0.1\n";
    QByteArray utf16;
    // Puts a zero byte after each ASCII character, which gives little-endian UTF-16: "[" becomes
    // 5B 00. It is built byte by byte because a QByteArray made from a plain literal would end at
    // the first NUL.
    for (char c : good)
        utf16 += QByteArray(1, c) + '\0';
    struct TCase {
        const char* Name;
        QByteArray Content;
        // A fragment the message must contain. Lines count from 1. The UTF-16 row must be reported
        // for its NUL bytes although its leading FF FE is not valid UTF-8 either, so the NUL
        // finding has to reach the message.
        const char* Says;
    } cases[] = {
        {"UTF-16", "\xFF\xFE" + utf16, "NUL byte"},
        {"leading NUL", QByteArray(1, '\0') + good, "NUL byte at offset 0"},
        {"section without ]", "[srv\nUser=op\nPass=pw\n", "line 1 (\"[srv\")"},
        {"stray text", "[srv]\nUser=op\nthis is no setting\n", "line 3"},
        {"Latin-1 text", "[srv]\nUser=op\xE7\n", "not UTF-8"},
        {"a long junk line is cut", "[srv]\n" + QByteArray(5000, 'x') + "\n", "line 2"},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString path = dir.filePath(QStringLiteral("d%1.ini").arg(++n));
        WriteFile(path, c.Content);
        try {
            TServerSettings::ReadFile(path);
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_TRUE(e.Message().contains(path)) << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains(QString::fromUtf8(c.Says))) << e.Message().toStdString();
            // The limit covers the whole message, path included. The 5000-character row would
            // break it if the line were quoted in full.
            EXPECT_LT(e.Message().size(), 300) << "an excerpt, not the file";
        }
    }
    // What the reader takes: comments, blanks, CRLF, a byte-order mark, "key = value" and a
    // comment after a section header.
    const QString path = dir.filePath(QStringLiteral("fine.ini"));
    // A kept mark would hide the semicolon that starts the first line, and a kept carriage return
    // would end up in the values. The password line is split at its first equals sign only, so the
    // second one belongs to the value.
    WriteFile(path, "\xEF\xBB\xBF; settings\r\n\r\n# more\r\n[srv] ; main\r\nUser = op\r\nPass=p=w\r\n");
    const TServerSettings s = TServerSettings::ReadFile(path);
    EXPECT_EQ(s.User, QStringLiteral("op"));
    EXPECT_EQ(s.Password, QStringLiteral("p=w"));
}

TEST(ServerSettings, UnknownKeysOfKnownSectionsAreReported) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("k.ini"));
    WriteFile(path, "[srv]\nUser=op\nPasword=typo\nmaxrows=5\n[db]\nHeaderTimeout=5\n[other]\nX=1\n");
    const TServerSettings s = TServerSettings::ReadFile(path);
    // The whole list is compared, so order and count matter: the [db] note comes before the [srv]
    // one although [srv] stands first in the file. HeaderTimeout belongs to [srv] and is therefore
    // unknown in [db]. Nothing is reported for [other], nor for maxrows, which is recognised.
    EXPECT_EQ(s.Notes,
              (QStringList{QStringLiteral("Settings file \"%1\": unknown key \"HeaderTimeout\" in section "
                                          "[db] is ignored")
                               .arg(path),
                           QStringLiteral("Settings file \"%1\": unknown key \"Pasword\" in section "
                                          "[srv] is ignored")
                               .arg(path)}));
    EXPECT_EQ(s.MaxRows, 5) << "key names without regard to case";
}
