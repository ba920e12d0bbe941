#pragma once

#include "server/apply/kind.h"
#include "server/apply/packet_rows.h"
#include "server/apply/packet_sql.h"

#include <QString>
#include <QVariant>

#include <unordered_set>
#include <vector>

namespace kolvane::server {

// Value of aField in the current row, typed for binding on aKind. A NULL stays a typed null.
QVariant BindValue(const TField& aField, const TKind& aKind);

// The packet's rows from FOffset on, read as they are asked for. Requests only move forward, so
// rows before the one asked for are dropped; a packet that came whole is left as it is.
class TRowWindow {
public:
    TRowWindow(IPacketRows& aSource, int aReadAhead)
        : FSource(aSource), FRows(aSource.Rows()), FWhole(aSource.Whole()), FReadAhead(aReadAhead) {}

    TMemTable& Rows() const { return FRows; }

    // Makes rows [aFirst, aFirst + aCount) (0-based, of the packet) present and the first current.
    void Load(int aFirst, int aCount);

private:
    // Keeps only the rows from aFirst on.
    void Drop(int aFirst);

    IPacketRows& FSource;
    TMemTable& FRows;
    const bool FWhole;
    const int FReadAhead;
    int FOffset = 0;
};

// The packet columns the statements use, resolved by name before anything runs (a missing
// column fails with the field-not-found error), and their bound values row by row.
class TPacketValues {
public:
    // aKeysOnly: the key columns alone, for deletes (the descriptor's fields are not resolved).
    TPacketValues(const TTableDescriptor& aTable, TRowWindow& aWindow, TTipoSgdb aKind,
                  bool aKeysOnly = false);

    // The bound value of aField in the current row. A value the destination would store as
    // something else refuses the packet instead (TKind::NotStorable).
    QVariant Storable(const TField& aField) const;
    [[noreturn]] void RaiseNotStorable(const QString& aWhat, const TField& aField) const;

    // Loads the bound values of rows [aFirst, aFirst + aCount) (0-based).
    void Load(int aFirst, int aCount);
    // Makes rows [aFirst, aFirst + aCount) present without binding their values, for a path that
    // binds straight from the packet's own values (KeyCell, FieldCell).
    void LoadRaw(int aFirst, int aCount);
    // The packet's own value and column of a key or field of row aRow (absolute, loaded by LoadRaw).
    const QVariant& KeyCell(int aRow, int aIndex) const { return Raw(aRow, *FKeys[size_t(aIndex)]); }
    const QVariant& FieldCell(int aRow, int aIndex) const { return Raw(aRow, *FFields[size_t(aIndex)]); }
    const TField& KeyColumn(int aIndex) const { return *FKeys[size_t(aIndex)]; }
    const TField& FieldColumn(int aIndex) const { return *FFields[size_t(aIndex)]; }
    // Makes row aRow (loaded by LoadRaw) the current one of its columns.
    void SetCurrent(int aRow) const { FWindow.Rows().SetRecNo(FRawFirst + (aRow - FFirst) + 1); }

    // The storage of each parameter (update: fields then keys; insert: keys then fields; lookup:
    // keys). A key compares as it is bound, except a date-time or time, which is cast to its type.
    std::vector<TFieldStorage> UpdateStorages() const;
    std::vector<TFieldStorage> KeyStorages() const;
    std::vector<TFieldStorage> InsertStorages() const { return Storages({&FKeys, &FFields}); }

    // Most rows loaded at once.
    int MaxLoadRows() const { return FLoadRows; }

    const TKind& Kind() const { return FKind; }
    int KeyCount() const { return int(FKeys.size()); }
    int FieldCount() const { return int(FFields.size()); }
    int InsertWidth() const { return FKeysOnly ? 0 : int(FKeys.size() + FFields.size()); }

    // Values of row aRow (absolute, 0-based, loaded).
    const QVariant& Key(int aRow, int aIndex) const { return FKeyValues[Index(aRow, KeyCount(), aIndex)]; }
    const QVariant& Field(int aRow, int aIndex) const {
        return FFieldValues[Index(aRow, FieldCount(), aIndex)];
    }
    const QVariant& Insert(int aRow, int aIndex) const {
        return FInsertValues[Index(aRow, InsertWidth(), aIndex)];
    }

    bool KeyHasNull(int aRow) const;

    void SetTextKeysAlone(TTextKeysAlone aAlone) { FTextKeysAlone = aAlone; }
    // Whether row aRow must take a chunk of its own (TTextKeysAlone).
    bool KeyAlone(int aRow) const;

    // A text equal for any two keys the database could find equal (letter case, accents and
    // trailing blanks set aside, numbers by value), so rows whose keys may meet the same table
    // row never share a chunk. Different keys may share a text too: that only ends a chunk early.
    QString CoarseKey(int aRow) const;

private:
    static std::vector<TFieldStorage> Storages(std::initializer_list<const std::vector<TField*>*> aLists);

    const QVariant& Raw(int aRow, const TField& aColumn) const {
        return FWindow.Rows().RecordValue(FRawFirst + (aRow - FFirst), aColumn.Index());
    }

    size_t Index(int aRow, int aWidth, int aIndex) const {
        return size_t(aRow - FFirst) * size_t(aWidth) + size_t(aIndex);
    }

    TRowWindow& FWindow;
    const TKind& FKind;
    QString FTableName;
    bool FKeysOnly;
    std::vector<TField*> FKeys, FFields;
    int FLoadRows = 1;
    int FFirst = 0;
    int FRawFirst = 0; // the table's record of row FFirst, after LoadRaw
    std::vector<QVariant> FKeyValues, FFieldValues, FInsertValues;
    TTextKeysAlone FTextKeysAlone = TTextKeysAlone::NotPlainAscii;
};

// Splits the packet into chunks of at most aMax rows in which no two rows' keys could find the
// same table row: within a chunk every lookup can run before any write and still see what the
// per-row order would have shown it. A row whose text key the collation could equate with
// another text beyond what CoarseKey folds goes alone. Calls aChunk(first, count) for each, in
// order.
template <typename F> void ForEachChunk(TPacketValues& aValues, int aRows, int aMax, F&& aChunk) {
    const int max = std::min(aMax, aValues.MaxLoadRows());
    int first = 0;
    while (first < aRows) {
        // Rows are loaded a window at a time and the window is cut into chunks, so chunks that
        // end early (a repeated or lone key) do not load the same rows again.
        const int end = first + std::min(max, aRows - first);
        aValues.Load(first, end - first);
        while (first < end) {
            std::unordered_set<QString> seen;
            int count = 0;
            for (; first + count < end; ++count) {
                const int r = first + count;
                if (aValues.KeyHasNull(r))
                    continue; // finds nothing and can be found by nothing
                if (aValues.KeyAlone(r)) {
                    if (count == 0)
                        count = 1;
                    break;
                }
                if (!seen.insert(aValues.CoarseKey(r)).second)
                    break;
            }
            aChunk(first, count);
            first += count;
        }
    }
}

} // namespace kolvane::server
