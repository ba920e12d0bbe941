#include "server/apply/apply_sqlite.h"

#include "common/core/Exception.h"
#include "common/database/driver_library.h"
#include "server/apply/bind_text.h"
#include "server/apply/chunk_plan.h"

#include <cmath>

namespace kolvane::server {

namespace {

[[noreturn]] void Fail(sqlite3* aDb) {
    throw Exception(QString::fromUtf8(Sq()->errmsg(aDb)));
}

// Whether the database stores its texts as UTF-8, so that a text converted here is stored as the
// library would store it after converting it itself.
bool StoresUtf8(sqlite3* aDb) {
    sqlite3_stmt* statement = nullptr;
    if (Sq()->prepare(aDb, "PRAGMA encoding", -1, &statement, nullptr) != SQLITE_OK)
        Fail(aDb);
    const bool utf8 = Sq()->step(statement) == SQLITE_ROW &&
                      qstrcmp(reinterpret_cast<const char*>(Sq()->columnText(statement, 0)), "UTF-8") == 0;
    Sq()->finalize(statement);
    return utf8;
}

// One parameter's value in a packet column: where to bind it from.
struct TParam {
    const TPacketColumns::TColumn* Column;
    const TField* Field;
};

class TSqliteStatement {
public:
    // Prepared at its first run: a statement the packet never needs never fails it.
    TSqliteStatement(sqlite3* aDb, QString aSql, std::vector<TParam> aParams, bool aUtf8)
        : FDb(aDb), FSql(std::move(aSql)), FParams(std::move(aParams)), FTexts(FParams.size()), FUtf8(aUtf8) {
    }
    ~TSqliteStatement() { Sq()->finalize(FStatement); }
    TSqliteStatement(const TSqliteStatement&) = delete;
    TSqliteStatement& operator=(const TSqliteStatement&) = delete;

    // Binds row aRow's values and steps once: true when a row came back.
    bool Run(int aRow) {
        if (!FStatement &&
            Sq()->prepare(FDb, FSql.toUtf8().constData(), -1, &FStatement, nullptr) != SQLITE_OK)
            Fail(FDb);
        Sq()->reset(FStatement);
        for (size_t i = 0; i < FParams.size(); ++i)
            if (Bind(int(i) + 1, *FParams[i].Column, aRow, FTexts[i]) != SQLITE_OK)
                Fail(FDb);
        const int rc = Sq()->step(FStatement);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            Fail(FDb);
        Sq()->reset(FStatement);
        return rc == SQLITE_ROW;
    }

private:
    // The value bound as the reference binds it: BindValue's type, then the Qt driver's binding of
    // that type (integers and booleans as integers, unsigned ones as 64-bit, doubles as doubles,
    // texts and decimals as text, currency as its decimal text, dates, date-times and times as
    // their ISO text to the millisecond or, with more, the microsecond, bytes as a BLOB; an empty
    // text or BLOB is never NULL). aText holds a text until the statement has run.
    int Bind(int aIndex, const TPacketColumns::TColumn& aColumn, int aRow, std::string& aText) {
        const TSq& sq = *Sq();
        if (aColumn.IsNull(aRow))
            return sq.bindNull(FStatement, aIndex);
        const auto text = [&] {
            return sq.bindText(FStatement, aIndex, aText.data(), int(aText.size()), SQLITE_STATIC);
        };
        aText.clear();
        switch (aColumn.Storage()) {
        case TFieldStorage::Int32:
            return sq.bindInt(FStatement, aIndex, aColumn.Int32(aRow));
        case TFieldStorage::UInt32:
            return sq.bindInt64(FStatement, aIndex, aColumn.UInt32(aRow));
        case TFieldStorage::Int64:
            return sq.bindInt64(FStatement, aIndex, aColumn.Int64(aRow));
        case TFieldStorage::Boolean:
            return sq.bindInt(FStatement, aIndex, aColumn.Boolean(aRow) ? 1 : 0);
        case TFieldStorage::Double:
            return sq.bindDouble(FStatement, aIndex, aColumn.Double(aRow));
        case TFieldStorage::Currency:
            AppendCurrencyText(aText, aColumn.Int64(aRow));
            return text();
        case TFieldStorage::Date:
            AppendDateText(aText, aColumn.Int64(aRow));
            return text();
        case TFieldStorage::Time: {
            const qint64 us = aColumn.Int64(aRow);
            AppendTimeText(aText, us, us % 1000 == 0 ? 3 : 6);
            return text();
        }
        case TFieldStorage::DateTime: {
            const qint64 us = aColumn.Usecs(aRow);
            AppendDateTimeText(aText, aColumn.JulianDay(aRow), us, us % 1000 == 0 ? 3 : 6);
            return text();
        }
        case TFieldStorage::Bytes: {
            const QByteArrayView bytes = aColumn.Bytes(aRow);
            return sq.bindBlob(FStatement, aIndex, bytes.isEmpty() ? "" : bytes.data(), int(bytes.size()),
                               SQLITE_STATIC);
        }
        case TFieldStorage::String:
        case TFieldStorage::Decimal: {
            const QByteArrayView units = aColumn.Bytes(aRow);
            if (units.isEmpty())
                return sq.bindText(FStatement, aIndex, "", 0, SQLITE_STATIC);
            // A text that opens with a byte-order mark the library reads as one (and drops or
            // obeys), or that holds surrogates, is left to the library's own conversion.
            const bool mark =
                (units[0] == '\xFE' && units[1] == '\xFF') || (units[0] == '\xFF' && units[1] == '\xFE');
            if (FUtf8 && !mark && AppendUtf8(aText, units, false))
                return text();
            return sq.bindText64(FStatement, aIndex, units.data(), sqlite3_uint64(units.size()),
                                 SQLITE_STATIC, SQLITE_UTF16BE);
        }
        default:
            return sq.bindNull(FStatement, aIndex);
        }
    }

