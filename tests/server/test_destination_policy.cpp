// The list of destinations a request may reach, read from section "allow" of Kolvane_srv.ini.

#include "common/core/Exception.h"
#include "common/core/ini_file.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/destination_policy.h"
#include "server/server_settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::server;

namespace {

// Gives a test its policy through a real ini file, so that reading and checking are exercised
// together: aSection is written below an "[allow]" line and read back with Read. The file name is
// fixed, so another call with the same directory overwrites the earlier section. What Read throws
// passes through to the caller, which the test of unusable entries relies on.
TDestinationPolicy PolicyOf(const QTemporaryDir& aDir, const QByteArray& aSection) {
    const QString path = aDir.filePath(QStringLiteral("policy.ini"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[allow]\n" + aSection);
    // Closed before Read opens the same path: QFile buffers its writes, so the section might not
    // be on disk yet.
    file.close();
    return TDestinationPolicy::Read(TIniFile(path));
}

// "" when allowed, else the message.
QString Verdict(const TDestinationPolicy& aPolicy, TTipoSgdb aKind, const QString& aHost, int aPort,
                const QString& aDatabase = QStringLiteral("db")) {
    // New parameters on each call, because Check can replace the database path with the resolved
    // one, as the SQLite test below shows.
    auto params = TParamsDB::New(QStringLiteral("db"));
    params->TipoSgdb(aKind)->Host(aHost)->Port(aPort)->Database(aDatabase);
    try {
        aPolicy.Check(*params);
    } catch (const Exception& e) {
        return e.Message();
    }
    return {};
}

// Creates an empty file. ASSERT_TRUE returns only from this function, so after a failure the
// calling test still goes on with its next line.
void Touch(const QString& aPath) {
    QFile file(aPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

} // namespace

TEST(DestinationPolicy, WithoutTheSectionEveryDestinationIsAllowed) {
    QTemporaryDir dir;
    // Both keys are there but blank, and that counts as nothing listed: the policy is not set and
    // lets through even a file under "/etc".
    const TDestinationPolicy policy = PolicyOf(dir, "Kinds=\nHosts= \n");
    EXPECT_FALSE(policy.IsSet());
    EXPECT_EQ(Verdict(policy, tpPG, QStringLiteral("anywhere.example"), 1), QString());
    EXPECT_EQ(Verdict(policy, tpSQLite, {}, 0, QStringLiteral("/etc/passwd")), QString());
    EXPECT_FALSE(TServerSettings{}.Destinations.IsSet());
}

// A request passes only if its kind is in Kinds and its host matches an entry of Hosts. An entry
// with a port takes that port alone, one without takes any.
TEST(DestinationPolicy, HostsPortsAndKindsMustAllMatch) {
    QTemporaryDir dir;
    const TDestinationPolicy policy =
        PolicyOf(dir, "Kinds=PG, mysql ,FB\nHosts=10.0.0.5:5432, DB.example, [::1]:3050, 127.0.0.1:3306\n");
    ASSERT_TRUE(policy.IsSet());
    const QString refused = TDestinationPolicy::kNotAllowed;
    struct TCase {
        const char* Name;
        TTipoSgdb Kind;
        const char* Host;
        int Port;
        QString Expected;
    };
    const TCase cases[] = {
        {"listed host and port", tpPG, "10.0.0.5", 5432, {}},
        {"listed host, the kind's default port", tpPG, " 10.0.0.5 ", 0, {}},
        {"listed host, other port", tpPG, "10.0.0.5", 5433, refused},
        {"listed host, default port of another kind", tpFB, "10.0.0.5", 0, refused},
        {"host without port: any port, any case", tpMySQL, "db.EXAMPLE", 13306, {}},
        {"IPv6 with or without brackets", tpFB, "[::1]", 3050, {}},
        {"IPv6 bare", tpFB, "::1", 0, {}},
        {"empty host is the loopback address", tpMySQL, "", 0, {}},
        {"a name is not its address", tpMySQL, "localhost", 3306, refused},
        {"kind outside Kinds", tpIB, "10.0.0.5", 5432, refused},
        {"unlisted host", tpPG, "10.0.0.6", 5432, refused},
        {"a suffix of a listed name", tpPG, "evil-db.example", 5432, refused},
        {"SQLite without folders", tpSQLite, "", 0, refused},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Verdict(policy, c.Kind, QString::fromLatin1(c.Host), c.Port), c.Expected);
    }
    // A host the login rules refuse keeps their message.
    EXPECT_THAT(Verdict(policy, tpPG, QStringLiteral("/run/postgresql"), 5432).toStdString(),
                ::testing::HasSubstr("Invalid database host"));
}

TEST(DestinationPolicy, SqliteFilesOnlyInsideTheFoldersAndNothingSaidAboutOthers) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir root(dir.path());
    ASSERT_TRUE(root.mkpath(QStringLiteral("data/sub")) && root.mkpath(QStringLiteral("data2")) &&
                root.mkpath(QStringLiteral("outside")));
    Touch(dir.filePath(QStringLiteral("data/sub/a.db")));
    Touch(dir.filePath(QStringLiteral("outside/secret.db")));
    // This link lies inside an allowed folder but its target does not, so a check of the name
    // alone would let it through.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside/secret.db")),
                            dir.filePath(QStringLiteral("data/link.db"))));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("data")), dir.filePath(QStringLiteral("data-link"))));

    // A folder listed through a link is its real folder; "data2" must not cover "data2x".
    const TDestinationPolicy policy =
        PolicyOf(dir, "SQLite=" + dir.filePath(QStringLiteral("data-link")).toUtf8() + " ; " +
                          dir.filePath(QStringLiteral("data2")).toUtf8() + "\n");
    ASSERT_TRUE(policy.IsSet());
    const QString refused = TDestinationPolicy::kNotAllowed;
    const QString a = dir.filePath(QStringLiteral("data/sub/a.db"));

    // Checked here without Verdict, because the test needs the parameters afterwards: Check must
    // have replaced the path through "data-link" with the canonical one.
    auto params = TParamsDB::New(QStringLiteral("db"));
    params->TipoSgdb(tpSQLite)->Database(dir.filePath(QStringLiteral("data-link/sub/a.db")));
    policy.Check(*params);
    EXPECT_EQ(params->Database(), QFileInfo(a).canonicalFilePath()) << "the checked file is the one opened";

    struct TCase {
        const char* Name;
        QString Path;
        QString Expected;
    };
    // A missing file is named as missing only inside the folders. Outside them, missing and
    // existing files get the same refusal, so the answer does not tell which exist. "data2x" is
    // never created: were it taken for a part of "data2", the row would get the "not available"
    // message instead of the refusal.
    const TCase cases[] = {
        {"inside a subfolder", a, {}},
        {"missing inside a folder", dir.filePath(QStringLiteral("data/none.db")),
         QStringLiteral("SQLite database not available: ") + dir.filePath(QStringLiteral("data/none.db"))},
        {"existing file outside", dir.filePath(QStringLiteral("outside/secret.db")), refused},
        {"missing file outside", dir.filePath(QStringLiteral("outside/none.db")), refused},
        {"system file", QStringLiteral("/etc/passwd"), refused},
        {"climbing out with ..", dir.filePath(QStringLiteral("data/../outside/secret.db")), refused},
        {"link leading out", dir.filePath(QStringLiteral("data/link.db")), refused},
        {"folder name as prefix", dir.filePath(QStringLiteral("data2x/a.db")), refused},
        {"relative path", QStringLiteral("data/sub/a.db"), refused},
        {"empty", QString(), refused},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Verdict(policy, tpSQLite, {}, 0, c.Path), c.Expected);
    }
    // Folders only: every server destination is refused.
    EXPECT_EQ(Verdict(policy, tpPG, QStringLiteral("127.0.0.1"), 5432), refused);
}

TEST(DestinationPolicy, EntriesThatCannotBeUsedFailTheSettings) {
    QTemporaryDir dir;
    // One fault in each row: an unknown kind, a port above 65535, a port that is no number, a path
    // as host, an unclosed bracket, a port without host, a relative folder and a folder that does
    // not exist.
    const char* bad[] = {
        "Kinds=PG,Oracle\n",
        "Hosts=db:99999\n",
        "Hosts=db:port\n",
        "Hosts=/run/postgresql\n",
        "Hosts=[::1\n",
        "Hosts=:5432\n",
        "SQLite=relative/folder\n",
        "SQLite=/no/such/folder/anywhere\n",
    };
    for (const char* section : bad) {
        SCOPED_TRACE(section);
        EXPECT_THROW(PolicyOf(dir, section), Exception);
    }
    // Caught by hand because the text matters here: of the two entries only "db:port" is quoted,
    // so the message points at the one to correct.
    try {
        PolicyOf(dir, "Hosts=ok, db:port\n");
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(),
                  QStringLiteral("Settings section \"allow\", key \"Hosts\": cannot use \"db:port\": "
                                 "the port must be a number from 1 to 65535"));
    }
}
