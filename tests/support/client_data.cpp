/*
 * Gives tests one interface over a SQLite file or a test server, and builds, inserts, reads back
 * and compares the rows of a standard table. TTestDatabase::Create sets either FSqlite or
 * FConnection, and statements then run through the one that is set. MakeItem derives a row from
 * its id, InsertItems binds it, and ReadItems fetches it as text. Expected and stored values both
 * pass through Canonical, so ExpectSameRows compares plain strings whatever type a driver
 * returned. The value lists, the select and Canonical's case numbers must keep the same column
 * order.
 */
#include "tests/support/client_data.h"

#include "common/core/Exception.h"
#include "common/database/db_connection.h"
#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <ostream>
#include <typeinfo>

namespace kolvane::testsupport {

namespace {

// SQLite has no server and would fall into the default as FB, so callers must handle it first, as
// KindName and Create do.
testsupport::TTestServer ServerOf(TKind aKind) {
    switch (aKind) {
    case TKind::PG:
        return testsupport::TTestServer::PG;
    case TKind::MySQL:
        return testsupport::TTestServer::MySQL;
    default:
        return testsupport::TTestServer::FB;
    }
}

// An empty optional becomes a null QVariant that still carries the type T, so a NULL is bound with
// its column's type and Canonical sees isNull().
template <typename T> QVariant Value(const std::optional<T>& aValue) {
    return aValue ? QVariant::fromValue(*aValue) : QVariant(QMetaType::fromType<T>());
}

QString NullText() {
    return QStringLiteral("<null>");
}

QString Text(const QVariant& aValue) {
    return aValue.typeId() == QMetaType::QByteArray ? QString::fromUtf8(aValue.toByteArray())
                                                    : aValue.toString();
}

// Formats the date and clock time as they stand, with no zone conversion, and pads to three
// decimals so that 01:30:00 and 01:30:00.000 give the same text.
QString TimestampText(const QDateTime& aValue) {
    return aValue.date().toString(Qt::ISODate) + u' ' +
           aValue.time().toString(QStringLiteral("HH:mm:ss.zzz"));
}

// Column index of the canonical row -> comparable text.
QString Canonical(int aColumn, const QVariant& aValue) {
    // Checked before the type conversions, which would turn a NULL into 0 or an empty text and
    // hide the difference.
    if (aValue.isNull())
        return NullText();
    switch (aColumn) {
    case 0: // id
    case 2: // big
        return QString::number(aValue.toLongLong());
    case 1: // code
    case 3: // name
    case 9: // memo
        return Text(aValue);
    // Two fixed decimals remove differences in how a number is written: "12.5" and "12.50" both
    // become "12.50". The amounts made by MakeItem have about 12 digits, well within what a double
    // keeps.
    case 4: // amount
        return QString::number(Text(aValue).toDouble(), 'f', 2);
    // 17 significant digits tell any two different doubles apart, so a ratio that lost its last
    // bit in storage shows up as a difference.
    case 5: // ratio
        return QString::number(Text(aValue).toDouble(), 'g', 17);
    case 6: // d
        if (aValue.typeId() == QMetaType::QDate)
            return aValue.toDate().toString(Qt::ISODate);
        // Text that also carries a time keeps just its first ten characters: "2024-02-29T00:00:00"
        // becomes "2024-02-29".
        return Text(aValue).left(10);
    case 7: { // ts
        if (aValue.typeId() == QMetaType::QDateTime)
            return TimestampText(aValue.toDateTime());
        // Read as clock time: parsing it as local time would reject 02:30 on a day clocks spring forward.
        QString text = Text(aValue).trimmed();
        // A trailing Z is dropped without shifting the time: "2024-03-10T02:30:00.123Z" and
        // "2024-03-10 02:30:00.123" both end as "2024-03-10 02:30:00.123".
        if (text.endsWith(u'Z'))
            text.chop(1);
        const QDate date = QDate::fromString(text.left(10), Qt::ISODate);
        const QTime time = QTime::fromString(text.mid(11), Qt::ISODateWithMs);
        // The size test comes before text[10], so a short text is not indexed past its end. Text
        // that cannot be parsed is returned with a prefix, which makes the comparison fail and
        // shows the value received.
        return date.isValid() && time.isValid() && text.size() > 11 && (text[10] == u'T' || text[10] == u' ')
                   ? TimestampText(QDateTime(date, time, Qt::UTC))
                   : QStringLiteral("unreadable: ") + text;
    }
    case 8: { // flag
        // The flag may arrive as text, as a bool or as a number. The three branches reduce it to
        // "1" or "0"; text other than 1, t or true counts as "0".
        if (aValue.typeId() == QMetaType::QString) {
            const QString text = aValue.toString().trimmed().toLower();
            return text == u"1" || text == u"t" || text == u"true" ? QStringLiteral("1")
                                                                   : QStringLiteral("0");
        }
        if (aValue.typeId() == QMetaType::Bool)
            return aValue.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        return aValue.toLongLong() != 0 ? QStringLiteral("1") : QStringLiteral("0");
    }
    case 10: // data
        // Hex keeps zero bytes and bytes that are not valid text visible in a failure message.
        return QString::fromLatin1(aValue.toByteArray().toHex());
    }
    return {};
}

} // namespace

// ---- TTestDatabase --------------------------------------------------------------------------

QString KindName(TKind aKind) {
    return aKind == TKind::SQLite ? QStringLiteral("SQLite") : testsupport::ServerName(ServerOf(aKind));
}

// Returns nullptr when the file does not open or there is no server. The half-built object
// destroyed then has an empty FDrops, so its destructor runs no statement on the missing
// connection.
std::unique_ptr<TTestDatabase> TTestDatabase::Create(TKind aKind) {
    std::unique_ptr<TTestDatabase> db(new TTestDatabase(aKind));
    if (aKind == TKind::SQLite) {
        db->FSqlite = std::make_unique<TSqliteFile>();
        return db->FSqlite->IsOpen() ? std::move(db) : nullptr;
    }
    db->FServer = testsupport::TestDb(ServerOf(aKind));
    if (!db->FServer)
        return nullptr;
    db->FConnection = std::make_unique<testsupport::TTestConnection>(*db->FServer);
    return db;
}

// Drops run in reverse order of registration, so an object made later, which may depend on an
// earlier one, goes first. Each drop has its own try: a failed one is reported as a test failure,
// the rest still run, and the Exception does not leave the destructor. The connection is still
// there, because members are destroyed after this body.
TTestDatabase::~TTestDatabase() {
    for (auto it = FDrops.crbegin(); it != FDrops.crend(); ++it) {
        try {
            Exec({*it});
        } catch (const Exception& e) {
            ADD_FAILURE() << "cleanup failed: " << e.what();
        }
    }
}

TTipoSgdb KindTipo(TKind aKind) {
    switch (aKind) {
    case TKind::PG:
        return tpPG;
    case TKind::MySQL:
        return tpMySQL;
    case TKind::FB:
        return tpFB;
    case TKind::SQLite:
        break;
    }
    return tpSQLite;
}

// The password override applies to server kinds; for SQLite the section holds just the type and
// the file path, and aPassword is ignored.
void TTestDatabase::WriteSection(const QString& aSecao, const QString& aPassword) const {
    if (FKind == TKind::SQLite) {
        TParamsDB::New(aSecao)->TipoSgdb(tpSQLite)->Database(FSqlite->Path())->WriteIni();
        return;
    }
    auto params = testsupport::TestParams(*FServer, aSecao);
    if (!aPassword.isEmpty())
        params->Password(aPassword);
    params->WriteIni();
}

// Relies on Create having set one of the two pointers; FSqlite is dereferenced whenever
// FConnection is empty.
QSqlDatabase TTestDatabase::Database() const {
    return FConnection ? FConnection->Database() : FSqlite->Database();
}

void TTestDatabase::Exec(const QStringList& aStatements) const {
    if (FConnection)
        FConnection->Exec(aStatements);
    else
        FSqlite->Exec(aStatements);
}

QVariant TTestDatabase::Scalar(const QString& aSql) const {
    return QueryValue(Database(), aSql);
}

// The drop is registered after the create has succeeded. If Exec raises, nothing is queued, and
// the destructor does not try to drop a table that was not made.
void TTestDatabase::CreateTable(const QString& aName, const QString& aCreateSql) {
    Exec({aCreateSql});
    DropLater(QStringLiteral("DROP TABLE %1").arg(aName));
}

// Takes a complete statement, which the destructor runs unchanged.
void TTestDatabase::DropLater(const QString& aDropSql) {
    FDrops << aDropSql;
}

// The column names are the same in each dialect, since the insert and select texts are shared. PG
// and MySQL ask for three fractional digits in ts because the items carry milliseconds; a plain
// MySQL DATETIME would lose them. InsertItems names ctrl, so a table to be filled by it needs
// aWithCtrl.
QString TTestDatabase::ItemsDdl(const QString& aName, bool aWithCtrl) const {
    QString columns;
    switch (FKind) {
    case TKind::SQLite:
        columns =
            QStringLiteral("id INTEGER NOT NULL, code VARCHAR(10) NOT NULL, big BIGINT, name VARCHAR(60), "
                           "amount NUMERIC(15,2), ratio DOUBLE, d DATE, ts TIMESTAMP, flag BOOLEAN, "
                           "memo TEXT, data BLOB");
        break;
    case TKind::PG:
        columns =
            QStringLiteral("id integer NOT NULL, code varchar(10) NOT NULL, big bigint, name varchar(60), "
                           "amount numeric(15,2), ratio double precision, d date, ts timestamp(3), "
                           "flag boolean, memo text, data bytea");
        break;
    case TKind::MySQL:
        columns = QStringLiteral("id INT NOT NULL, code VARCHAR(10) NOT NULL, big BIGINT, name VARCHAR(60), "
                                 "amount DECIMAL(15,2), ratio DOUBLE, d DATE, ts DATETIME(3), flag BOOLEAN, "
                                 "memo TEXT, data LONGBLOB");
        break;
    case TKind::FB:
        columns =
            QStringLiteral("id INTEGER NOT NULL, code VARCHAR(10) NOT NULL, big BIGINT, name VARCHAR(60), "
                           "amount NUMERIC(15,2), ratio DOUBLE PRECISION, d DATE, ts TIMESTAMP, "
                           "flag BOOLEAN, memo BLOB SUB_TYPE TEXT, data BLOB");
        break;
    }
    if (aWithCtrl)
        columns += QStringLiteral(", ctrl INTEGER");
    return QStringLiteral("CREATE TABLE %1 (%2, PRIMARY KEY (id, code))").arg(aName, columns);
}

// ---- the items table ------------------------------------------------------------------------

TItem MakeItem(qint32 aId, std::optional<int> aCtrl) {
    TItem item;
    item.Id = aId;
    // Codes repeat every seven rows, K1 for ids 1 and 8, so the code does not identify a row
    // without the id.
    item.Code = QStringLiteral("K%1").arg(aId % 7);
    // The constant is 2^53 + 1. Even ids give odd values, such as 9007199254740995 for id 2, which
    // a double cannot hold, so a detour through floating point changes them.
    if (aId % 10 != 0)
        item.Big = Q_INT64_C(9007199254740993) + aId;
    if (aId % 11 != 0)
        item.Name = QStringLiteral("Ação nº %1 – çüé € 日本").arg(aId);
    // Id 5 gives "-1000061725.05": the sign because 5 divides the id, then 1000000000 + 12345 * 5,
    // then the id modulo 100 padded to two digits.
    if (aId % 13 != 0)
        item.Amount = QStringLiteral("%1%2.%3")
                          .arg(aId % 5 == 0 ? QStringLiteral("-") : QString())
                          .arg(Q_INT64_C(1000000000) + Q_INT64_C(12345) * aId)
                          .arg(aId % 100, 2, 10, QChar(u'0'));
    // Odd ids are positive and even ids negative. Sevenths mostly have no exact binary form, so
    // they use the full precision of a double.
    if (aId % 17 != 0)
        item.Ratio = (aId % 2 ? 1.0 : -1.0) * aId / 7.0;
    // Id 1 falls on the leap day 2024-02-29 and id 2 on 2024-03-01.
    if (aId % 19 != 0)
        item.D = QDate(2024, 2, 28).addDays(aId);
    // One hour per id: id 1 is 02:30:00.123 on 2024-03-10, a clock time that New York skips that
    // day. Qt::UTC keeps it valid, where local time there would have to move it.
    if (aId % 23 != 0)
        item.Ts = QDateTime(QDate(2024, 3, 10), QTime(1, 30, 0, 123), Qt::UTC).addSecs(3600 * aId);
    if (aId % 29 != 0)
        item.Flag = aId % 2 == 0;
    // The tail is repeated 0 to 49 times, so the text length varies; id 50 has no tail at all.
    if (aId % 31 != 0)
        item.Memo = QStringLiteral("Observação %1: ").arg(aId) + QStringLiteral("ãõ€ ").repeated(aId % 50);
    if (aId % 37 != 0) {
        QByteArray bytes;
        // Length and first byte both follow the id: id 1 gives bytes 1 and 2, and id 255 gives 256
        // bytes from 255 round through 0 to 254, so each byte value occurs.
        for (int i = 0; i < 1 + aId % 256; ++i)
            bytes.append(static_cast<char>((i + aId) % 256));
        item.Data = bytes;
    }
    item.Ctrl = aCtrl;
    return item;
}

// Ids start at 1 and ascend, the order in which ReadItems returns them. A count of zero gives an
// empty list.
std::vector<TItem> MakeItems(int aCount) {
    std::vector<TItem> items;
    for (int id = 1; id <= aCount; ++id)
        items.push_back(MakeItem(id, 0));
    return items;
}

QString ItemsDescriptorText(const QString& aTable) {
    return QStringLiteral(
               "{\"teble_name\":\"%1\",\"pks\":[\"id\",\"code\"],\"fields\":[\"big\",\"name\",\"amount\","
               "\"ratio\",\"d\",\"ts\",\"flag\",\"memo\",\"data\"]}")
        .arg(aTable);
}

void InsertItems(const TTestDatabase& aDb, const QString& aTable, const std::vector<TItem>& aItems) {
    InsertItems(aDb.Database(), aTable, aItems);
}

// The handle is a copy that shares the caller's connection, which must not already be in a
// transaction. Either the whole list is stored or, on the first error, it is rolled back and an
// Exception is raised.
void InsertItems(QSqlDatabase db, const QString& aTable, const std::vector<TItem>& aItems) {
    if (!db.transaction())
        throw Exception(QStringLiteral("cannot start a transaction: ") + SqlErrorText(db.lastError()));
    QString error;
    {
        // The query lives in its own block so that it is destroyed, and its statement released,
        // before the commit or rollback below.
        QSqlQuery insert(db);
        if (!insert.prepare(
                QStringLiteral("INSERT INTO %1 (id, code, big, name, amount, ratio, d, ts, flag, memo, "
                               "data, ctrl) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                    .arg(aTable)))
            error = SqlErrorText(insert.lastError());
        for (const TItem& item : aItems) {
            // Also catches a failed prepare, so nothing is executed in that case.
            if (!error.isEmpty())
                break;
            // The order must match the column list of the INSERT, because the values are bound by
            // position.
            const QVariant values[] = {item.Id,          item.Code,          Value(item.Big),
                                       Value(item.Name), Value(item.Amount), Value(item.Ratio),
                                       Value(item.D),    Value(item.Ts),     Value(item.Flag),
                                       Value(item.Memo), Value(item.Data),   Value(item.Ctrl)};
            for (int i = 0; i < 12; ++i)
                insert.bindValue(i, values[i]);
            if (!insert.exec() || insert.lastError().isValid())
                error = SqlErrorText(insert.lastError());
        }
    }
    // A failed commit sets the error as well, and so takes the same path through rollback and
    // throw.
    if (error.isEmpty() && !db.commit())
        error = SqlErrorText(db.lastError());
    if (!error.isEmpty()) {
        // The error text was saved earlier, so the rollback cannot replace it with its own result.
        db.rollback();
        throw Exception(QStringLiteral("insert into %1: %2").arg(aTable, error));
    }
}

// Gives the expected side of a comparison. ctrl is left out, since ReadCtrl covers it separately.
QStringList CanonicalRow(const TItem& aItem) {
    const QVariant values[] = {aItem.Id,          aItem.Code,          Value(aItem.Big),
                               Value(aItem.Name), Value(aItem.Amount), Value(aItem.Ratio),
                               Value(aItem.D),    Value(aItem.Ts),     Value(aItem.Flag),
                               Value(aItem.Memo), Value(aItem.Data)};
    QStringList row;
    for (int i = 0; i < 11; ++i)
        row << Canonical(i, values[i]);
    return row;
}

std::vector<QStringList> CanonicalRows(const std::vector<TItem>& aItems) {
    std::vector<QStringList> rows;
    for (const TItem& item : aItems)
        rows.push_back(CanonicalRow(item));
    return rows;
}

std::vector<QStringList> ReadItems(const TTestDatabase& aDb, const QString& aTable) {
    QSqlQuery query(aDb.Database());
    // Rows are read once from first to last, so the driver need not cache them; this has to be set
    // before exec.
    query.setForwardOnly(true);
    // Asks the driver for exact numerics as text instead of rounding them to a double first.
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!query.exec(
            QStringLiteral("SELECT id, code, big, name, amount, ratio, d, ts, flag, memo, data FROM %1 "
                           "ORDER BY id")
                .arg(aTable)))
        throw Exception(QStringLiteral("read %1: %2").arg(aTable, SqlErrorText(query.lastError())));
    std::vector<QStringList> rows;
    while (query.next()) {
        QStringList row;
        for (int i = 0; i < 11; ++i)
            row << Canonical(i, query.value(i));
        rows.push_back(row);
    }
    return rows;
}

std::map<int, QString> ReadCtrl(const TTestDatabase& aDb, const QString& aTable) {
    QSqlQuery query(aDb.Database());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT id, ctrl FROM %1").arg(aTable)))
        throw Exception(QStringLiteral("read %1: %2").arg(aTable, SqlErrorText(query.lastError())));
    // Keyed by id alone: if two rows shared an id under different codes, the one read last would
    // remain. The map also makes the row order of the select irrelevant.
    std::map<int, QString> ctrl;
    while (query.next())
        ctrl[query.value(0).toInt()] = query.value(1).isNull() ? NullText() : query.value(1).toString();
    return ctrl;
}

// A differing row count does not stop the check; the rows both sides have are still compared by
// position.
void ExpectSameRows(const std::vector<QStringList>& aActual, const std::vector<QStringList>& aExpected) {
    EXPECT_EQ(aActual.size(), aExpected.size()) << "row count";
    static const char* const kColumns[] = {"id", "code", "big",  "name", "amount", "ratio",
                                           "d",  "ts",   "flag", "memo", "data"};
    int reported = 0;
    // One missing row shifts those after it, so reporting is capped. The cap is tested between
    // rows: a row begun at 19 reports can still add up to 11.
    for (size_t r = 0; r < std::min(aActual.size(), aExpected.size()) && reported < 20; ++r) {
        for (int c = 0; c < 11; ++c) {
            // value(c) gives an empty text for a row that is too short, where an index would go
            // out of range.
            if (aActual[r].value(c) != aExpected[r].value(c)) {
                ADD_FAILURE() << "row " << aExpected[r].value(0).toStdString() << " column " << kColumns[c]
                              << ": got " << aActual[r].value(c).toStdString() << ", expected "
                              << aExpected[r].value(c).toStdString();
                ++reported;
            }
        }
    }
}

} // namespace kolvane::testsupport
