/*
 * Checks the connection parameters object TParamsDB through its setters and its two stored forms,
 * the INI file and JSON. Filled builds an object from a TFields value and FieldsOf reads one back,
 * so that a whole state is compared in one step. Tests on the ParamsDB fixture work in a temporary
 * folder, where TAppPaths places both the settings file and the password key. The reading tests
 * often start from the filled kSample, because a field that was skipped would then keep its sample
 * value and show up.
 */
#include "common/core/Exception.h"
#include "common/core/app_paths.h"
#include "common/core/ini_file.h"
#include "common/core/protected_password.h"
#include "common/json/json.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "tests/support/error_of.h"
#include "tests/support/qt_print.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <typeinfo>

using namespace kolvane;

namespace {

std::string ReadFile(const QString& aPath) {
    QFile f(aPath);
    // The marker keeps a file that cannot be opened apart from an empty one, which gives empty
    // text.
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<missing>");
}

void WriteFile(const QString& aPath, const QByteArray& aData) {
    QFile f(aPath);
    // A failed ASSERT_ leaves only this helper: the calling test is marked failed but runs on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(aData), aData.size());
}

// The nine fields of an object, for comparing whole states at once.
struct TFields {
    // An int rather than the enum, so that kinds without a name, such as 6 and 255, can be
    // expected and printed as numbers.
    int Kind;
    QString Host;
    int Port;
    QString Catalog, CharSet, Database, User, Password, Lib;
    bool operator==(const TFields&) const = default;
};

// GoogleTest prints both states with this when a comparison fails; without it the message would
// show raw bytes.
std::ostream& operator<<(std::ostream& os, const TFields& f) {
    return os << "{" << f.Kind << ", " << f.Host.toStdString() << ", " << f.Port << ", "
              << f.Catalog.toStdString() << ", " << f.CharSet.toStdString() << ", "
              << f.Database.toStdString() << ", " << f.User.toStdString() << ", " << f.Password.toStdString()
              << ", " << f.Lib.toStdString() << "}";
}

// The values fill TFields by position, so their order must follow its declaration. Exchanging two
// texts, such as Catalog and CharacterSet, would still compile.
TFields FieldsOf(const std::shared_ptr<iParamsDB>& p) {
    return {p->TipoSgdb(), p->Host(), p->Port(),     p->Catalog(), p->CharacterSet(),
            p->Database(), p->User(), p->Password(), p->LibPath()};
}

// The state of a new object, and also what ReadIni and fromJson must leave in fields for which
// they find no value.
const TFields kDefaults{0, "", 0, "", "", "", "", "", ""};

// aSecao names the INI section that WriteIni and ReadIni use later; building the object touches no
// file.
std::shared_ptr<iParamsDB> Filled(const QString& aSecao, const TFields& f) {
    return TParamsDB::New(aSecao)
        ->TipoSgdb(static_cast<TTipoSgdb>(f.Kind))
        ->Host(f.Host)
        ->Port(f.Port)
        ->Catalog(f.Catalog)
        ->CharacterSet(f.CharSet)
        ->Database(f.Database)
        ->User(f.User)
        ->Password(f.Password)
        ->LibPath(f.Lib);
}

using testsupport::ErrorOf;

// Gives each test its own empty program and key folders. The TAppPaths settings are static and
// would outlast the test, so TearDown clears them before the temporary folder goes.
class ParamsDB : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FTemp.isValid());
        TAppPaths::SetProgramFile(FTemp.filePath(QStringLiteral("Kolvane_client")));
        TAppPaths::SetKeyDir(FTemp.filePath(QStringLiteral("keys")));
    }
    void TearDown() override {
        TAppPaths::SetProgramFile(QString());
        TAppPaths::SetKeyDir(QString());
    }
    // The program file is called Kolvane_client, and the settings file takes that name with .ini
    // in the same folder.
    QString IniPath() const { return FTemp.filePath(QStringLiteral("Kolvane_client.ini")); }

    QTemporaryDir FTemp;
};

// Picked to strain both stored forms: letters outside ASCII, and a password with spaces at both
// ends, an equals sign, a semicolon, a hash sign and double quotes. An INI reader that trims or
// strips quotes would damage such a password if it were stored as typed.
const TFields kSample{tpPG,
                      "db.example.com",
                      5433,
                      "cat",
                      "UTF8",
                      "/var/lib/db/ação.fdb",
                      "sysdba",
                      " p@ss=wörd;#\"x\" ",
                      "/usr/lib/x86_64-linux-gnu/libpq.so.5"};

