#include "server/apply/packet_values.h"

#include "common/core/Exception.h"
#include "common/database/sql_names.h"
#include "server/apply/chunk_plan.h"

#include <algorithm>

namespace kolvane::server {

QVariant BindValue(const TField& aField, const TKind& aKind) {
    if (aField.Storage() == TFieldStorage::DataSet)
        throw Exception(
            QStringLiteral("Field '%1' holds a nested dataset, which cannot be written to a table")
                .arg(aField.FieldName()));
    if (aField.Storage() == TFieldStorage::DateTime || aField.Storage() == TFieldStorage::Time) {
        const bool time = aField.Storage() == TFieldStorage::Time;
        const TMicroDateTime value = aField.AsMicroDateTime();
        if (!value.IsValid())
            return time ? QVariant(QMetaType::fromType<QTime>()) : QVariant(QMetaType::fromType<QDateTime>());
        return aKind.BindTemporal(value, time);
    }
    QVariant value = aField.AsVariant();
    // Drivers bind a null QByteArray or QString as NULL even inside a value that is not
    // NULL: an empty BLOB or text goes as an empty, non-null one.
    if (aField.Storage() == TFieldStorage::Bytes && !value.isNull() && value.toByteArray().isNull())
        return QVariant(QByteArray("", 0));
    if (aField.Storage() == TFieldStorage::String && !value.isNull() && value.toString().isNull())
        return QVariant(QStringLiteral(""));
    return value.isNull() ? value : aKind.BindOther(std::move(value));
}

// ---- TRowWindow -----------------------------------------------------------------------------------

void TRowWindow::Load(int aFirst, int aCount) {
    if (!FWhole && (aFirst < FOffset || aFirst + aCount > FOffset + FRows.RecordCount()) &&
        FSource.Seek(aFirst)) {
        // Rows that can be built again from any place are not kept: the window starts at aFirst.
        FRows.EmptyDataSet();
        FOffset = aFirst;
        FSource.ReadRows(std::max(aCount, FReadAhead));
        if (aCount > FRows.RecordCount())
            throw Exception(QStringLiteral("The packet ended before its last row"));
    } else if (!FWhole && aFirst + aCount > FOffset + FRows.RecordCount()) {
        Drop(aFirst);
        FSource.ReadRows(std::max(aFirst + aCount - (FOffset + FRows.RecordCount()), FReadAhead));
        if (aFirst + aCount > FOffset + FRows.RecordCount())
            throw Exception(QStringLiteral("The packet ended before its last row"));
    }
    FRows.SetRecNo(aFirst - FOffset + 1);
}

void TRowWindow::Drop(int aFirst) {
    const int drop = std::min(aFirst - FOffset, FRows.RecordCount());
    if (drop <= 0)
        return;
    const int keep = FRows.RecordCount() - drop;
    const int columns = FRows.FieldCount();
    std::vector<QVariant> kept;
    kept.reserve(size_t(keep) * size_t(columns));
    for (int r = drop; r < drop + keep; ++r)
        for (int c = 0; c < columns; ++c)
            kept.push_back(FRows.RecordValue(r, c));
    FRows.EmptyDataSet();
    std::vector<QVariant> row(static_cast<size_t>(columns));
    for (int r = 0; r < keep; ++r) {
        std::move(kept.begin() + r * columns, kept.begin() + (r + 1) * columns, row.begin());
        FRows.AppendRecordValues(row);
    }
    FOffset += drop;
}

// ---- TPacketValues --------------------------------------------------------------------------------

TPacketValues::TPacketValues(const TTableDescriptor& aTable, TRowWindow& aWindow, TTipoSgdb aKind,
                             bool aKeysOnly)
    : FWindow(aWindow), FKind(KindOf(aKind)), FTableName(aTable.TableName), FKeysOnly(aKeysOnly) {
    TMemTable& rows = aWindow.Rows();
    // Same order of resolution as the statements' parameters: lookup, update (an insert binds
    // the keys, then the fields).
    for (const QString& name : aTable.Pks)
        FKeys.push_back(&rows.FieldByName(ResultColumnName(name)));
    if (!aKeysOnly)
        for (const QString& name : aTable.Fields)
            FFields.push_back(&rows.FieldByName(ResultColumnName(name)));
    FLoadRows = ChunkPlan(aKind, KeyCount(), InsertWidth()).LoadRows;
}

QVariant TPacketValues::Storable(const TField& aField) const {
    QVariant value = BindValue(aField, FKind);
    if (value.isNull())
        return value;
    const QString why = FKind.NotStorable(aField.Storage(), value);
    if (!why.isEmpty())
        RaiseNotStorable(why, aField);
    return value;
}

void TPacketValues::RaiseNotStorable(const QString& aWhat, const TField& aField) const {
    QStringList key;
    for (const TField* k : FKeys)
        key << k->FieldName().toLower() + u'=' + (k->IsNull() ? QStringLiteral("NULL") : k->AsString());
    throw Exception(
        QStringLiteral("%1: table %2, column %3, key %4")
            .arg(aWhat, FTableName, aField.FieldName().toLower(), key.join(QStringLiteral(", "))));
}

void TPacketValues::Load(int aFirst, int aCount) {
    FFirst = aFirst;
    FKeyValues.clear();
    FFieldValues.clear();
    FInsertValues.clear();
    FWindow.Load(aFirst, aCount);
    for (int r = 0; r < aCount; ++r) {
        if (r > 0)
            FWindow.Rows().Next();
        for (TField* f : FKeys)
            FKeyValues.push_back(Storable(*f));
        for (TField* f : FFields)
            FFieldValues.push_back(Storable(*f));
        if (FKeysOnly)
            continue;
        for (TField* f : FKeys)
            FInsertValues.push_back(BindValue(*f, FKind));
        for (TField* f : FFields)
            FInsertValues.push_back(BindValue(*f, FKind));
    }
}

void TPacketValues::LoadRaw(int aFirst, int aCount) {
    FFirst = aFirst;
    FWindow.Load(aFirst, aCount);
    FRawFirst = FWindow.Rows().RecNo() - 1;
}

std::vector<TFieldStorage> TPacketValues::UpdateStorages() const {
    std::vector<TFieldStorage> storages = Storages({&FFields});
    const std::vector<TFieldStorage> keys = KeyStorages();
    storages.insert(storages.end(), keys.begin(), keys.end());
    return storages;
}

std::vector<TFieldStorage> TPacketValues::KeyStorages() const {
    std::vector<TFieldStorage> storages = Storages({&FKeys});
    for (TFieldStorage& s : storages)
        if (s != TFieldStorage::DateTime && s != TFieldStorage::Time)
            s = TFieldStorage::None;
    return storages;
}

bool TPacketValues::KeyHasNull(int aRow) const {
    for (int k = 0; k < KeyCount(); ++k)
        if (Key(aRow, k).isNull())
            return true;
    return false;
}

bool TPacketValues::KeyAlone(int aRow) const {
    if (FTextKeysAlone == TTextKeysAlone::None)
        return false;
    for (int k = 0; k < KeyCount(); ++k) {
        const QVariant& v = Key(aRow, k);
        if (v.metaType().id() != QMetaType::QString || v.isNull())
            continue;
        if (FTextKeysAlone == TTextKeysAlone::All)
            return true;
        const QString text = v.toString();
        if (std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c < u' ' || c > u'~'; }))
            return true;
    }
    return false;
}

QString TPacketValues::CoarseKey(int aRow) const {
    QString text;
    for (int k = 0; k < KeyCount(); ++k) {
        const QVariant& v = Key(aRow, k);
        switch (v.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Bool:
            text += QString::number(v.toDouble(), 'g', 12);
            break;
        case QMetaType::QString: {
            bool number = false;
            const double d = v.toString().trimmed().toDouble(&number);
            if (number) {
                text += QString::number(d, 'g', 12);
                break;
            }
            QString folded = v.toString().normalized(QString::NormalizationForm_KD).toCaseFolded();
            folded.removeIf([](QChar c) { return c.category() == QChar::Mark_NonSpacing || c.isSpace(); });
            text += folded;
            break;
        }
        case QMetaType::QByteArray:
            text += QString::fromLatin1(v.toByteArray().toHex());
            break;
        default:
            text += v.toString();
            break;
        }
        text += QChar(0x1F);
    }
    return text;
}

std::vector<TFieldStorage>
TPacketValues::Storages(std::initializer_list<const std::vector<TField*>*> aLists) {
    std::vector<TFieldStorage> result;
    for (const auto* list : aLists)
        for (const TField* f : *list)
            result.push_back(f->Storage());
    return result;
}

} // namespace kolvane::server
