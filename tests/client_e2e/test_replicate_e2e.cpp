// Tables replicated by the client data module through the real server, from sources of every
// kind to destinations of every kind, in both packet modes.
#include "client/engine/u_DM.h"
#include "common/dataset/value_text.h"
#include "common/json/json.h"
#include "tests/support/client_data.h"
#include "tests/support/client_folder.h"
#include "tests/support/server_environment.h"

#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <utility>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::testsupport;

namespace {

using TProgress = std::vector<std::pair<int, int>>;

// A row as the JSON packet format carries it: that format writes numbers with 15 significant
// digits. NULLs travel as JSON null; the binary stream keeps every value exactly.
std::vector<TItem> AsCarried(std::vector<TItem> aItems, bool aBinary) {
    if (aBinary)
        return aItems;
    for (TItem& item : aItems) {
        if (item.Ratio)
            item.Ratio = QString::number(*item.Ratio, 'g', 15).toDouble();
    }
    return aItems;
}

// Points the client's settings at aSource and aDest through the real server (packets of aPacket
// rows) and replicates aTable by its key id and aFields; in the binary mode, which the probe must
// choose, when aBinary. The run's result.
bool ReplicateById(TClientFolder& aFolder, const TTestDatabase& aSource, const TTestDatabase& aDest,
                   const QString& aTable, const QStringList& aFields, int aPacket, bool aBinary) {
    aSource.WriteSection(QStringLiteral("Origem"));
    aDest.WriteSection(QStringLiteral("Destino"));
    aFolder.WriteSrv(ServerUrl(), aPacket);
    TJsonObject descriptor;
    descriptor.Parse(QStringLiteral(R"({"teble_name":"%1","pks":["id"],"fields":["%2"]})")
                         .arg(aTable, aFields.join(QStringLiteral("\",\""))));
    TDM dm;
    if (aBinary) {
        dm.checkRequest();
        if (!dm.BinaryRequest()) {
            ADD_FAILURE() << "the real server of the same build must select the binary mode";
            return false;
        }
    }
    return dm.ReplicateTable(&descriptor);
}

// A source and a destination table of the same name, the client's settings pointing at both and
// at the real server (packets of 100 rows, control field ctrl).
class SourceToDestination {
protected:
    bool Prepare(TKind aSource, TKind aDest, const QString& aDestExtraDdl = {}) {
        FSource = TTestDatabase::Create(aSource);
        FDest = TTestDatabase::Create(aDest);
        if (!FSource || !FDest)
            return false;
        FTable = testsupport::UniqueName(QStringLiteral("ce_items"));
        FSource->CreateTable(FTable, FSource->ItemsDdl(FTable, true));
        QString destDdl = FDest->ItemsDdl(FTable, false);
        if (!aDestExtraDdl.isEmpty())
            destDdl.insert(destDdl.size() - 1, QStringLiteral(", ") + aDestExtraDdl.arg(FTable));
        FDest->CreateTable(FTable, destDdl);
        FSource->WriteSection(QStringLiteral("Origem"));
        FDest->WriteSection(QStringLiteral("Destino"));
        FFolder.WriteSrv(ServerUrl(), 100);
        FDescriptor.Parse(ItemsDescriptorText(FTable));
        FDM.Progress([this](int aPacote, int aQtd) { FProgress.emplace_back(aPacote, aQtd); });
        return true;
    }

    std::map<int, QString> Ctrl() { return ReadCtrl(*FSource, FTable); }