// Kinds 6 and 255 have no enumerator, yet they must be kept as given and yield an empty driver and
// protocol instead of an error. No path is needed here, hence a plain TEST without the fixture.
TEST(TipoSgdb, KindsHaveTheirDriverProtocolAndDisplayNames) {
    struct Case {
        int kind;
        const char* driver;
        const char* protocol;
    };
    const Case cases[] = {
        {tpFB, "FB", "firebird"},
        {tpIB, "IB", "interbase"},
        {tpPG, "PG", "postgresql"},
        {tpMySQL, "MySQL", "mysql"},
        {tpMSSQL, "MSSQL", "mssql"},
        {tpSQLite, "SQLite", "sqlite-3"},
        {6, "", ""},
        {255, "", ""},
    };
    for (const Case& c : cases) {
        auto p = TParamsDB::New(QStringLiteral("Origem"))->TipoSgdb(static_cast<TTipoSgdb>(c.kind));
        EXPECT_EQ(int(p->TipoSgdb()), c.kind);
        EXPECT_EQ(p->Driver(), QString::fromLatin1(c.driver)) << c.kind;
        EXPECT_EQ(p->Protocol(), QString::fromLatin1(c.protocol)) << c.kind;
    }
    // The single byte is what makes out-of-range numbers from the file wrap, as
    // HandTypedValuesAreReadByTheIntegerAndPasswordRules expects.
    static_assert(sizeof(TTipoSgdb) == 1);

    const QStringList names = {"Firebird", "Interbase", "Postgres", "MySQL", "MSSQL", "SQLite"};
    // The list starts with foreign entries to show that listTipoSgdb replaces the content rather
    // than adding to it.
    QStringList list = {"old", "entries", "here"};
    TParamsDB::New(QStringLiteral("Origem"))->listTipoSgdb(list);
    EXPECT_EQ(list, names);
    EXPECT_EQ(TipoSgdbNames(), names);
}

TEST_F(ParamsDB, FreshObjectHasDefaultsAndSettersChainOnTheSameObject) {
    auto p = TParamsDB::New(QStringLiteral("Origem"));
    EXPECT_EQ(FieldsOf(p), kDefaults);
    EXPECT_EQ(p->PortString(), QStringLiteral("0"));

    // Setters hand back the object itself, not a copy. What they store is checked where it
    // matters, through the settings file (WritingOneSectionLeavesTheOthersAsTheyWere).
    auto chained = p->Host(QStringLiteral("h"))->Port(1)->User(QStringLiteral("u"));
    EXPECT_EQ(chained.get(), p.get());
}

// Text that is not wholly a number gives 0, not its leading digits: "12abc" is 0, not 12. Spaces
// around the number are accepted. 2147483647 is the largest 32-bit value and is kept, while
// 99999999999 does not fit and becomes 0.
TEST_F(ParamsDB, PortFromTextNeverFails) {
    struct Case {
        const char* text;
        int port;
        const char* portString;
    };
    const Case cases[] = {
        {"", 0, "0"},     {"3050", 3050, "3050"},  {" 3050 ", 3050, "3050"},
        {"-1", -1, "-1"}, {"abc", 0, "0"},         {"12abc", 0, "0"},
        {"1.5", 0, "0"},  {"99999999999", 0, "0"}, {"2147483647", 2147483647, "2147483647"},
    };
    for (const Case& c : cases) {
        // Port(7) comes first so that an expected 0 proves the text was applied; on a new object,
        // 0 could just be the default.
        auto p = TParamsDB::New(QStringLiteral("Origem"))->Port(7)->Port(QString::fromLatin1(c.text));
        EXPECT_EQ(p->Port(), c.port) << c.text;
        EXPECT_EQ(p->PortString(), QString::fromLatin1(c.portString)) << c.text;
    }
}

TEST_F(ParamsDB, FirstReadCreatesTheFileBesideTheProgramWithTheDefaults) {
    ASSERT_FALSE(QFileInfo::exists(IniPath()));
    auto p = TParamsDB::New(QStringLiteral("Origem"))->ReadIni();
    // ReadIni both creates the file and returns the defaults, so a read needs a folder that can be
    // written to.
    EXPECT_EQ(FieldsOf(p), kDefaults);
    EXPECT_EQ(ReadFile(IniPath()), "[Origem]\nSgdb=0\nHost=\nPort=0\nCatalog=\nCharSet=\nDatabase=\nUser=\n"
                                   "Password=\nLib=\n");
    // An empty password needs no key.
    EXPECT_FALSE(QFileInfo::exists(FTemp.filePath(QStringLiteral("keys"))));
}

