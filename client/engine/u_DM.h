#pragma once

// The client's session: its source connection, the server calls of a run, and reading and marking
// a table's packets.

#include "common/core/Exception.h"
#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QIODevice;
class QSqlDatabase;

namespace kolvane {
class TDataSet;
class TMemTable;
class TDbConnection;
class TJsonObject;
class TStoredRows;
} // namespace kolvane

namespace kolvane::client {

// Where a failure arose: the source database, the server (reaching it, its login, its refusal of a
// request), or the destination database as the server reports it.
enum class TSide { None, Source, Server, Destination };

// A failure of a server call, with the side it arose on: the server itself, or the destination
// whose refusal the server's reply carries.
class EServerCallError : public Exception {
public:
    EServerCallError(TSide aSide, const QString& aMessage) : Exception(aMessage), FSide(aSide) {}
    TSide Side() const { return FSide; }

private:
    TSide FSide;
};

struct TPacketRead;
struct TMarkResult;
class IResponse;

// Progress of a table: the packet number within the table (from 1) and the rows in that packet.
using TEvProgress = std::function<void(int aPacote, int aQtd)>;
// A status text for the window.
using TEvStatus = std::function<void(const QString& Value)>;
// Asked before each packet goes out: true stops the table there.
using TEvCancel = std::function<bool()>;
// A packet the server accepted, once its rows were marked sent: its number within the table (from
// 1) and its rows.
using TEvAccepted = std::function<void(int aPacote, int aRows)>;

// The SELECT of one packet, one line per clause joined with "\n":
//   "SELECT <fields> FROM <table>", " WHERE <ctrl> = 0", then the row limit of the source kind:
//   "ROWS 1 To <n>" (Firebird), "LIMIT <n> OFFSET 0" (PostgreSQL, MySQL and SQLite).
// A SQLite source is limited too: one unbounded packet of a large table would not fit in memory
// nor in one request body. A condition aAlso, when given, follows the control field's with " AND ".
QString PacketSelectSql(const QString& aFields, const QString& aTable, const QString& aFieldCtrl,
                        TTipoSgdb aTipoSgdb, int aPacketSize, const QString& aAlso = {});

// True when aHeader, as the value of the "x-request" header, fits in the line the server reads
// (16,384 characters with the header's name). A packet whose header does not fit goes in JSON mode.
bool FitsInXRequest(const QString& aHeader);

// The body of a JSON-mode packet: aDocument (its "params" and "headers") with "replicate" added,
// holding the rows' "structure" and "data", as the 7-bit text that goes on the wire.
QByteArray JsonPacketBody(TJsonObject& aDocument, TMemTable& aRows);

// Seconds a connect to the source may take (PostgreSQL and MySQL sources), so an unreachable
// database ends a test or a run with an error instead of waiting for the network's time-out.
inline constexpr int kSourceConnectTimeout = 15;

// The client's data module: owns the source database connection ("Origem") and makes every
// exchange with the replication server. One instance lives as long as the main window; it is
// used from one thread only.
//
// Settings are read anew at each use ("srv" at each server call and at the start of each table,
// "Origem" at each packet and at each connect, "Destino" at each packet and destination test), so
// a change to the settings file takes effect at the next use.
//
// Every error leaving a public operation is a plain kolvane::Exception carrying the failure's
// message.
class TDM {
public:
    TDM();
    ~TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    // Probes the server (GET "<Host>/checkrequest") and chooses the packet mode: binary when the
    // server saw the "x-request" header and names the same toolchain (IdeName, any case); JSON
    // otherwise, also when the probe fails without an error. Raises "Não autorizado!" on 401.
    void checkRequest();
    // Has the server test its connection to the destination ("Destino"): true when it connected;
    // false for a reply other than 200 with a body; raises the server's message when it refused.
    bool TesteDatabaseDestino();
    // Store the handlers; return the same module so the calls chain.
    TDM& Progress(TEvProgress Value);
    TDM& Status(TEvStatus Value);
    // The progress handler stored, so a caller can put its own in front of it for a while.
    const TEvProgress& ProgressHandler() const { return FProgress; }
    // Store the stop request; ReplicateTable asks it after each progress report and, when it says
    // stop, returns false with that packet unsent and unmarked.
    TDM& Cancel(TEvCancel Value);
    const TEvCancel& CancelHandler() const { return FCancel; }
    // Store the handler told of each packet accepted and marked.
    TDM& Accepted(TEvAccepted Value);
    const TEvAccepted& AcceptedHandler() const { return FAccepted; }
    // Replicates one table described by aObject ({"teble_name","pks","fields"}, left unchanged):
    // reads the rows whose control field is 0 a packet at a time, sends each packet and marks its
    // rows 1 once the server accepted it, those that still hold what was sent (MarkPacketRows).
    // A table is sent in at most two passes: the rows unsent when it began, then the rows found
    // unsent once those went (changed meanwhile, or changed in flight); what a source changing
    // faster than the link leaves is counted in LeftUnsent and waits for the next run. True when
    // every packet was accepted; false when the server did not accept a packet (its rows stay
    // unmarked). A refusal ("success" false) raises its message.
    bool ReplicateTable(const TJsonObject* aObject);
    // Unsent rows the last ReplicateTable left for the next run because its passes were spent.
    qint64 LeftUnsent() const { return FLeftUnsent; }

