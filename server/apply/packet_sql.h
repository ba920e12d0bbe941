#pragma once

#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QString>
#include <QStringList>

namespace kolvane::server {

// A name the server accepts for a column (see common/database/sql_names.h): plain (ASCII
// letters, digits, "_" and "$", starting with a letter or "_"; a leading "$" would read as a
// parameter marker) or quoted.
bool IsValidIdentifier(const QString& aName);

// One such name, or two or three joined by single dots (schema or catalog
// qualified table name).
bool IsValidTableName(const QString& aName);

// The table descriptor of a packet ("teble_name", "pks", "fields"), already
// checked by the caller.
struct TTableDescriptor {
    QString TableName;
    QStringList Pks;
    QStringList Fields;
};

// A statement of the packet application for a destination kind. Every name reaches the text
// quoted as the kind quotes (plain names lower-cased, then folded as the kind folds unquoted
// names); every value is a parameter. Qt's named placeholders end at "$", which names may contain,
// so the statement has "?" for each parameter, bound in order: each function below says which
// packet column each one takes.
struct TPacketSQL {
    QString Positional;
};

// SELECT * FROM <table> WHERE <pk> = :<pk> AND ...
TPacketSQL getLookupSQL(TTipoSgdb aKind, const TTableDescriptor& aTable);
// SELECT 1 FROM <table> WHERE <key condition> LIMIT 1: whether a key finds a row (not Firebird).
TPacketSQL getExistsSQL(TTipoSgdb aKind, const TTableDescriptor& aTable);
// UPDATE <table> SET <field> = :<field>, ... WHERE <key condition>
TPacketSQL getUpdateSQL(TTipoSgdb aKind, const TTableDescriptor& aTable);
// INSERT INTO <table> (<pks>, <fields>) VALUES (:<pks>, :<fields>)
TPacketSQL getInsertSQL(TTipoSgdb aKind, const TTableDescriptor& aTable);

// The key lookup of aRows rows at once: "SELECT 0 FROM <table> WHERE <key condition> UNION ALL
// SELECT 1 FROM <table> WHERE <key condition> ..." gives the position in the chunk of each row
// whose key finds a row (once per row found). Each branch compares exactly as the one-row
// lookup does. Parameters: the keys of each row in turn.
TPacketSQL getLookupChunkSQL(TTipoSgdb aKind, const TTableDescriptor& aTable, int aRows);
// INSERT INTO <table> (<pks>, <fields>) VALUES (...), (...) with aRows rows of parameters.
TPacketSQL getInsertChunkSQL(TTipoSgdb aKind, const TTableDescriptor& aTable, int aRows);

// DELETE FROM <table> WHERE <pk> = :<pk> AND ... : the key condition
// of the one-row lookup.
TPacketSQL getDeleteSQL(TTipoSgdb aKind, const TTableDescriptor& aTable);
// The delete of aRows keys at once: "DELETE FROM <table> WHERE <pk> IN (:<pk>, ...)" for one key
// column, "... WHERE (<pk1> = :<pk1> AND <pk2> = :<pk2>) OR (...)" for several. Parameters: the
// keys of each row in turn.
TPacketSQL getDeleteChunkSQL(TTipoSgdb aKind, const TTableDescriptor& aTable, int aRows);

} // namespace kolvane::server
