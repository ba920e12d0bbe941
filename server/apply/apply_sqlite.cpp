#include "server/apply/apply_sqlite.h"

#include "common/core/Exception.h"
#include "server/apply/chunk_plan.h"
#include "server/apply/driver_library.h"

namespace kolvane::server {

namespace {

// One value to bind: row aRow's value of a packet column.
struct TCell {
    const TPacketValues* Values;
    int Row;
    const TField* Column;
    const QVariant* Value;
};

class TSqliteStatement {
public:
    // Prepared at its first run: a statement the packet never needs never fails it.
    TSqliteStatement(sqlite3* aDb, QString aSql) : FDb(aDb), FSql(std::move(aSql)) {}
    ~TSqliteStatement() { Sq()->finalize(FStatement); }
    TSqliteStatement(const TSqliteStatement&) = delete;
    TSqliteStatement& operator=(const TSqliteStatement&) = delete;

    // Binds aCells in order and steps once: true when a row came back.
    bool Run(const std::vector<TCell>& aCells) {
        if (!FStatement &&
            Sq()->prepare(FDb, FSql.toUtf8().constData(), -1, &FStatement, nullptr) != SQLITE_OK)
            Fail();
        Sq()->reset(FStatement);
        for (size_t i = 0; i < aCells.size(); ++i)
            BindCell(int(i) + 1, aCells[i]);
        const int rc = Sq()->step(FStatement);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            Fail();
        Sq()->reset(FStatement);
        return rc == SQLITE_ROW;
    }

private:
    [[noreturn]] void Fail() const { throw Exception(QString::fromUtf8(Sq()->errmsg(FDb))); }

    // The packet's own value, bound as BindValue would type it and the Qt driver would bind that,
    // without making the typed value first; kinds of values that are rare take that way still.
    void BindCell(int aIndex, const TCell& aCell) {
        const QVariant& v = *aCell.Value;
        const TSq& sq = *Sq();
        int rc = SQLITE_OK;
        const auto text = [&](const QString& aText) {
            // An empty text is empty, never NULL: the library takes a null pointer for NULL.
            return sq.bindText16(FStatement, aIndex,
                                 aText.isEmpty() ? static_cast<const void*>(u"") : aText.utf16(),
                                 int(aText.size() * sizeof(QChar)), SQLITE_TRANSIENT);
        };
        const TFieldStorage storage = aCell.Column->Storage();
        if (v.isNull()) {
            rc = sq.bindNull(FStatement, aIndex);
        } else if (storage == TFieldStorage::Int32 && v.typeId() == QMetaType::Int) {
            rc = sq.bindInt(FStatement, aIndex, *static_cast<const int*>(v.constData()));
        } else if (storage == TFieldStorage::Int64 && v.typeId() == QMetaType::LongLong) {
            rc = sq.bindInt64(FStatement, aIndex, *static_cast<const qlonglong*>(v.constData()));
        } else if (storage == TFieldStorage::Double && v.typeId() == QMetaType::Double) {
            rc = sq.bindDouble(FStatement, aIndex, *static_cast<const double*>(v.constData()));
        } else if (storage == TFieldStorage::Boolean && v.typeId() == QMetaType::Bool) {
            rc = sq.bindInt(FStatement, aIndex, *static_cast<const bool*>(v.constData()) ? 1 : 0);
        } else if ((storage == TFieldStorage::String || storage == TFieldStorage::Decimal) &&
                   v.typeId() == QMetaType::QString) {
            rc = text(*static_cast<const QString*>(v.constData()));
        } else if (storage == TFieldStorage::Bytes && v.typeId() == QMetaType::QByteArray) {
            const QByteArray& bytes = *static_cast<const QByteArray*>(v.constData());
            rc = sq.bindBlob(FStatement, aIndex, bytes.isNull() ? "" : bytes.constData(), int(bytes.size()),
                             SQLITE_TRANSIENT);
        } else if (storage == TFieldStorage::Date && v.typeId() == QMetaType::QDate) {
            rc = text(v.toString());
        } else if (storage == TFieldStorage::DateTime && v.canConvert<TMicroDateTime>()) {
            TMicroDateTime value;
            rc = MicroDateTimeOf(v, &value) ? text(SqliteKind().BindTemporal(value, false).toString())
                                            : sq.bindNull(FStatement, aIndex);
        } else if (storage == TFieldStorage::Time && v.canConvert<TMicroTime>()) {
            TMicroTime time;
            rc = MicroTimeOf(v, &time)
                     ? text(SqliteKind().BindTemporal({QDate(), time.Usecs}, true).toString())
                     : sq.bindNull(FStatement, aIndex);
        } else {
            aCell.Values->SetCurrent(aCell.Row);
            Bind(aIndex, BindValue(*aCell.Column, SqliteKind()));
            return;
        }
        if (rc != SQLITE_OK)
            Fail();
    }