    TClientFolder FFolder;
    std::unique_ptr<TTestDatabase> FSource;
    std::unique_ptr<TTestDatabase> FDest;
    QString FTable;
    TJsonObject FDescriptor;
    TProgress FProgress;
    TDM FDM; // declared last: its source connection ends before the databases and the folder
};

// ---- whole tables, every kind on each side, both modes ------------------------------------------

class ReplicateTableE2E : public SourceToDestination,
                          public ::testing::TestWithParam<std::tuple<std::pair<TKind, TKind>, bool>> {
protected:
    bool Binary() const { return std::get<1>(GetParam()); }
    void SetUp() override {
        ASSERT_TRUE(Prepare(std::get<0>(GetParam()).first, std::get<0>(GetParam()).second));
        if (Binary()) {
            FDM.checkRequest();
            ASSERT_TRUE(FDM.BinaryRequest())
                << "the real server of the same build must select the binary mode";
        } else {
            ASSERT_FALSE(FDM.BinaryRequest()) << "a data module starts in the JSON mode";
        }
    }
};

TEST_P(ReplicateTableE2E, UnsentRowsArriveInPacketsWithEveryValueAndAreMarked) {
    const std::vector<TItem> unsent = MakeItems(237);
    std::vector<TItem> all = unsent;
    // Rows already sent, with another control value and with none: never selected, never touched.
    all.push_back(MakeItem(238, 1));
    all.push_back(MakeItem(239, 2));
    all.push_back(MakeItem(240, std::nullopt));
    InsertItems(*FSource, FTable, all);
    const QString descriptorText = FDescriptor.Stringify();

    EXPECT_TRUE(FDM.ReplicateTable(&FDescriptor));

    EXPECT_EQ(FProgress, (TProgress{{1, 100}, {2, 100}, {3, 37}}));
    EXPECT_EQ(FDescriptor.Stringify(), descriptorText) << "the caller's descriptor is left unchanged";
    const std::vector<QStringList> arrived = CanonicalRows(AsCarried(unsent, Binary()));
    ExpectSameRows(ReadItems(*FDest, FTable), arrived);

    std::map<int, QString> expectedCtrl;
    for (int id = 1; id <= 238; ++id)
        expectedCtrl[id] = QStringLiteral("1");
    expectedCtrl[239] = QStringLiteral("2");
    expectedCtrl[240] = QStringLiteral("<null>");
    EXPECT_EQ(Ctrl(), expectedCtrl);
    // Marking changed nothing but the control column.
    ExpectSameRows(ReadItems(*FSource, FTable), CanonicalRows(all));

    // A second run finds nothing to send: no packet, no progress, the destination as it was.
    FProgress.clear();
    FDM.CloseConnection();
    EXPECT_TRUE(FDM.ReplicateTable(&FDescriptor));
    EXPECT_TRUE(FProgress.empty());
    ExpectSameRows(ReadItems(*FDest, FTable), arrived);
    EXPECT_EQ(Ctrl(), expectedCtrl);
}

TEST_P(ReplicateTableE2E, RowsResetToZeroAreSentAgainAndUpdateTheDestination) {
    std::vector<TItem> items = MakeItems(5);
    InsertItems(*FSource, FTable, items);
    ASSERT_TRUE(FDM.ReplicateTable(&FDescriptor));

    // The source changes two rows and puts them back to "not sent".
    FSource->Exec({QStringLiteral("UPDATE %1 SET name = 'mudou ção', big = NULL, ctrl = 0 WHERE id IN (2, 4)")
                       .arg(FTable)});
    for (int i : {1, 3}) {
        items[static_cast<size_t>(i)].Name = QStringLiteral("mudou ção");
        items[static_cast<size_t>(i)].Big.reset();
    }
    FProgress.clear();
    FDM.CloseConnection();
    EXPECT_TRUE(FDM.ReplicateTable(&FDescriptor));
    EXPECT_EQ(FProgress, (TProgress{{1, 2}}));
    ExpectSameRows(ReadItems(*FDest, FTable), CanonicalRows(AsCarried(items, Binary())));
    for (const auto& [id, ctrl] : Ctrl())
        EXPECT_EQ(ctrl, QStringLiteral("1")) << "row " << id;
}

std::string PairName(const ::testing::TestParamInfo<ReplicateTableE2E::ParamType>& aInfo) {
    const auto& [kinds, binary] = aInfo.param;
    return (KindName(kinds.first) + QStringLiteral("To") + KindName(kinds.second) +
            (binary ? QStringLiteral("Binary") : QStringLiteral("Json")))
        .toStdString();
}

// Each kind appears at least once as source and once as destination, in both packet modes.
const auto kKindPairs = ::testing::Combine(
    ::testing::Values(std::pair{TKind::SQLite, TKind::PG}, std::pair{TKind::PG, TKind::MySQL},
                      std::pair{TKind::MySQL, TKind::FB}, std::pair{TKind::FB, TKind::SQLite},
                      std::pair{TKind::SQLite, TKind::SQLite}),
    ::testing::Bool());

INSTANTIATE_TEST_SUITE_P(Kinds, ReplicateTableE2E, kKindPairs, PairName);

// ---- names the databases must quote --------------------------------------------------------------

// A table named in mixed case with a blank, columns named by reserved words and in mixed case,
// written in json.cfg as the window writes them: plain names in lower case, the others quoted.
class QuotedNamesE2E : public ::testing::TestWithParam<std::tuple<std::pair<TKind, TKind>, bool>> {
protected:
    // aName as the kind's DDL must write it to be the column json.cfg names: a plain name means the
    // unquoted name (Firebird: upper case), a quoted one its exact text.
    static QString Ddl(TKind aKind, const QString& aName, bool aPlain) {
        const QString name = aPlain && aKind == TKind::FB ? aName.toUpper() : aName;
        return aKind == TKind::MySQL ? u'`' + name + u'`' : u'"' + name + u'"';
    }
    static QString CreateSql(TKind aKind, const QString& aTable, bool aWithCtrl) {
        return QStringLiteral(
                   "CREATE TABLE %1 (%2 INTEGER NOT NULL PRIMARY KEY, %3 VARCHAR(20), %4 VARCHAR(20), "
                   "%5 INTEGER%6)")
            .arg(Ddl(aKind, aTable, false), Ddl(aKind, QStringLiteral("Key"), false),
                 Ddl(aKind, QStringLiteral("order"), true), Ddl(aKind, QStringLiteral("desc"), true),
                 Ddl(aKind, QStringLiteral("Valor Total"), false),
                 aWithCtrl ? QStringLiteral(", ctrl INTEGER") : QString());
    }
    static QStringList Rows(const TTestDatabase& aDb, const QString& aTable) {
        const TKind kind = aDb.Kind();
        QSqlQuery query(aDb.Database());
        EXPECT_TRUE(query.exec(
            QStringLiteral("SELECT %1, %2, %3, %4 FROM %5 ORDER BY 1")
                .arg(Ddl(kind, QStringLiteral("Key"), false), Ddl(kind, QStringLiteral("order"), true),
                     Ddl(kind, QStringLiteral("desc"), true), Ddl(kind, QStringLiteral("Valor Total"), false),
                     Ddl(kind, aTable, false))))
            << query.lastError().text().toStdString();
        QStringList rows;
        while (query.next()) {
            QStringList values;
            for (int c = 0; c < 4; ++c)
                values << (query.value(c).isNull() ? QStringLiteral("NULL")
                                                   : query.value(c).toString().trimmed());
            rows << values.join(u'|');
        }
        return rows;
    }
};

TEST_P(QuotedNamesE2E, TablesAndColumnsNamedByReservedWordsOrInMixedCaseArriveAndAreMarked) {
    const auto& [kinds, binary] = GetParam();
    TClientFolder folder;
    auto source = TTestDatabase::Create(kinds.first);
    auto dest = TTestDatabase::Create(kinds.second);
    ASSERT_TRUE(source && dest);
    const QString table = QStringLiteral("Pedido Itens ") + testsupport::UniqueName(QStringLiteral("q"));
    source->CreateTable(Ddl(kinds.first, table, false), CreateSql(kinds.first, table, true));
    dest->CreateTable(Ddl(kinds.second, table, false), CreateSql(kinds.second, table, false));
    const QString sourceTable = Ddl(kinds.first, table, false);
    for (int id = 1; id <= 5; ++id)
        source->Exec({QStringLiteral("INSERT INTO %1 VALUES (%2, 'o%2', 'd%2', %3, 0)")
                          .arg(sourceTable)
                          .arg(id)
                          .arg(id * 100)});
    source->WriteSection(QStringLiteral("Origem"));
    dest->WriteSection(QStringLiteral("Destino"));
    folder.WriteSrv(ServerUrl(), 2);
    TJsonObject descriptor;
    descriptor.Parse(QStringLiteral(R"({"teble_name":"\"%1\"","pks":["\"Key\""],)"
                                    R"("fields":["order","desc","\"Valor Total\""]})")
                         .arg(table));
    const auto replicate = [&] {
        TDM dm;
        if (binary) {
            dm.checkRequest();
            EXPECT_TRUE(dm.BinaryRequest());
        }
        return dm.ReplicateTable(&descriptor);
    };
    ASSERT_TRUE(replicate());
    EXPECT_EQ(Rows(*dest, table), Rows(*source, table));
    EXPECT_EQ(
        source->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE ctrl = 1").arg(sourceTable)).toInt(), 5);

    // Changed rows update the destination's rows by their quoted key.
    source->Exec({QStringLiteral("UPDATE %1 SET %2 = 'mudou', ctrl = 0 WHERE %3 IN (2, 5)")
                      .arg(sourceTable, Ddl(kinds.first, QStringLiteral("desc"), true),
                           Ddl(kinds.first, QStringLiteral("Key"), false))});
    ASSERT_TRUE(replicate());
    const QStringList rows = Rows(*dest, table);
    EXPECT_EQ(rows, Rows(*source, table));
    EXPECT_EQ(rows.value(1), QStringLiteral("2|o2|mudou|200"));
    EXPECT_EQ(
        source->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE ctrl = 0").arg(sourceTable)).toInt(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, QuotedNamesE2E, kKindPairs, PairName);

// ---- a packet the destination refuses ----------------------------------------------------------

class RefusedPacket : public SourceToDestination, public ::testing::TestWithParam<TKind> {};

TEST_P(RefusedPacket, RaisesTheServerMessageAndLeavesThatPacketUnmarked) {
    // Row 150 (second packet) breaks a rule of the destination table only.
    ASSERT_TRUE(Prepare(TKind::SQLite, GetParam(), QStringLiteral("CONSTRAINT %1_chk CHECK (id <> 150)")));
    InsertItems(*FSource, FTable, MakeItems(237));

    const QString message = ErrorOf<EServerCallError>([&] { FDM.ReplicateTable(&FDescriptor); });

    EXPECT_TRUE(message.contains(FTable + QStringLiteral("_chk"), Qt::CaseInsensitive))
        << message.toStdString();
    EXPECT_EQ(FProgress, (TProgress{{1, 100}, {2, 100}}));
    const std::map<int, QString> ctrl = Ctrl();
    for (int id = 1; id <= 237; ++id)
        EXPECT_EQ(ctrl.at(id), id <= 100 ? QStringLiteral("1") : QStringLiteral("0")) << "row " << id;
    // The refused packet was rolled back as a whole.
    std::vector<TItem> first = MakeItems(100);
    ExpectSameRows(ReadItems(*FDest, FTable), CanonicalRows(AsCarried(first, false)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedPacket,
                         ::testing::Values(TKind::SQLite, TKind::PG, TKind::MySQL, TKind::FB),
                         [](const auto& aInfo) { return KindName(aInfo.param).toStdString(); });

// ---- a marking statement that fails ------------------------------------------------------------

class MarkingFailure : public SourceToDestination, public ::testing::TestWithParam<TKind> {
protected:
    // A trigger on the source that refuses to mark row 280.
    void RefuseMarkingOf280() {
        const QString t = FTable;
        switch (GetParam()) {
        case TKind::SQLite:
            FSource->Exec({QStringLiteral("CREATE TRIGGER %1_trg BEFORE UPDATE ON %1 WHEN NEW.id = 280 "
                                          "BEGIN SELECT RAISE(ABORT, 'ce mark refused'); END")
                               .arg(t)});
            break;
        case TKind::PG:
            FSource->DropLater(QStringLiteral("DROP FUNCTION %1_fn() CASCADE").arg(t));
            FSource->Exec(
                {QStringLiteral("CREATE FUNCTION %1_fn() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                "IF NEW.id = 280 THEN RAISE EXCEPTION 'ce mark refused'; END IF; "
                                "RETURN NEW; END $$")
                     .arg(t),
                 QStringLiteral("CREATE TRIGGER %1_trg BEFORE UPDATE ON %1 FOR EACH ROW "
                                "EXECUTE FUNCTION %1_fn()")
                     .arg(t)});
            break;
        case TKind::MySQL:
            FSource->Exec({QStringLiteral("CREATE TRIGGER %1_trg BEFORE UPDATE ON %1 FOR EACH ROW BEGIN "
                                          "IF NEW.id = 280 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                                          "'ce mark refused'; END IF; END")
                               .arg(t)});
            break;
        case TKind::FB:
            // Cleanup runs backwards: the trigger goes first, then the exception it raises.
            FSource->DropLater(QStringLiteral("DROP EXCEPTION %1_exc").arg(t));
            FSource->Exec({QStringLiteral("CREATE EXCEPTION %1_exc 'ce mark refused'").arg(t),
                           QStringLiteral("CREATE TRIGGER %1_trg FOR %1 BEFORE UPDATE AS BEGIN "
                                          "IF (NEW.id = 280) THEN EXCEPTION %1_exc; END")
                               .arg(t)});
            FSource->DropLater(QStringLiteral("DROP TRIGGER %1_trg").arg(t));
            break;
        }
    }
};

TEST_P(MarkingFailure, RaisesTheDatabaseMessageAndLeavesThatWholePacketUnmarked) {
    ASSERT_TRUE(Prepare(GetParam(), TKind::SQLite));
    // Packets of 150 rows: the second is marked in two statements (100 keys, then 50), and the
    // second statement fails, after the first succeeded.
    FFolder.WriteSrv(ServerUrl(), 150);
    InsertItems(*FSource, FTable, MakeItems(337));
    RefuseMarkingOf280();

    const QString message = ErrorOf([&] { FDM.ReplicateTable(&FDescriptor); });

    EXPECT_TRUE(message.contains(QStringLiteral("ce mark refused"))) << message.toStdString();
    EXPECT_EQ(FProgress, (TProgress{{1, 150}, {2, 150}}));
    const std::map<int, QString> ctrl = Ctrl();
    // A packet is marked in one transaction: the first packet stays marked; no row of the packet
    // whose marking failed is marked, nor of the packet never read: all are sent again later.
    for (int id = 1; id <= 150; ++id)
        EXPECT_EQ(ctrl.at(id), QStringLiteral("1")) << "row " << id;
    for (int id = 151; id <= 337; ++id)
        EXPECT_EQ(ctrl.at(id), QStringLiteral("0")) << "row " << id;
    EXPECT_EQ(ReadItems(*FDest, FTable).size(), 300u)
        << "the second packet was accepted before marking failed";
}

INSTANTIATE_TEST_SUITE_P(Kinds, MarkingFailure,
                         ::testing::Values(TKind::SQLite, TKind::PG, TKind::MySQL, TKind::FB),
                         [](const auto& aInfo) { return KindName(aInfo.param).toStdString(); });

// ---- a table too wide for the binary mode's header ------------------------------------------------

// The binary mode carries the descriptor in the "x-request" header, which the server reads only up
// to 16,384 characters: a packet whose header would not fit goes in JSON mode and arrives.
TEST(WideTable, PacketWhoseHeaderWouldNotFitGoesInJsonMode) {
    TClientFolder folder;
    auto source = TTestDatabase::Create(TKind::SQLite);
    auto dest = TTestDatabase::Create(TKind::SQLite);
    ASSERT_TRUE(source && dest);
    const QString table = testsupport::UniqueName(QStringLiteral("ce_wide"));
    QStringList columns;
    for (int c = 0; c < 600; ++c)
        columns << QStringLiteral("a_rather_long_column_%1").arg(c, 3, 10, QLatin1Char('0'));
    const QString columnsDdl = columns.join(QStringLiteral(" INTEGER, ")) + QStringLiteral(" INTEGER");
    source->CreateTable(
        table,
        QStringLiteral("CREATE TABLE %1 (id INTEGER PRIMARY KEY, %2, ctrl INTEGER)").arg(table, columnsDdl));
    dest->CreateTable(table,
                      QStringLiteral("CREATE TABLE %1 (id INTEGER PRIMARY KEY, %2)").arg(table, columnsDdl));
    QStringList values;
    for (int c = 0; c < columns.size(); ++c)
        values << QString::number(c);
    for (int id = 1; id <= 3; ++id)
        source->Exec(
            {QStringLiteral("INSERT INTO %1 VALUES (%2, %3, 0)").arg(table).arg(id).arg(values.join(u','))});
    EXPECT_TRUE(ReplicateById(folder, *source, *dest, table, columns, 2, true));

    EXPECT_EQ(dest->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toInt(), 3);
    EXPECT_EQ(dest->Scalar(QStringLiteral("SELECT SUM(a_rather_long_column_599) FROM %1").arg(table)).toInt(),
              3 * 599);
    EXPECT_EQ(source->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE ctrl = 1").arg(table)).toInt(), 3);
}

// ---- date-times and times to the microsecond, source database -> wire -> destination database ------

// Each kind in its own dialect: a timestamp and a time of day that hold microseconds (Firebird
// 100 µs units; SQLite keeps the text it is given), and the unit they keep.
struct TTemporalDdl {
    const char* Timestamp;
    const char* Time;
    qint64 Unit; // µs
};

TTemporalDdl TemporalDdl(TKind aKind) {
    switch (aKind) {
    case TKind::PG:
        return {"timestamp(6)", "time(6)", 1};
    case TKind::MySQL:
        return {"DATETIME(6)", "TIME(6)", 1};
    case TKind::FB:
        return {"TIMESTAMP", "TIME", 100};
    case TKind::SQLite:
        break;
    }
    return {"TIMESTAMP", "TIME", 1};
}

// The column as text, in the kind's dialect.
QString TemporalText(TKind aKind, const QString& aColumn) {
    switch (aKind) {
    case TKind::PG:
        return QStringLiteral("CAST(%1 AS TEXT)").arg(aColumn);
    case TKind::MySQL:
        return QStringLiteral("CAST(%1 AS CHAR)").arg(aColumn);
    case TKind::FB:
        return QStringLiteral("CAST(%1 AS VARCHAR(24))").arg(aColumn);
    case TKind::SQLite:
        break;
    }
    return aColumn;
}

class MicrosecondsE2E : public ::testing::TestWithParam<std::pair<TKind, TKind>> {};

TEST_P(MicrosecondsE2E, DateTimesAndTimesArriveAsTheSourceHoldsThemInBinaryMode) {
    const auto [sourceKind, destKind] = GetParam();
    TClientFolder folder;
    auto source = TTestDatabase::Create(sourceKind);
    auto dest = TTestDatabase::Create(destKind);
    ASSERT_TRUE(source && dest);
    const QString table = testsupport::UniqueName(QStringLiteral("ce_micro"));
    const auto ddl = [&](TKind aKind, bool aCtrl) {
        const TTemporalDdl types = TemporalDdl(aKind);
        return QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, ts %2, tm %3%4)")
            .arg(table, QLatin1String(types.Timestamp), QLatin1String(types.Time),
                 aCtrl ? QStringLiteral(", ctrl INTEGER") : QString());
    };
    source->CreateTable(table, ddl(sourceKind, true));
    dest->CreateTable(table, ddl(destKind, false));
    const struct {
        int Id;
        const char* Ts; // nullptr: NULL
        const char* Tm;
    } cases[] = {
        {1, "2026-12-14 09:56:36.584534", "23:59:59.999999"},
        {2, "1969-07-20 20:17:40.000001", "00:00:00.000001"}, // before 1970
        {3, "2024-02-29 23:59:59.999999", "12:00:00.123"},
        {4, nullptr, nullptr},
    };
    const QString timestampLiteral = sourceKind == TKind::SQLite ? QStringLiteral("'%1'")
                                     : sourceKind == TKind::FB   ? QStringLiteral("CAST('%1' AS TIMESTAMP)")
                                                                 : QStringLiteral("TIMESTAMP '%1'");
    const QString timeLiteral = sourceKind == TKind::SQLite ? QStringLiteral("'%1'")
                                : sourceKind == TKind::FB   ? QStringLiteral("CAST('%1' AS TIME)")
                                                            : QStringLiteral("TIME '%1'");
    const auto literal = [](const QString& aForm, const char* aText, qint64 aUnit) {
        if (!aText)
            return QStringLiteral("NULL");
        // Firebird reads at most four fraction digits.
        QString text = QString::fromLatin1(aText);
        if (aUnit == 100)
            text.truncate(text.indexOf(u'.') + 5);
        return aForm.arg(text);
    };
    const qint64 sourceUnit = TemporalDdl(sourceKind).Unit;
    for (const auto& c : cases)
        source->Exec(
            {QStringLiteral("INSERT INTO %1 (id, ts, tm, ctrl) VALUES (%2, %3, %4, 0)")
                 .arg(table)
                 .arg(c.Id)
                 .arg(literal(timestampLiteral, c.Ts, sourceUnit), literal(timeLiteral, c.Tm, sourceUnit))});
    EXPECT_TRUE(
        ReplicateById(folder, *source, *dest, table, {QStringLiteral("ts"), QStringLiteral("tm")}, 3, true));

    // Compared as microseconds, cut to the coarser unit of the two databases: never rounded, never
    // shifted by a time zone.
    const qint64 unit = std::max(sourceUnit, TemporalDdl(destKind).Unit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        const auto read = [&](const char* aColumn) {
            const QVariant v = dest->Scalar(QStringLiteral("SELECT %1 FROM %2 WHERE id = %3")
                                                .arg(TemporalText(destKind, QLatin1String(aColumn)), table)
                                                .arg(c.Id));
            return v.isNull() ? QStringLiteral("NULL") : v.toString().trimmed();
        };
        if (!c.Ts) {
            EXPECT_EQ(read("ts"), QStringLiteral("NULL"));
            EXPECT_EQ(read("tm"), QStringLiteral("NULL"));
            continue;
        }
        TMicroDateTime expectedTs, ts;
        ASSERT_TRUE(ParseIsoDateTime(QString::fromLatin1(c.Ts), &expectedTs));
        expectedTs.Usecs -= expectedTs.Usecs % unit;
        ASSERT_TRUE(ParseIsoDateTime(read("ts"), &ts)) << read("ts").toStdString();
        EXPECT_EQ(FormatIsoDateTime(ts), FormatIsoDateTime(expectedTs));
        TMicroTime expectedTm, tm;
        ASSERT_TRUE(ParseIsoTime(QString::fromLatin1(c.Tm), &expectedTm));
        expectedTm.Usecs -= expectedTm.Usecs % unit;
        ASSERT_TRUE(ParseIsoTime(read("tm"), &tm)) << read("tm").toStdString();
        EXPECT_EQ(FormatIsoTime(tm), FormatIsoTime(expectedTm));
    }
    EXPECT_EQ(source->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE ctrl = 1").arg(table)).toInt(), 4);
}

// Each kind appears once as source and once as destination.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MicrosecondsE2E,
    ::testing::Values(std::pair{TKind::PG, TKind::MySQL}, std::pair{TKind::MySQL, TKind::FB},
                      std::pair{TKind::FB, TKind::SQLite}, std::pair{TKind::SQLite, TKind::PG}),
    [](const auto& aInfo) {
        return (KindName(aInfo.param.first) + QStringLiteral("To") + KindName(aInfo.param.second))
            .toStdString();
    });

// ---- instants: the same point in time whatever the sessions' time zone ----------------------------

// PostgreSQL's sessions (the client's source, the server's destination) in a zone that is not
// UTC, as a database or role set to local time leaves them; restored at the end. A timestamptz
// leaves a PostgreSQL source as its instant and enters a PostgreSQL destination as the same
// instant (PostgreSQL to PostgreSQL is the two halves: one test database cannot be both sides).
class InstantsE2E : public ::testing::TestWithParam<std::tuple<std::pair<TKind, TKind>, bool>> {
protected:
    void SetUp() override {
        FHadZone = qEnvironmentVariableIsSet("PGTZ");
        FZone = qgetenv("PGTZ");
        qputenv("PGTZ", "America/Sao_Paulo");
    }
    void TearDown() override {
        if (FHadZone)
            qputenv("PGTZ", FZone);
        else
            qunsetenv("PGTZ");
    }

private:
    bool FHadZone = false;
    QByteArray FZone;
};

// The rows as "id|instant in UTC|clock time", each date-time in one text form.
QStringList InstantRows(const TTestDatabase& aDb, const QString& aTable) {
    const bool pg = aDb.Kind() == TKind::PG;
    QSqlQuery query(aDb.Database());
    EXPECT_TRUE(
        query.exec(pg ? QStringLiteral("SELECT id, CAST(at AT TIME ZONE 'UTC' AS TEXT), CAST(ts AS TEXT) "
                                       "FROM %1 ORDER BY id")
                            .arg(aTable)
                      : QStringLiteral("SELECT id, at, ts FROM %1 ORDER BY id").arg(aTable)));
    QStringList rows;
    while (query.next()) {
        QStringList cells{query.value(0).toString()};
        for (int i = 1; i <= 2; ++i) {
            TMicroDateTime value;
            if (query.isNull(i))
                cells << QStringLiteral("NULL");
            else if (ParseIsoDateTime(query.value(i).toString(), &value))
                cells << FormatIsoDateTime(value);
            else
                cells << QStringLiteral("unreadable: ") + query.value(i).toString();
        }
        rows << cells.join(u'|');
    }
    return rows;
}

TEST_P(InstantsE2E, TimestampWithTimeZoneKeepsItsInstantAndTimestampItsClockTime) {
    const auto [kinds, binary] = GetParam();
    TClientFolder folder;
    auto source = TTestDatabase::Create(kinds.first);
    auto dest = TTestDatabase::Create(kinds.second);
    ASSERT_TRUE(source && dest);
    const QString table = testsupport::UniqueName(QStringLiteral("ce_instant"));
    const QString ddl = QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, at %2, ts %3%4)");
    const auto create = [&](TTestDatabase& aDb, bool aCtrl) {
        const bool pg = aDb.Kind() == TKind::PG;
        aDb.CreateTable(table,
                        ddl.arg(table, pg ? QStringLiteral("timestamptz(6)") : QStringLiteral("TIMESTAMP"),
                                pg ? QStringLiteral("timestamp(6)") : QStringLiteral("TIMESTAMP"),
                                aCtrl ? QStringLiteral(", ctrl INTEGER") : QString()));
    };
    create(*source, true);
    create(*dest, false);
    // A PostgreSQL source says each instant with its own offset; a SQLite one holds UTC clock times.
    const bool pgSource = source->Kind() == TKind::PG;
    source->Exec({QStringLiteral("INSERT INTO %1 (id, at, ts, ctrl) VALUES "
                                 "(1, '2026-01-15 02:30:00.123456%2', '2026-01-15 02:30:00.123456', 0), "
                                 "(2, '1969-07-21 01:17:40%2', '1969-07-21 01:17:40', 0), "
                                 "(3, '%3', '2026-03-08 23:59:59.999999', 0), "
                                 "(4, NULL, NULL, 0)")
                      .arg(table, pgSource ? QStringLiteral("+00") : QString(),
                           pgSource ? QStringLiteral("2026-03-08 23:59:59.999999-08")
                                    : QStringLiteral("2026-03-09 07:59:59.999999"))});
    EXPECT_TRUE(ReplicateById(folder, *source, *dest, table, {QStringLiteral("at"), QStringLiteral("ts")}, 2,
                              binary));

    // The JSON packet carries date-times to the millisecond, the binary one to the microsecond.
    const QString us = binary ? QStringLiteral("456") : QString();
    const QString ninesUs = binary ? QStringLiteral("999") : QString();
    const QStringList arrived{
        QStringLiteral("1|2026-01-15 02:30:00.123%1|2026-01-15 02:30:00.123%1").arg(us),
        QStringLiteral("2|1969-07-21 01:17:40|1969-07-21 01:17:40"),
        QStringLiteral("3|2026-03-09 07:59:59.999%1|2026-03-08 23:59:59.999%1").arg(ninesUs),
        QStringLiteral("4|NULL|NULL")};
    EXPECT_EQ(InstantRows(*source, table),
              (QStringList{QStringLiteral("1|2026-01-15 02:30:00.123456|2026-01-15 02:30:00.123456"),
                           QStringLiteral("2|1969-07-21 01:17:40|1969-07-21 01:17:40"),
                           QStringLiteral("3|2026-03-09 07:59:59.999999|2026-03-08 23:59:59.999999"),
                           QStringLiteral("4|NULL|NULL")}));
    EXPECT_EQ(InstantRows(*dest, table), arrived);
}

INSTANTIATE_TEST_SUITE_P(Kinds, InstantsE2E,
                         ::testing::Combine(::testing::Values(std::pair{TKind::PG, TKind::SQLite},
                                                              std::pair{TKind::SQLite, TKind::PG}),
                                            ::testing::Bool()),
                         [](const auto& aInfo) {
                             const auto kinds = std::get<0>(aInfo.param);
                             return (KindName(kinds.first) + QStringLiteral("To") + KindName(kinds.second) +
                                     (std::get<1>(aInfo.param) ? QStringLiteral("Binary")
                                                               : QStringLiteral("Json")))
                                 .toStdString();
                         });

// ---- a SQLite source's numerics: what SQLite stores, not a 15-digit text of it ---------------------

// SQLite keeps a NUMERIC column's values as integers or doubles (their storage class per value):
// each leaves as the exact decimal of what is stored (a double by its shortest text that reads
// back the same), so a PostgreSQL numeric gets every digit and a NUMERIC(38,10) every value that
// fits it. The binary packet carries decimals as exact text; JSON carries doubles by its format.
TEST(SqliteNumerics, StoredIntegersAndDoublesArriveWithEveryDigit) {
    TClientFolder folder;
    auto source = TTestDatabase::Create(TKind::SQLite);
    auto dest = TTestDatabase::Create(TKind::PG);
    ASSERT_TRUE(source && dest);
    const QString table = testsupport::UniqueName(QStringLiteral("ce_numeric"));
    source->CreateTable(table, QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, a NUMERIC, "
                                              "b NUMERIC(38,10), ctrl INTEGER)")
                                   .arg(table));
    dest->CreateTable(
        table,
        QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, a numeric, b numeric(38,10))")
            .arg(table));
    source->Exec(
        {QStringLiteral("INSERT INTO %1 (id, a, b, ctrl) VALUES (1, 0.1 + 0.2, 9.999999999999999e27, 0), "
                        "(2, 12345678901234567, -0.5, 0), (3, NULL, 1e-10, 0), "
                        "(4, 123456789.123456789, 2.5e-7, 0)")
             .arg(table)});
    ASSERT_EQ(source
                  ->Scalar(QStringLiteral("SELECT group_concat(typeof(a) || '/' || typeof(b), ',') FROM "
                                          "(SELECT a, b FROM %1 ORDER BY id)")
                               .arg(table))
                  .toString(),
              QStringLiteral("real/real,integer/real,null/real,real/real"));
    EXPECT_TRUE(
        ReplicateById(folder, *source, *dest, table, {QStringLiteral("a"), QStringLiteral("b")}, 10, true));

    EXPECT_EQ(dest->Scalar(QStringLiteral(
                               "SELECT string_agg(id || '|' || COALESCE(CAST(a AS TEXT), 'NULL') || '|' || "
                               "CAST(b AS TEXT), ';' ORDER BY id) FROM %1")
                               .arg(table))
                  .toString(),
              QStringLiteral("1|0.30000000000000004|9999999999999999583119736832.0000000000;"
                             "2|12345678901234567|-0.5000000000;"
                             "3|NULL|0.0000000001;"
                             "4|123456789.12345679|0.0000002500"));
}

TEST(WideTable, HeaderLimitCountsTheHeaderName) {
    // "x-request: " is 11 characters of the 16,384.
    EXPECT_TRUE(FitsInXRequest(QString(16373, u'a')));
    EXPECT_FALSE(FitsInXRequest(QString(16374, u'a')));
    EXPECT_TRUE(FitsInXRequest(QString()));
}

// ---- credentials and the destination test --------------------------------------------------------

class ServerRefusesCredentials : public SourceToDestination, public ::testing::Test {};

TEST_F(ServerRefusesCredentials, EveryCallRaisesNaoAutorizadoAndNothingIsMarked) {
    ASSERT_TRUE(Prepare(TKind::SQLite, TKind::SQLite));
    FFolder.WriteSrv(ServerUrl(), 100, QStringLiteral("ctrl"), kServerUser, QStringLiteral("wrong"));
    InsertItems(*FSource, FTable, MakeItems(3));

    EXPECT_EQ(ErrorOf<EServerCallError>([&] { FDM.checkRequest(); }), QStringLiteral("Não autorizado!"));
    EXPECT_FALSE(FDM.BinaryRequest());
    EXPECT_EQ(ErrorOf<EServerCallError>([&] { FDM.TesteDatabaseDestino(); }),
              QStringLiteral("Não autorizado!"));
    EXPECT_EQ(ErrorOf<EServerCallError>([&] { FDM.ReplicateTable(&FDescriptor); }),
              QStringLiteral("Não autorizado!"));
    for (const auto& [id, ctrl] : Ctrl())
        EXPECT_EQ(ctrl, QStringLiteral("0")) << "row " << id;
    EXPECT_TRUE(ReadItems(*FDest, FTable).empty());
}

class DestinationTest : public ::testing::TestWithParam<TKind> {
protected:
    TClientFolder FFolder;
};

TEST_P(DestinationTest, PassesForAReachableDestinationAndRaisesTheDatabaseErrorOtherwise) {
    auto dest = TTestDatabase::Create(GetParam());
    ASSERT_TRUE(dest);
    FFolder.WriteSrv(ServerUrl(), 100);
    TDM dm;

    dest->WriteSection(QStringLiteral("Destino"));
    EXPECT_TRUE(dm.TesteDatabaseDestino());

    if (GetParam() == TKind::SQLite) {
        // A SQLite destination that does not exist is refused rather than created.
        auto params = TParamsDB::New(QStringLiteral("Destino"));
        params->TipoSgdb(tpSQLite)->Database(FFolder.Path() + QStringLiteral("/missing.db"))->WriteIni();
    } else {
        dest->WriteSection(QStringLiteral("Destino"), QStringLiteral("wrong-password"));
    }
    const QString message = ErrorOf<EServerCallError>([&] { dm.TesteDatabaseDestino(); });
    EXPECT_FALSE(message.isEmpty());
    EXPECT_NE(message, QStringLiteral("Não autorizado!"));
    EXPECT_NE(message, QStringLiteral("Teste de conexão ok!"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DestinationTest,
                         ::testing::Values(TKind::SQLite, TKind::PG, TKind::MySQL, TKind::FB),
                         [](const auto& aInfo) { return KindName(aInfo.param).toStdString(); });

} // namespace
