#include "server/apply/apply_sqlite.h"

#include "common/core/Exception.h"
#include "server/apply/chunk_plan.h"
#include "server/apply/driver_library.h"

namespace kolvane::server {

namespace {

class TSqliteStatement {
public:
    // Prepared at its first run: a statement the packet never needs never fails it.
    TSqliteStatement(sqlite3* aDb, QString aSql) : FDb(aDb), FSql(std::move(aSql)) {}
    ~TSqliteStatement() { Sq()->finalize(FStatement); }
    TSqliteStatement(const TSqliteStatement&) = delete;
    TSqliteStatement& operator=(const TSqliteStatement&) = delete;

    // Binds aValues in order and steps once: true when a row came back.
    bool Run(const std::vector<const QVariant*>& aValues) {
        if (!FStatement &&
            Sq()->prepare(FDb, FSql.toUtf8().constData(), -1, &FStatement, nullptr) != SQLITE_OK)
            Fail();
        Sq()->reset(FStatement);
        for (size_t i = 0; i < aValues.size(); ++i)
            Bind(int(i) + 1, *aValues[i]);
        const int rc = Sq()->step(FStatement);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            Fail();
        Sq()->reset(FStatement);
        return rc == SQLITE_ROW;
    }

private:
    [[noreturn]] void Fail() const { throw Exception(QString::fromUtf8(Sq()->errmsg(FDb))); }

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
    std::vector<const QVariant*> values;
    for (int first = 0; first < aRows; first += block) {
        const int count = std::min(block, aRows - first);
        aValues.Load(first, count);
        for (int r = first; r < first + count; ++r) {
            values.clear();
            for (int k = 0; k < aValues.KeyCount(); ++k)
                values.push_back(&aValues.Key(r, k));
            if (lookup.Run(values)) {
                values.clear();
                for (int f = 0; f < aValues.FieldCount(); ++f)
                    values.push_back(&aValues.Field(r, f));
                for (int k = 0; k < aValues.KeyCount(); ++k)
                    values.push_back(&aValues.Key(r, k));
                update.Run(values);
            } else {
                values.clear();
                for (int c = 0; c < aValues.InsertWidth(); ++c)
                    values.push_back(&aValues.Insert(r, c));
                insert.Run(values);
            }
        }
    }
}

} // namespace kolvane::server