    // What ReplicateDeletes did for a table.
    struct TDeletes {
        qint64 Sent = 0;      // keys the server accepted (their log entries are removed)
        qint64 Deleted = 0;   // destination rows the server reports deleted
        qint64 Waiting = 0;   // keys left in the log: recorded during the run, or the server cannot take them
        bool Accepted = true; // false when the server gave no usable reply to a packet
    };
    // Sends the keys the source's delete log (capture set-up) holds for aObject's table to the
    // server's "delete" route, a packet at a time, oldest first, and removes each packet's entries
    // once the server accepted it. Only entries already there when it starts are sent, so a source
    // that keeps deleting cannot hold the run. Nothing is sent to a server whose probe did not say
    // it applies deletes: the keys then count as waiting. Without a delete log, nothing to do.
    TDeletes ReplicateDeletes(const TJsonObject* aObject);
    // The last probe said the server applies deletes.
    bool CanDelete() const { return FCanDelete; }

    // The source connection, for the window and the table editor. OpenConnection reads "Origem"
    // and connects when not connected; InterBase and SQL Server sources fail with a
    // "driver not available" message, as the client carries no drivers for them.
    void OpenConnection();
    void CloseConnection();
    bool Connected() const;
    // The connected user's own tables and views (system objects, SQLite's "sqlite_" tables
    // included, left out), sorted; a name is
    // qualified with its schema when it lies outside the current one and quoted where the
    // database needs it. Opens the connection when needed.
    QStringList TableNames();
    // Column names of aTable in table order, as the database reports them; empty for an unknown
    // table. Opens the connection when needed.
    QStringList FieldNames(const QString& aTable);

    // The columns of aTable's primary key in key order; empty when it has none. Opens the
    // connection when needed.
    QStringList PrimaryKey(const QString& aTable);

    // Packet mode chosen by the last checkRequest (false: JSON).
    bool BinaryRequest() const { return FBinaryRequest; }
    // Why the server did not accept the last packet ReplicateTable returned false for, or the
    // destination test TesteDatabaseDestino returned false for: the reply's HTTP status and reason
    // phrase ("HTTP 500 Internal Server Error"); empty after a call that ended otherwise.
    const QString& Rejection() const { return FRejection; }
    // Control field of the table being (or last) replicated.
    const QString& FieldCtrl() const { return FFieldCtrl; }

private:
    // Posts one packet to "<Host>/<aRoute>": aJsonHeader goes in "x-request" (not sent when
    // blank), the whole of aStream is the body. The reply when the server accepted it; nullptr
    // when it gave no usable reply (Rejection says why). A refusal raises its message.
    std::unique_ptr<TJsonObject> SendPacket(const QString& aRoute, const QString& aJsonHeader,
                                            QIODevice* aStream);
    // The reply of a packet sent, judged as SendPacket does.
    std::unique_ptr<TJsonObject> PacketReply(const std::shared_ptr<IResponse>& aResponse);
    // The body of one packet of aRows for aHeaders with the destination parameters aParams, in the
    // mode the probe chose (JSON for a header too long for "x-request"); aJsonHeader receives the
    // "x-request" text, empty in JSON mode.
    QByteArray PacketBody(const TJsonObject& aParams, const TJsonObject& aHeaders, TMemTable& aRows,
                          QString& aJsonHeader) const;
    // Sends aRows as one packet for aHeaders ("teble_name", "pks", "fields") to aRoute with the
    // destination parameters aParams, in the mode the probe chose (JSON for a header too long for
    // "x-request"). As SendPacket.
    std::unique_ptr<TJsonObject> SendRows(const QString& aRoute, const TJsonObject& aParams,
                                          const TJsonObject& aHeaders, TMemTable& aRows);
    // Marks the rows of a sent packet (MarkPacketRows), in one transaction; aStored: the rows as
    // stored when read, when the source is SQLite.
    TMarkResult MarkRowsSent(const TJsonObject* aObject, const TPacketRead& aRead, TDataSet& aQuery,
                             const TStoredRows* aStored = nullptr);
    // Fills the connection from "Origem" and opens it.
    void FDConnectionBeforeConnect();
    void DataModuleDestroy();

    TEvProgress FProgress;
    TEvStatus FStatus;
    TEvCancel FCancel;
    TEvAccepted FAccepted;
    QString FFieldCtrl;
    QString FRejection;
    qint64 FLeftUnsent = 0;
    bool FBinaryRequest = false;
    bool FCanDelete = false;
    std::unique_ptr<TDbConnection> FDConnection;
};

} // namespace kolvane::client