TEST_F(ParamsDB, ReadingASectionTheFileLacksGivesDefaultsAndWritesNothing) {
    const QByteArray original = "[srv]\nHost=http://x:9095\n";
    WriteFile(IniPath(), original);
    // Starting from kSample shows that the read resets all nine fields when the section is
    // missing, rather than leaving the old ones.
    auto p = Filled(QStringLiteral("Origem"), kSample)->ReadIni();
    EXPECT_EQ(FieldsOf(p), kDefaults);
    EXPECT_EQ(ReadFile(IniPath()), original.toStdString());
}

// Begins with two sections, srv with keys of its own and a hand-written Destino, and then adds
// Origem. Destino lacks Catalog, CharSet, User and Lib, which must read as empty, and its unsealed
// password must come back as typed.
TEST_F(ParamsDB, WritingOneSectionLeavesTheOthersAsTheyWere) {
    WriteFile(IniPath(),
              "[srv]\nHost=http://10.1.1.1:9095/\nUser=admin\nPass=plain\nQtdRec=500\nCtrl=ENVIADO\n\n"
              "[Destino]\nSgdb=5\nHost=\nPort=0\nDatabase=/data/dest.db\nPassword=typed by hand\n");
    Filled(QStringLiteral("Origem"), kSample)->WriteIni();

    TIniFile ini(IniPath());
    const QStringList srvKeys = {"Host", "User", "Pass", "QtdRec", "Ctrl"};
    const QStringList srvValues = {"http://10.1.1.1:9095/", "admin", "plain", "500", "ENVIADO"};
    for (qsizetype i = 0; i < srvKeys.size(); ++i)
        EXPECT_EQ(ini.ReadString(QStringLiteral("srv"), srvKeys[i]), srvValues[i]);
    // A Sgdb key here would mean that the new values had landed in the wrong section.
    EXPECT_FALSE(ini.ValueExists(QStringLiteral("srv"), QStringLiteral("Sgdb")));
    const TFields destino{tpSQLite, "", 0, "", "", "/data/dest.db", "", "typed by hand", ""};
    EXPECT_EQ(FieldsOf(TParamsDB::New(QStringLiteral("Destino"))->ReadIni()), destino);
    EXPECT_EQ(FieldsOf(TParamsDB::New(QStringLiteral("Origem"))->ReadIni()), kSample);
}

