#pragma once

#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <memory>

namespace kolvane {
class TDbConnection;
class TJsonObject;
} // namespace kolvane

namespace kolvane::client {

// Capture set-up: triggers at the source that put every written row back to unsent (control
// column 0) and log every deleted key, whoever writes.
//
// Prepare installs, for one table of json.cfg (a descriptor {"teble_name", "pks", "fields"}):
//  - the control column, when the table lacks it: integer, NOT NULL, default 0 (existing rows 0);
//  - the delete log kCaptureLogTable, when the database lacks it (one per source database);
//  - triggers that set the control column to 0 on every INSERT, and on every UPDATE that changes a
//    replicated column ("pks" and "fields", compared exactly: NULL-safe, letter case and trailing
//    blanks count, whatever the column's collation); an UPDATE of other columns only (the client's
//    own mark 0 -> 1 included) keeps the control value the writer left;
//  - triggers that log a DELETE's key, and the old key of an UPDATE that changes the key; an INSERT,
//    or an UPDATE that changes a replicated column, removes the log entries of the row's (new) key.
// Prepare is idempotent and recreates the triggers, so a changed field list takes effect.
// Unprepare removes the table's triggers (PostgreSQL: and their function) and its log entries, and
// drops the log table when no capture trigger is left in the database. It keeps the control column:
// it may predate prepare, and it holds which rows are still unsent.
//
// Object names (TABLE: the table's name as the catalogue holds it, without schema):
//   PostgreSQL  triggers kolvane_b_TABLE (BEFORE INSERT OR UPDATE) and kolvane_a_TABLE (AFTER
//               INSERT OR UPDATE OR DELETE), both calling the function kolvane_f_TABLE() in the
//               table's schema (SECURITY DEFINER, so writers need no rights on the log)
//   MariaDB     triggers kolvane_bi_TABLE, kolvane_bu_TABLE, kolvane_ai_TABLE, kolvane_au_TABLE,
//               kolvane_ad_TABLE (BEFORE/AFTER INSERT, UPDATE, DELETE)
//   SQLite      triggers kolvane_ai_TABLE, kolvane_au_TABLE, kolvane_ad_TABLE (AFTER INSERT,
//               UPDATE, DELETE: SQLite cannot assign NEW, so they update the row itself)
//   Firebird    triggers KOLVANE_B_TABLE (BEFORE INSERT OR UPDATE) and KOLVANE_A_TABLE (AFTER INSERT
//               OR UPDATE OR DELETE), both at POSITION 32000; the log is granted to the latter
// A TABLE that is not all lower-case letters, digits and "_" (Firebird: upper case), or that would
// make the name longer than the kind allows (PostgreSQL 63, MariaDB 64, Firebird 31 characters;
// SQLite 64 by choice), becomes those characters of it that fit, "_" for any other, then "_" and 8
// hexadecimal digits of the SHA-1 of the exact name. Every trigger whose name starts with
// "kolvane_" (any case) counts as a capture trigger.

// The delete log, one per source database, read by the client's run:
//   SELECT seq, key_values FROM kolvane_deleted WHERE table_name = ? ORDER BY seq
// then deleted by seq once the server accepted them. Columns:
//   seq         64-bit integer primary key given by the database in increasing order (PostgreSQL
//               bigserial, MariaDB AUTO_INCREMENT, SQLite INTEGER PRIMARY KEY AUTOINCREMENT, Firebird
//               identity)
//   table_name  VARCHAR(255) NOT NULL: CaptureTableKey of the descriptor's "teble_name"
//   key_values  text NOT NULL (MariaDB LONGTEXT utf8mb4_bin, Firebird VARCHAR(8191) UTF8): a JSON
//               array with one element per "pks" column, in that order: the deleted row's key value
//               as the source casts it to text (a JSON string), or null. The casts: PostgreSQL
//               CAST(x AS TEXT) with the date style ISO (a timestamptz as its UTC clock time,
//               (x AT TIME ZONE 'UTC')::text), MariaDB CAST(x AS CHAR CHARACTER SET utf8mb4),
//               Firebird CAST(x AS VARCHAR(n) CHARACTER SET UTF8), SQLite CAST(x AS TEXT). Spacing
//               differs by kind (PostgreSQL and MariaDB write ", " between elements).
// Firebird names it KOLVANE_DELETED (SEQ, TABLE_NAME, KEY_VALUES): unquoted, the same SQL reads it.
// PostgreSQL keeps it in the connection's current schema (the first of its search_path), where an
// unqualified name finds it; the triggers name it with that schema.
inline const QString kCaptureLogTable = QStringLiteral("kolvane_deleted");

enum class TCaptureAction { Prepare, Unprepare };

// The table_name the log holds for a descriptor's "teble_name": the text as written, its ASCII
// letters A-Z in lower case (nothing else changes).
QString CaptureTableKey(const QString& aDescriptorTable);

// The name of the capture object aRole ("b", "a", "f", "bi", "bu", "ai", "au", "ad") of the table
// named aCatalogName in the catalogue, by the scheme above.
QString CaptureObjectName(TTipoSgdb aKind, const QString& aRole, const QString& aCatalogName);

// The statements that prepare or unprepare capture of the table of aDescriptor on aDatabase, a
// source of kind aKind (tpSQLite, tpPG, tpMySQL, tpFB) whose control column is aFieldCtrl, in the
// order they must run. The catalogue is read to know what exists, so the statements fit the
// database as it is now. Names from the descriptor are checked as identifiers (a plain name, or a
// quoted one as the kind writes it; PostgreSQL also "schema.table") and always quoted.
// With Unprepare, the triggers of the tables named in aAlsoUnprepared (descriptor names) count as
// gone when deciding whether the log table is dropped, for statements shown before any runs.
// Raises kolvane::Exception naming the table: a missing table (Prepare), a view, a missing column,
// no key columns, a name that is no identifier, another kind.
QStringList CaptureStatements(TTipoSgdb aKind, const QSqlDatabase& aDatabase, const TJsonObject& aDescriptor,
                              const QString& aFieldCtrl, TCaptureAction aAction,
                              const QStringList& aAlsoUnprepared = {});

// Runs each statement in a transaction of its own and commits it (DDL must be committed before it
// is used). On the first failure, rolls back and raises kolvane::Exception naming aTable, the
// database's message and the start of the statement.
void RunCaptureStatements(const QSqlDatabase& aDatabase, const QString& aTable,
                          const QStringList& aStatements);

// The source database ("Origem" of the settings file) opened for capture set-up, as the client's
// data module opens it, with the control column of section "srv".
class TCaptureSource {
public:
    // Raises kolvane::Exception when the settings cannot be read or the source cannot be opened.
    TCaptureSource();
    ~TCaptureSource();
    TCaptureSource(const TCaptureSource&) = delete;
    TCaptureSource& operator=(const TCaptureSource&) = delete;

    TTipoSgdb Kind() const;
    QSqlDatabase Database() const;
    const QString& FieldCtrl() const { return FFieldCtrl; }

    QStringList Statements(const TJsonObject& aDescriptor, TCaptureAction aAction,
                           const QStringList& aAlsoUnprepared = {}) const;
    void Run(const QString& aTable, const QStringList& aStatements) const;

private:
    std::unique_ptr<TDbConnection> FConnection;
    QString FFieldCtrl;
};

} // namespace kolvane::client
