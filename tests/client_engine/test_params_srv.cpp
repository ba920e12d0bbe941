/*
 * Checks how TParamsSrv loads and stores the server settings in a section of an INI file, using
 * real files in a temporary folder. The fixture points the process-wide program and key paths at
 * that folder before a test and clears them after it, so the settings objects must be used while
 * those paths are set. Some tests write raw text and look at what ReadIni makes of it; others go
 * through WriteIni and inspect the file with SectionLines or TIniFile. The last two cover a folder
 * that cannot be used and files that cannot be read whole.
 */
#include "client/engine/u_ParamsSrv.h"
#include "common/core/Exception.h"
#include "common/core/app_paths.h"
#include "common/core/ini_file.h"
#include "common/core/protected_password.h"
#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>

using namespace kolvane;
using namespace kolvane::client;

namespace {

// Points the program folder and the key folder at a fresh temporary folder.
class ParamsSrv : public ::testing::Test {
protected:
    // An ASSERT failing here makes GoogleTest skip the test body, so no test goes on without its
    // temporary folder.
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        TAppPaths::SetProgramFile(FDir.filePath(QStringLiteral("Kolvane_client")));
        TAppPaths::SetKeyDir(FDir.filePath(QStringLiteral("keys")));
    }
    // Runs after a failed test too. The paths are static and would otherwise keep naming a folder
    // that FDir deletes when the fixture goes.
    void TearDown() override {
        TAppPaths::SetProgramFile(QString());
        TAppPaths::SetKeyDir(QString());
    }
    QString IniPath() const { return FDir.filePath(QStringLiteral("Kolvane_client.ini")); }
    QByteArray ReadFile() const {
        QFile f(IniPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Returns void because ASSERT_TRUE needs it. The old content is dropped, so a loop that calls
    // this starts each round from its own text.
    void WriteFile(const QByteArray& aText) const {
        QFile f(IniPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(aText);
    }
    // The "Key=value" lines of one section, in file order.
    QList<QByteArray> SectionLines(const QByteArray& aSection) const {
        QList<QByteArray> lines;
        bool inside = false;
        for (const QByteArray& raw : ReadFile().split('\n')) {
            // Trimming removes a carriage return and also blanks at the end of a value, so this
            // helper cannot show those; the round-trip test compares them through ReadIni.
            const QByteArray line = raw.trimmed();
            if (line.startsWith('['))
                inside = line == "[" + aSection + "]";
            else if (inside && !line.isEmpty())
                lines.append(line);
        }
        return lines;
    }

    QTemporaryDir FDir;
};

} // namespace

TEST_F(ParamsSrv, FirstReadCreatesTheFileWithAllFiveKeys) {
    ASSERT_FALSE(QFile::exists(IniPath()));
    auto params = TParamsSrv::New(QStringLiteral("srv"))->ReadIni();
    EXPECT_EQ(params->Host(), "");
    EXPECT_EQ(params->User(), "");
    EXPECT_EQ(params->Password(), "");
    EXPECT_EQ(params->QtdRecord(), 0);
    EXPECT_EQ(params->FieldCtrl(), "");
    ASSERT_TRUE(QFile::exists(IniPath()));
    EXPECT_EQ(SectionLines("srv"), (QList<QByteArray>{"Host=", "User=", "Pass=", "QtdRec=0", "Ctrl="}));
}

TEST_F(ParamsSrv, MissingSectionReadsDefaultsAndLeavesTheFileAlone) {
    const QByteArray text = "[Origem]\nHost=db.local\nPort=3050\n";
    WriteFile(text);
    auto params = TParamsSrv::New(QStringLiteral("srv"))->ReadIni();
    EXPECT_EQ(params->Host(), "");
    EXPECT_EQ(params->QtdRecord(), 0);
    // Creating keys on read is for a missing file; one that exists stays byte for byte the same,
    // even without the section.
    EXPECT_EQ(ReadFile(), text);
}

TEST_F(ParamsSrv, QtdRecReading) {
    // A number counts only if the whole text is one: "12abc" gives 0, not 12. Hexadecimal is
    // accepted with either case of the prefix, so "0X1f" is 1*16+15 = 31, and a negative value is
    // passed through.
    const QList<QPair<QByteArray, int>> cases = {
        {"500", 500}, {"abc", 0}, {"0x10", 16}, {"0X1f", 31}, {"-5", -5}, {"", 0}, {"0", 0}, {"12abc", 0},
    };
    for (const auto& [text, expected] : cases) {
        WriteFile("[srv]\nQtdRec=" + text + "\n");
        EXPECT_EQ(TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->QtdRecord(), expected)
            << text.constData();
    }
}

TEST_F(ParamsSrv, WrittenValuesReadBackUnchanged) {
    struct TCase {
        QString Host, User, Password;
        int QtdRecord;
        QString FieldCtrl;
    };
    const QList<TCase> cases = {
        // A host ending in "/" is kept as it is.
        {QStringLiteral("http://10.0.0.5:9095/"), QStringLiteral("replicador"), QStringLiteral("s3cr:t %x"),
         500, QStringLiteral("ENVIADO")},
        {QStringLiteral("  http://h:9095 "), QStringLiteral("usuário"), QStringLiteral(" ação \""), -5,
         QStringLiteral("\"ctrl\"")},
        {QString(), QString(), QString(), 0, QString()},
    };
    // The file is not cleared between rows, so the last row also proves that blank values
    // overwrite the earlier ones.
    for (const TCase& c : cases) {
        TParamsSrv::New(QStringLiteral("srv"))
            ->Host(c.Host)
            ->User(c.User)
            ->Password(c.Password)
            ->QtdRecord(c.QtdRecord)
            ->FieldCtrl(c.FieldCtrl)
            ->WriteIni();
        auto read = TParamsSrv::New(QStringLiteral("srv"))->ReadIni();
        EXPECT_EQ(read->Host(), c.Host);
        EXPECT_EQ(read->User(), c.User);
        EXPECT_EQ(read->Password(), c.Password);
        EXPECT_EQ(read->QtdRecord(), c.QtdRecord);
        EXPECT_EQ(read->FieldCtrl(), c.FieldCtrl);
        // Every key is written every time, in the same order.
        const QList<QByteArray> lines = SectionLines("srv");
        ASSERT_EQ(lines.size(), 5);
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(
                lines[i].startsWith(QList<QByteArray>{"Host=", "User=", "Pass=", "QtdRec=", "Ctrl="}[i]));
        // An empty password needs its own check: contains() finds an empty text in any content, so
        // the test for clear text would fail.
        if (c.Password.isEmpty())
            EXPECT_EQ(lines[2], "Pass=");
        else
            EXPECT_FALSE(ReadFile().contains(c.Password.toUtf8())) << "password stored in the clear";
    }
}

TEST_F(ParamsSrv, PasswordIsStoredProtected) {
    TParamsSrv::New(QStringLiteral("srv"))->Password(QStringLiteral("segredo"))->WriteIni();
    TIniFile ini(IniPath());
    const QString stored = ini.ReadString(QStringLiteral("srv"), QStringLiteral("Pass"));
    EXPECT_NE(stored, "segredo");
    EXPECT_EQ(UnprotectPassword(stored), "segredo");
}

TEST_F(ParamsSrv, HandTypedPlainPasswordIsUsedAsIs) {
    // The second value has the shape of Base64 and must still be returned as typed, not taken for
    // a protected password and converted.
    for (const QByteArray& typed : {QByteArray("minhasenha"), QByteArray("YWJjZA=="), QByteArray("a b:c")}) {
        WriteFile("[srv]\nHost=http://h:9095\nPass=" + typed + "\n");
        EXPECT_EQ(TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->Password(), QString::fromUtf8(typed));
    }
}

TEST_F(ParamsSrv, WriteKeepsOtherSectionsAndKeys) {
    // Extra stands in the section being written and the other two sections surround it, so a
    // rewrite that rebuilt the section or the file from the known keys would lose something.
    WriteFile(
        "[Origem]\nHost=db.local\nPassword=x y\n\n[srv]\nExtra=keep me\nHost=old\n\n[Destino]\nPort=5432\n");
    TParamsSrv::New(QStringLiteral("srv"))
        ->Host(QStringLiteral("http://new:9095"))
        ->QtdRecord(10)
        ->WriteIni();
    EXPECT_EQ(SectionLines("Origem"), (QList<QByteArray>{"Host=db.local", "Password=x y"}));
    EXPECT_EQ(SectionLines("Destino"), (QList<QByteArray>{"Port=5432"}));
    TIniFile ini(IniPath());
    EXPECT_EQ(ini.ReadString(QStringLiteral("srv"), QStringLiteral("Extra")), "keep me");
    EXPECT_EQ(ini.ReadString(QStringLiteral("srv"), QStringLiteral("Host")), "http://new:9095");
    EXPECT_EQ(ini.ReadString(QStringLiteral("srv"), QStringLiteral("QtdRec")), "10");
}

TEST_F(ParamsSrv, SectionNameAndFileNameAreHonoured) {
    TParamsSrv::New(QStringLiteral("outro"))
        ->setIniFile(QStringLiteral("custom.ini"))
        ->Host(QStringLiteral("http://x"))
        ->WriteIni();
    EXPECT_FALSE(QFile::exists(IniPath()));
    TIniFile ini(FDir.filePath(QStringLiteral("custom.ini")));
    EXPECT_EQ(ini.ReadString(QStringLiteral("outro"), QStringLiteral("Host")), "http://x");
    // A blank file name falls back to the program's own settings file.
    TParamsSrv::New(QStringLiteral("srv"))->setIniFile(QStringLiteral("   "))->ReadIni();
    // ReadIni creates a missing file, so its existence shows which name the blank one was resolved
    // to.
    EXPECT_TRUE(QFile::exists(IniPath()));
}

TEST_F(ParamsSrv, FileErrorsBecomePlainExceptions) {
    // The program "folder" is a regular file, so nothing can be created inside it.
    const QString blocker = FDir.filePath(QStringLiteral("blocker"));
    {
        QFile f(blocker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // The key folder still points into the usable temporary folder, so the failure comes from the
    // settings path.
    TAppPaths::SetProgramFile(blocker + QStringLiteral("/Kolvane_client"));
    auto params = TParamsSrv::New(QStringLiteral("srv"));
    for (const auto& call : {std::function<void()>([&] { params->ReadIni(); }),
                             std::function<void()>([&] { params->WriteIni(); })}) {
        try {
            call();
            ADD_FAILURE() << "no error raised";
        } catch (const Exception& e) {
            // typeid on the caught reference gives the dynamic type, so a subclass of Exception
            // fails here although the handler catches it.
            EXPECT_EQ(typeid(e), typeid(Exception));
            EXPECT_FALSE(e.Message().isEmpty());
        }
    }
}

// A settings file that cannot be read whole is refused by every reader, naming the file, and left
// as it is: read in part it would pass for one without the settings it lost.
TEST_F(ParamsSrv, ADamagedFileIsRefusedByEveryReaderAndLeftAsItIs) {
    // The first two texts contain NUL bytes, so their length is given: 28 and 31 count the NULs in
    // the text but not the terminator. Without a length the text would end at the first NUL.
    const struct {
        const char* Name;
        QByteArray Text;
    } cases[] = {
        {"UTF-16", QByteArray("\xff\xfe[\0s\0r\0v\0]\0\n\0H\0o\0s\0t\0=\0x\0\n\0", 28)},
        {"leading NUL", QByteArray("\0[srv]\nHost=http://server:9095\n", 31)},
        {"section without its bracket", "[srv\nHost=http://server:9095\n[Origem]\nSgdb=5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFile(c.Text);
        // None of the texts has a [Destino] section, yet that reader must fail as well: the
        // refusal concerns the file and not the section asked for.
        for (const auto& read : std::initializer_list<std::function<void()>>{
                 [] { TParamsSrv::New(QStringLiteral("srv"))->ReadIni(); },
                 [] { TParamsDB::New(QStringLiteral("Origem"))->ReadIni(); },
                 [] { TParamsDB::New(QStringLiteral("Destino"))->ReadIni(); }}) {
            try {
                read();
                ADD_FAILURE() << "read without an error";
            } catch (const Exception& e) {
                EXPECT_TRUE(e.Message().contains(IniPath())) << e.Message().toStdString();
            }
        }
        EXPECT_EQ(ReadFile(), c.Text);
    }
}