TEST_F(ParamsDB, IniRoundTripKeepsEveryValueAndNeverStoresThePasswordInClear) {
    Filled(QStringLiteral("Origem"), kSample)->WriteIni();
    const std::string text = ReadFile(IniPath());
    // rfind with start position 0 can match only at the very beginning, so the result 0 means that
    // the text starts with this prefix. The prefix stops at "Password=" because the sealed value
    // is checked separately below. The \x escapes are the UTF-8 bytes of "ação".
    EXPECT_EQ(text.rfind("[Origem]\nSgdb=2\nHost=db.example.com\nPort=5433\nCatalog=cat\nCharSet=UTF8\n"
                         "Database=/var/lib/db/a\xc3\xa7\xc3\xa3o.fdb\nUser=sysdba\nPassword=",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\nLib=/usr/lib/x86_64-linux-gnu/libpq.so.5\n"), std::string::npos) << text;
    // Searching for a fragment also catches a password stored in clear but with quotes or escapes
    // around it.
    EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;

    const QString stored =
        TIniFile(IniPath()).ReadString(QStringLiteral("Origem"), QStringLiteral("Password"));
    // Three separate checks: the stored text differs from the password, UnprotectPassword turns it
    // back exactly, and ReadIni does the same by itself.
    EXPECT_NE(stored, kSample.Password);
    EXPECT_EQ(UnprotectPassword(stored), kSample.Password);
    EXPECT_EQ(FieldsOf(TParamsDB::New(QStringLiteral("Origem"))->ReadIni()), kSample);

    // Rewriting keeps one line per key, in the same order.
    Filled(QStringLiteral("Origem"), kDefaults)->WriteIni();
    EXPECT_EQ(ReadFile(IniPath()), "[Origem]\nSgdb=0\nHost=\nPort=0\nCatalog=\nCharSet=\nDatabase=\nUser=\n"
                                   "Password=\nLib=\n");
}

// Port text that is not a decimal number reads as 0, "0x10" included, while -5 is kept. Sgdb is
// cut to 8 bits: -1 becomes 255, which has no driver, and 261 - 256 = 5 is SQLite. An empty or
// unreadable Sgdb gives 0, which is Firebird.
TEST_F(ParamsDB, HandTypedValuesAreReadByTheIntegerAndPasswordRules) {
    struct Case {
        const char* sgdb;
        const char* port;
        const char* password;
        int kind;
        int portValue;
        const char* driver;
    };
    const Case cases[] = {
        {"3", "3306", "plain secret", 3, 3306, "MySQL"},
        {"6", "0", "", 6, 0, ""},
        {"-1", "-5", "QUJD", 255, -5, ""},        // 8 bits keep 255; short base64 stays plain
        {"261", "x", "c2VjcmV0", 5, 0, "SQLite"}, // 261 in 8 bits is 5
        {"abc", "0x10", "\"quoted\"", 0, 0, "FB"},
        {"", "", " ", 0, 0, "FB"},
    };
    for (const Case& c : cases) {
        // WriteFile truncates, so nothing from the previous case is left in the file.
        WriteFile(IniPath(), QByteArray("[Destino]\nSgdb=") + c.sgdb + "\nPort=" + c.port +
                                 "\nPassword=" + c.password + "\n");
        auto p = TParamsDB::New(QStringLiteral("Destino"))->ReadIni();
        EXPECT_EQ(int(p->TipoSgdb()), c.kind) << c.sgdb;
        EXPECT_EQ(p->Port(), c.portValue) << c.port;
        EXPECT_EQ(p->Driver(), QString::fromLatin1(c.driver)) << c.sgdb;
        // A value that is not protected data is the password as typed (after the
        // INI reader's usual trimming and quote stripping).
        const QString typed =
            TIniFile(IniPath()).ReadString(QStringLiteral("Destino"), QStringLiteral("Password"));
        EXPECT_EQ(p->Password(), typed) << c.password;
    }
    // The loop takes its expected password from TIniFile; this check uses a literal, so a fault in
    // the reader shared by both sides cannot hide.
    WriteFile(IniPath(), "[Destino]\nPassword=plain secret\n");
    EXPECT_EQ(TParamsDB::New(QStringLiteral("Destino"))->ReadIni()->Password(),
              QStringLiteral("plain secret"));
}

TEST_F(ParamsDB, SetIniFileNamesAnotherFileInTheProgramFolder) {
    auto p = TParamsDB::New(QStringLiteral("Origem"));
    // setIniFile is called on the class and not through iParamsDB, hence the cast. It still
    // returns the same object, which the pointer comparison below confirms.
    auto object = std::dynamic_pointer_cast<TParamsDB>(p);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->setIniFile(QStringLiteral("other.ini")).get(), p.get());
    p->Host(QStringLiteral("elsewhere"))->WriteIni();
    EXPECT_TRUE(QFileInfo::exists(FTemp.filePath(QStringLiteral("other.ini"))));
    EXPECT_FALSE(QFileInfo::exists(IniPath()));
    // The file name belongs to the object: a second one has to be told about other.ini too, or it
    // would read the program's own settings file.
    EXPECT_EQ(std::dynamic_pointer_cast<TParamsDB>(TParamsDB::New(QStringLiteral("Origem")))
                  ->setIniFile(QStringLiteral("other.ini"))
                  ->ReadIni()
                  ->Host(),
              QStringLiteral("elsewhere"));
}

TEST_F(ParamsDB, SettingsFileFailuresRaiseAPlainExceptionWithTheCause) {
    // The program folder runs through a file, so no settings file can be created there.
    WriteFile(FTemp.filePath(QStringLiteral("blocker")), "x");
    TAppPaths::SetProgramFile(FTemp.filePath(QStringLiteral("blocker/Kolvane_client")));
    const QString path = FTemp.filePath(QStringLiteral("blocker/Kolvane_client.ini"));
    const QString prefix = QStringLiteral("Cannot write settings file \"%1\": ").arg(path);
    // Reading fails as well, because a first read has to create the file. Only the prefix is
    // compared; the cause that follows it is left open.
    EXPECT_TRUE(ErrorOf([] { TParamsDB::New(QStringLiteral("Origem"))->ReadIni(); }).startsWith(prefix));
    EXPECT_TRUE(ErrorOf([] { TParamsDB::New(QStringLiteral("Origem"))->WriteIni(); }).startsWith(prefix));

    // A password that cannot be sealed is not written in the clear instead.
    TAppPaths::SetProgramFile(FTemp.filePath(QStringLiteral("Kolvane_client")));
    // The program folder is usable again and only the key folder is blocked, so the error has to
    // come from sealing the password.
    TAppPaths::SetKeyDir(FTemp.filePath(QStringLiteral("blocker/keys")));
    EXPECT_EQ(
        ErrorOf([] { TParamsDB::New(QStringLiteral("Origem"))->Password(QStringLiteral("s"))->WriteIni(); }),
        QStringLiteral("Cannot create the key folder \"%1\": Not a directory")
            .arg(FTemp.filePath(QStringLiteral("blocker"))));
    // The password must be sealed before the file is created; otherwise a failure would leave a
    // partial settings file behind.
    EXPECT_FALSE(QFileInfo::exists(IniPath()));
}

TEST_F(ParamsDB, ToJsonGivesTheNineMembersInOrderAndCanBeCalledAgain) {
    auto p = TParamsDB::New(QStringLiteral("Destino"));
    TJsonObject* json = p->toJson();
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json->Stringify(), QStringLiteral("{\"tipo_sgdb\":0,\"host\":\"\",\"port\":0,\"catalog\":\"\","
                                                "\"charset\":\"\",\"database\":\"\",\"user\":\"\","
                                                "\"password\":\"\",\"lib\":\"\"}"));
    EXPECT_EQ(json->Values(QStringLiteral("tipo_sgdb"))->ValueType(), jvInteger);
    EXPECT_EQ(json->Values(QStringLiteral("port"))->ValueType(), jvInteger);

    Filled(QStringLiteral("x"), kSample); // unrelated object, must not disturb ours
    p->TipoSgdb(tpMSSQL)->Host(QStringLiteral("sql\\srv"))->Port(1433)->Password(QStringLiteral("pä\"ss"));
    const QString expected =
        QStringLiteral("{\"tipo_sgdb\":4,\"host\":\"sql\\\\srv\",\"port\":1433,\"catalog\":\"\","
                       "\"charset\":\"\",\"database\":\"\",\"user\":\"\","
                       "\"password\":\"p\\u00e4\\\"ss\",\"lib\":\"\"}");
    EXPECT_EQ(p->toJson()->Stringify(), expected);
    // Compared again because a toJson that only appended its members would give eighteen on the
    // second call.
    EXPECT_EQ(p->toJson()->Stringify(), expected) << "second call repeated members";
    // Reading JSON back in must not add members either: the count stays at nine.
    p->fromJson(expected);
    EXPECT_EQ(p->toJson()->Count(), 9);
}