    sqlite3* FDb;
    QString FSql;
    std::vector<TParam> FParams;
    std::vector<std::string> FTexts;
    bool FUtf8;
    sqlite3_stmt* FStatement = nullptr;
};

} // namespace

void ApplySqliteNative(sqlite3* aDb, const TTableDescriptor& aTable, TPacketValues& aValues,
                       const TPacketColumns& aColumns, int aRows) {
    std::vector<TParam> keys, fields;
    for (int k = 0; k < aValues.KeyCount(); ++k)
        keys.push_back({&aColumns.Column(aValues.KeyColumn(k).Index()), &aValues.KeyColumn(k)});
    for (int f = 0; f < aValues.FieldCount(); ++f)
        fields.push_back({&aColumns.Column(aValues.FieldColumn(f).Index()), &aValues.FieldColumn(f)});
    const auto joined = [](std::vector<TParam> aFirst, const std::vector<TParam>& aSecond) {
        aFirst.insert(aFirst.end(), aSecond.begin(), aSecond.end());
        return aFirst;
    };
    const bool utf8 = StoresUtf8(aDb);
    TSqliteStatement lookup(aDb, getLookupSQL(tpSQLite, aTable).Positional, keys, utf8);
    TSqliteStatement update(aDb, getUpdateSQL(tpSQLite, aTable).Positional, joined(fields, keys), utf8);
    TSqliteStatement insert(aDb, getInsertSQL(tpSQLite, aTable).Positional, joined(keys, fields), utf8);
    // The doubles, keys first: a NaN would be stored as NULL, and refuses the packet with
    // TPacketValues::Storable's message.
    std::vector<TParam> doubles;
    for (const TParam& p : joined(keys, fields))
        if (p.Column->Storage() == TFieldStorage::Double)
            doubles.push_back(p);
    for (int r = 0; r < aRows; ++r) {
        for (const TParam& p : doubles)
            if (!p.Column->IsNull(r) && std::isnan(p.Column->Double(r))) {
                aValues.LoadRaw(r, 1);
                aValues.SetCurrent(r);
                aValues.RaiseNotStorable(
                    aValues.Kind().NotStorable(TFieldStorage::Double, QVariant(p.Column->Double(r))),
                    *p.Field);
            }
        if (lookup.Run(r))
            update.Run(r);
        else
            insert.Run(r);
    }
}

} // namespace kolvane::server
