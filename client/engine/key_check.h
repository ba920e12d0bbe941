#pragma once

#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

namespace kolvane {
class TJsonObject;
}

namespace kolvane::client {

// Marking sets the control field of every source row that has a sent row's key values, so keys
// that several rows share mark rows that were never sent. Keys identify rows when the source has
// a primary key or a unique index (not partial, not on expressions) on exactly those columns, in
// any order and any letter case; failing that, when no key value is shared by two rows of which at
// least one is unsent.
//
// Empty when aDescriptor's "pks" identify the rows of its table in aDatabase (a source of kind
// aKind, control field aFieldCtrl); otherwise the refusal, naming the table and its keys. Raises
// kolvane::Exception when the source cannot be asked.
QString KeysRefusal(const QSqlDatabase& aDatabase, TTipoSgdb aKind, const TJsonObject& aDescriptor,
                    const QString& aFieldCtrl);

// The column sets of the primary key and of every unique index of aTable, as the database names
// them; empty for a kind whose catalogue is not read.
QList<QStringList> UniqueKeys(const QSqlDatabase& aDatabase, TTipoSgdb aKind, const QString& aTable);

// The columns of aTable's primary key in key order, as the database names them; empty when it has
// none.
QStringList PrimaryKey(const QSqlDatabase& aDatabase, TTipoSgdb aKind, const QString& aTable);

// Number of rows of aTable whose control field is 0 (both names as json.cfg writes them).
qint64 UnsentRows(const QSqlDatabase& aDatabase, TTipoSgdb aKind, const QString& aTable,
                  const QString& aFieldCtrl);

} // namespace kolvane::client