// Covers the lenient cases: numbers in quotes, names in any case, null as the default, and the
// first of two equal names winning. Each text goes through both overloads, as a string and as a
// parsed object, and must give the same fields.
TEST_F(ParamsDB, FromJsonReadsAllNineMembersCaseInsensitively) {
    struct Case {
        const char* json;
        TFields fields;
    };
    const Case cases[] = {
        {"{}", kDefaults},
        {"{\"tipo_sgdb\":2,\"host\":\"h\",\"port\":5432,\"catalog\":\"c\",\"charset\":\"UTF8\","
         "\"database\":\"d\",\"user\":\"u\",\"password\":\"p\",\"lib\":\"l\"}",
         {2, "h", 5432, "c", "UTF8", "d", "u", "p", "l"}},
        {"{\"port\":\"3050\"}", {0, "", 3050, "", "", "", "", "", ""}},
        {"{\"HOST\":\"upper\",\"Tipo_Sgdb\":\"5\",\"PassWord\":\"x\"}",
         {5, "upper", 0, "", "", "", "", "x", ""}},
        {"{\"host\":\"first\",\"host\":\"second\"}", {0, "first", 0, "", "", "", "", "", ""}},
        {"{\"tipo_sgdb\":6}", {6, "", 0, "", "", "", "", "", ""}},
        {"{\"tipo_sgdb\":null,\"port\":null,\"host\":null}", kDefaults},
        {"{\"user\":\"\\u00e7\\u00e3o\",\"port\":-1}", {0, "", -1, "", "", "", "\u00e7\u00e3o", "", ""}},
    };
    for (const Case& c : cases) {
        // Every field is set, also those the text does not mention.
        auto p = Filled(QStringLiteral("db"), kSample)->fromJson(QString::fromUtf8(c.json));
        EXPECT_EQ(FieldsOf(p), c.fields) << c.json;

        TJsonObject object;
        object.Parse(QString::fromUtf8(c.json));
        // Taken before the call to show that fromJson only reads the caller's object.
        const QString before = object.Stringify();
        EXPECT_EQ(FieldsOf(Filled(QStringLiteral("db"), kSample)->fromJson(&object)), c.fields) << c.json;
        EXPECT_EQ(object.Stringify(), before) << "the caller's object was changed";
    }
    // Kind 6 is accepted from JSON without an error; that it has no driver shows only in the empty
    // names.
    auto p = TParamsDB::New(QStringLiteral("db"))->fromJson(QStringLiteral("{\"tipo_sgdb\":6}"));
    EXPECT_EQ(p->Driver(), QString());
    EXPECT_EQ(p->Protocol(), QString());
}