    // As the Qt driver binds: its NULL rules, then by the value's type.
    void Bind(int aIndex, const QVariant& aValue) {
        const TSq& sq = *Sq();
        int rc = SQLITE_OK;
        const auto text = [&](const QString& aText) {
            return sq.bindText16(FStatement, aIndex, aText.utf16(), int(aText.size() * sizeof(QChar)),
                                 SQLITE_TRANSIENT);
        };
        bool null = aValue.isNull();
        switch (aValue.typeId()) {
        case QMetaType::QString:
            null = null || static_cast<const QString*>(aValue.constData())->isNull();
            break;
        case QMetaType::QByteArray:
            null = null || static_cast<const QByteArray*>(aValue.constData())->isNull();
            break;
        case QMetaType::QDateTime:
            null = null || !static_cast<const QDateTime*>(aValue.constData())->isValid();
            break;
        case QMetaType::QDate:
            null = null || !static_cast<const QDate*>(aValue.constData())->isValid();
            break;
        case QMetaType::QTime:
            null = null || !static_cast<const QTime*>(aValue.constData())->isValid();
            break;
        default:
            break;
        }
        if (null) {
            rc = sq.bindNull(FStatement, aIndex);
        } else {
            switch (aValue.typeId()) {
            case QMetaType::QByteArray: {
                const QByteArray& bytes = *static_cast<const QByteArray*>(aValue.constData());
                rc = sq.bindBlob(FStatement, aIndex, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
                break;
            }
            case QMetaType::Int:
            case QMetaType::Bool:
                rc = sq.bindInt(FStatement, aIndex, aValue.toInt());
                break;
            case QMetaType::Double:
                rc = sq.bindDouble(FStatement, aIndex, aValue.toDouble());
                break;
            case QMetaType::UInt:
            case QMetaType::LongLong:
                rc = sq.bindInt64(FStatement, aIndex, aValue.toLongLong());
                break;
            case QMetaType::QDateTime:
                rc = text(aValue.toDateTime().toString(Qt::ISODateWithMs));
                break;
            case QMetaType::QTime:
                rc = text(aValue.toTime().toString(u"hh:mm:ss.zzz"));
                break;
            case QMetaType::QString:
                rc = text(*static_cast<const QString*>(aValue.constData()));
                break;
            default:
                rc = text(aValue.toString());
                break;
            }
        }
        if (rc != SQLITE_OK)
            Fail();
    }

    sqlite3* FDb;
    QString FSql;
    sqlite3_stmt* FStatement = nullptr;
};

} // namespace

void ApplySqliteNative(sqlite3* aDb, const TTableDescriptor& aTable, TPacketValues& aValues, int aRows) {
    TSqliteStatement lookup(aDb, getLookupSQL(tpSQLite, aTable).Positional);
    TSqliteStatement update(aDb, getUpdateSQL(tpSQLite, aTable).Positional);
    TSqliteStatement insert(aDb, getInsertSQL(tpSQLite, aTable).Positional);
    const int block = ChunkPlan(tpSQLite, aValues.KeyCount(), aValues.InsertWidth()).NativeRows;
    const int keys = aValues.KeyCount();
    const int fields = aValues.FieldCount();
    std::vector<TCell> keyCells(static_cast<size_t>(keys));
    std::vector<TCell> fieldCells(static_cast<size_t>(fields));
    std::vector<TCell> cells;
    for (int first = 0; first < aRows; first += block) {
        const int count = std::min(block, aRows - first);
        aValues.LoadRaw(first, count);
        for (int r = first; r < first + count; ++r) {
            for (int k = 0; k < keys; ++k)
                keyCells[size_t(k)] = {&aValues, r, &aValues.KeyColumn(k), &aValues.KeyCell(r, k)};
            for (int f = 0; f < fields; ++f)
                fieldCells[size_t(f)] = {&aValues, r, &aValues.FieldColumn(f), &aValues.FieldCell(r, f)};
            // What SQLite would store as something else refuses the packet, keys first, as
            // TPacketValues::Storable refuses it.
            for (const std::vector<TCell>* list : {&keyCells, &fieldCells})
                for (const TCell& cell : *list)
                    if (cell.Column->Storage() == TFieldStorage::Double && !cell.Value->isNull()) {
                        const QString why = aValues.Kind().NotStorable(TFieldStorage::Double, *cell.Value);
                        if (!why.isEmpty()) {
                            aValues.SetCurrent(r);
                            aValues.RaiseNotStorable(why, *cell.Column);
                        }
                    }
            if (lookup.Run(keyCells)) {
                cells = fieldCells;
                cells.insert(cells.end(), keyCells.begin(), keyCells.end());
                update.Run(cells);
            } else {
                cells = keyCells;
                cells.insert(cells.end(), fieldCells.begin(), fieldCells.end());
                insert.Run(cells);
            }
        }
    }
}

} // namespace kolvane::server
