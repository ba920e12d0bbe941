#pragma once

#include "common/dataset/dataset.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <string>
#include <vector>

class QSqlDatabase;
class QSqlQuery;

namespace kolvane {

struct TQueryLoadOptions {
    // The table the query reads its columns from, when it reads from one table
    // (optionally "schema.table"). SQLite reports declared column types, and
    // Firebird character lengths and text blobs, only through the catalog, which
    // is looked up for this table; result columns are matched to its columns by
    // name. Without it, SQLite columns are typed from their stored values and
    // Firebird text blobs stay ftBlob.
    QString SourceTable;
    // Result columns that hold date-times (ftDateTime) or times (ftTime) read as text, by
    // lower-cased name (see PreciseSelectList).
    QHash<QString, TFieldType> TextTemporals;
};

// The select list of aColumns (as a SELECT names them) of aTable on aDb, with every date-time
// and time column read as text under its own name: the drivers hand those out to the
// millisecond, the text carries what the database holds (microseconds; Firebird 100 µs).
// Records those columns in aOptions.TextTemporals for LoadFromQuery. The types come from a
// query that reads no row; when it fails, the plain list is returned and the packet's own
// query reports the error. SQLite hands its date-times out as text already.
QString PreciseSelectList(const QSqlDatabase& aDb, const QString& aTable, const QStringList& aColumns,
                          TQueryLoadOptions& aOptions);

// Reads every remaining row of an executed SELECT into aTable, replacing its
// fields and records; the table is left open on its first record.
//
// Column types follow what the driver reports: booleans (and MySQL TINYINT(1))
// ftBoolean; 8-bit ftShortint (unsigned ftSmallint); 16-bit ftSmallint
// (unsigned ftInteger); 32-bit ftInteger; unsigned 32-bit ftLongWord; 64-bit
// ftLargeint (unsigned ftFMTBcd); floating point ftFloat; exact numerics
// ftFMTBcd with Size = scale; text with a declared length ftWideString of that
// many characters (Firebird CHAR padding removed); other text ftWideMemo;
// date ftDate; time ftTime; date-time ftDateTime (a PostgreSQL timestamp with
// time zone as its UTC clock time, others as the clock time read; text to the
// microsecond; a date-time that is no date, such as MySQL's zero date or
// PostgreSQL's infinity, and one read as text that is no readable date, such as
// a date before the common era, NULL); bytes ftBlob; anything else
// ftVariant, which the converter and the binary stream refuse.
//
// Set QSql::HighPrecision on the query before executing it, so that exact
// numerics arrive as exact decimal text, and forward-only, so that the driver
// does not keep a second copy of the rows. SQLite INTEGER columns become
// ftLargeint when a value needs 64 bits. Raises EDatabaseError when the query is
// not an active SELECT, a value does not fit its column type, or fetching fails.
void LoadFromQuery(QSqlQuery& aQuery, TMemTable& aTable, const TQueryLoadOptions& aOptions = {});

// The rows of a SQLite statement as the database holds them: each value's storage class and its
// stored form (the integer, the double's bits, the text's bytes in the database's encoding, the
// bytes), value after value. Two reads give the same bytes for a row exactly when the database
// holds the same values in it, whatever the loader makes of them.
class TStoredRows {
public:
    int Count() const { return static_cast<int>(FEnds.size()); }
    QByteArrayView Row(int aRow) const {
        const size_t begin = aRow == 0 ? 0 : FEnds[static_cast<size_t>(aRow) - 1];
        return QByteArrayView(FBytes.data() + begin, qsizetype(FEnds[static_cast<size_t>(aRow)] - begin));
    }
    void Clear() {
        FBytes.clear();
        FEnds.clear();
    }
    // Keeps the rows aRows (ascending), in their order.
    void Keep(const std::vector<int>& aRows);
    // Whether aOther holds the same rows, each as often, in any order.
    bool SameRows(const TStoredRows& aOther) const;

    // For the reader: appends to the row being made, and ends it.
    std::string& Bytes() { return FBytes; }
    void EndRow() { FEnds.push_back(FBytes.size()); }

private:
    std::string FBytes;
    std::vector<size_t> FEnds;
};

// Runs aSql, a SELECT with aValues bound by position, on aDb's SQLite connection through the SQLite
// library the Qt driver loaded, and reads its rows into aTable as LoadFromQuery reads the same
// statement run through the driver under QSql::HighPrecision: the same fields, and in every cell
// the same value of the same type (the driver's value of each storage class is made as the driver
// makes it, then the same rules apply), without the driver's copies and its slower text
// conversion. aExpectedRows, when known, reserves room for the rows.
// Returns false when it cannot stand in for the driver: aDb is no open SQLite connection, the
// library's functions are not found, the statement does not prepare or is no SELECT, a value is of
// a type the driver binds through a conversion of its own, or a step fails. aTable is then in no
// defined state, and the caller runs the statement through the driver, which reports its error as
// it always did. Raises EDatabaseError where LoadFromQuery does for a value.
// aStored, when given, receives the rows as stored, one for each row of aTable.
bool LoadFromSqlite(const QSqlDatabase& aDb, const QString& aSql, const std::vector<QVariant>& aValues,
                    TMemTable& aTable, const TQueryLoadOptions& aOptions = {}, int aExpectedRows = 0,
                    TStoredRows* aStored = nullptr);

// Runs aSql as LoadFromSqlite does and keeps only its rows as stored, in aStored; false where
// LoadFromSqlite gives false.
bool ReadSqliteStored(const QSqlDatabase& aDb, const QString& aSql, const std::vector<QVariant>& aValues,
                      TStoredRows& aStored);

} // namespace kolvane