// Unlike "{}", which resets all nine fields to their defaults, an empty text leaves the object as
// it was and still returns it for chaining.
TEST_F(ParamsDB, FromJsonWithEmptyTextChangesNothing) {
    auto p = Filled(QStringLiteral("db"), kSample);
    EXPECT_EQ(p->fromJson(QString()).get(), p.get());
    EXPECT_EQ(FieldsOf(p), kSample);
}

// Copies the state once as text and once as an object tree, so that escaping faults in the text
// form can be told from faults in the members. The section names differ because the section is not
// part of the JSON.
TEST_F(ParamsDB, JsonRoundTripBetweenObjects) {
    auto from = Filled(QStringLiteral("Destino"), kSample);
    auto to = TParamsDB::New(QStringLiteral("db"))->fromJson(from->toJson()->Stringify());
    EXPECT_EQ(FieldsOf(to), kSample);
    auto direct = TParamsDB::New(QStringLiteral("db"))->fromJson(from->toJson());
    EXPECT_EQ(FieldsOf(direct), kSample);
}

TEST_F(ParamsDB, FromJsonFailuresRaiseAPlainExceptionWithTheModelsMessage) {
    // The model's own messages, taken from the model so the check follows its wording.
    auto modelError = [](const char* aJson, const char* aMember, bool aAsInteger) {
        TJsonObject o;
        o.Parse(QString::fromUtf8(aJson));
        try {
            if (aAsInteger)
                o.Values(QString::fromLatin1(aMember))->AsInteger();
            else
                o.Values(QString::fromLatin1(aMember))->AsString();
        } catch (const Exception& e) {
            return e.Message();
        }
        // Without an exception this marker becomes the expected message, and the case then fails
        // instead of passing unnoticed.
        return QStringLiteral("<model raised nothing>");
    };
    struct Case {
        const char* json;
        QString message;
    };
    // Three kinds of failure: text that is no JSON object, text in a member that should be a
    // number, and an object or array where a plain value belongs. The second kind takes its
    // wording from modelError; the others are spelled out.
    const Case cases[] = {
        {"[1,2]", QStringLiteral("<TJsonObject>\"\" parse error: [1,2]")},
        {"{\"host\":}", QStringLiteral("<TJsonPair>\"\" parse error: \"host\":")},
        {"not json", QStringLiteral("<TJsonObject>\"\" parse error: not json")},
        {"{\"port\":\"abc\"}", modelError("{\"port\":\"abc\"}", "port", true)},
        {"{\"tipo_sgdb\":\"1x\"}", modelError("{\"tipo_sgdb\":\"1x\"}", "tipo_sgdb", true)},
        {"{\"host\":{}}", QStringLiteral("<TJsonValue>\"host\" value type error: jvObject to jvString")},
        {"{\"port\":[1]}", QStringLiteral("<TJsonValue>\"port\" value type error: jvArray to jvInteger")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { TParamsDB::New(QStringLiteral("db"))->fromJson(QString::fromUtf8(c.json)); }),
                  c.message)
            << c.json;
    }
    // Index 3 is the port "abc" case. Its message comes from the model, so this makes sure that it
    // really names the bad value. Keep the index in step when cases are added before it.
    EXPECT_TRUE(cases[3].message.contains(QStringLiteral("abc"))) << cases[3].message.toStdString();
    EXPECT_EQ(ErrorOf([] {
                  TParamsDB::New(QStringLiteral("db"))->fromJson(static_cast<const TJsonObject*>(nullptr));
              }),
              QStringLiteral("JSON Object invalid!"));
    // A bare nullptr has to select the object overload too; treated as empty text it would change
    // nothing and raise no error.
    EXPECT_EQ(ErrorOf([] { TParamsDB::New(QStringLiteral("db"))->fromJson(nullptr); }),
              QStringLiteral("JSON Object invalid!"));
}

} // namespace
