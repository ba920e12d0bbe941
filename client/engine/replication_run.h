#pragma once

#include "client/engine/u_DM.h"

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <vector>

namespace kolvane::client {

class TJsonCfg;

// How one entry of "list_table" ended.
enum class TTableOutcome {
    toReplicated,   // no unsent row is left
    toNotAccepted,  // the server gave no usable reply to a packet: the rows of that packet stay unsent
    toRefused,      // the run refused the table before sending: its keys do not identify its rows
    toFailed,       // an error ended the table: the server's refusal of a packet, a database or connection
                    // error, a row that could not be marked
    toStopped,      // a stop request ended the table before its next packet
    toNoDescriptor, // "import" holds no descriptor for the entry: nothing was sent
    toNotRun,       // the run ended before this table began
};

// Short word for an outcome, for logs and summaries ("replicated", "refused" ...).
QString OutcomeText(TTableOutcome aOutcome);

// The result of one entry of "list_table", over every matching "import" item.
struct TTableResult {
    QString Table;   // the entry as written in "list_table"
    int Packets = 0; // packets the server accepted and whose rows were marked
    qint64 Rows = 0; // rows of those packets; a packet not accepted counts nothing
    // Unsent rows left for the next run: changed while the run went through the table, after its
    // passes were spent (see TDM::ReplicateTable).
    qint64 Left = 0;
    // Deleted rows' keys the server accepted from the source's delete log, and those left there.
    qint64 Deletes = 0;
    qint64 DeletesWaiting = 0;
    double Seconds = 0;
    TTableOutcome Outcome = TTableOutcome::toNotRun;
    QString Message;          // why it did not end replicated, in the cause's own words; empty otherwise
    TSide Side = TSide::None; // where that cause arose
};

// The message of a request the server gave no usable reply to: its status and reason (see
// TDM::Rejection), or "no usable reply".
QString RejectionText(const QString& aRejection);

// The message of a table whose deletes an older server cannot take: "<N> deletes waiting: ...".
QString DeletesWaitingText(qint64 aDeletes);

// The message of a table that "import" has no descriptor for.
inline constexpr char16_t kNoDescriptorText[] = u"no descriptor in json.cfg";

// The result of a run.
struct TRunResult {
    // json.cfg held "list_table" and "import": the tables were walked (there may be none).
    bool Runnable = false;
    // Set when the run ended early: the probe, json.cfg, or (when errors end the run) a table
    // failed. The message is the failure's own.
    bool Failed = false;
    QString Message;
    TSide Side = TSide::None;
    // The run stopped on request.
    bool Stopped = false;
    // One result per "list_table" entry, in file order; entries the run did not reach are toNotRun.
    std::vector<TTableResult> Tables;

    // Every entry ended replicated and the run did not fail or stop.
    bool AllReplicated() const;
};

// What a run reports while it works. Every call comes from the thread that runs Execute; a
// window that runs it elsewhere hands the calls over to its own thread.
class IRunObserver {
public:
    virtual ~IRunObserver() = default;
    // After the probe: the packet mode chosen (true: binary dataset stream).
    virtual void RunStarted(bool aBinary) { (void)aBinary; }
    // Entry aIndex (from 0) of aCount is about to be replicated; the source connection is closed.
    virtual void TableStarted(const QString& aTable, int aIndex, int aCount) {
        (void)aTable, (void)aIndex, (void)aCount;
    }
    // The rows of aTable waiting to be sent when it began (only when the run counts them).
    virtual void UnsentRows(const QString& aTable, qint64 aRows) { (void)aTable, (void)aRows; }
    // Packet aPacote (from 1 within the table) of aRows rows was read and is about to be sent.
    virtual void PacketRead(const QString& aTable, int aPacote, int aRows) {
        (void)aTable, (void)aPacote, (void)aRows;
    }
    // The table's accepted packets and rows so far, after a packet was accepted and marked.
    virtual void PacketSent(const QString& aTable, int aPackets, qint64 aRows) {
        (void)aTable, (void)aPackets, (void)aRows;
    }
    // The table's deleted keys the server accepted, after its upserts.
    virtual void DeletesSent(const QString& aTable, qint64 aDeletes) { (void)aTable, (void)aDeletes; }
    virtual void TableFinished(const TTableResult& aResult) { (void)aResult; }
};

struct TRunOptions {
    // True (the window's way): an error or a refusal ends the whole run. False: the table ends
    // with that result and the run goes on with the next one.
    bool StopAtError = true;
    // Counts each table's unsent rows before it begins, for a progress bar.
    bool CountUnsent = false;
};

// One replication run over json.cfg: the probe, then each entry of "list_table" in order, with
// the source connection closed first, and each matching "import" item replicated in turn through
// the data module. Before an item is replicated the run makes sure its keys identify the table's
// rows (KeysRefusal), and refuses the table otherwise: marking by shared keys would mark rows that
// were never sent. Settings and json.cfg are read when the run needs them, from the program's
// folder. No error leaves Execute: it ends up in the result.
//
// Stop may be called from any thread; the run ends before the next packet is sent or the next
// table begins. Rows of accepted packets stay marked; the others stay unsent.
class TReplicationRun {
public:
    explicit TReplicationRun(TDM& aDM, TRunOptions aOptions = {});
    TReplicationRun(const TReplicationRun&) = delete;
    TReplicationRun& operator=(const TReplicationRun&) = delete;

    TRunResult Execute(IRunObserver* aObserver = nullptr);
    void Stop() { FStop = true; }
    bool StopRequested() const { return FStop; }

private:
    // Replicates every item of aCfg for aResult.Table; returns false when the run must end.
    bool RunTable(const TJsonCfg& aCfg, TTableResult& aResult, IRunObserver* aObserver, TRunResult& aRun);

    // Why the destination cannot be reached, asked of the server once per run for the first table
    // that sent nothing (a table that sent a packet has reached it); empty when it can.
    QString DestinationProblem(TSide& aSide);

    TDM& FDM;
    TRunOptions FOptions;
    bool FDestinationAsked = false;
    QString FDestinationProblem;
    TSide FDestinationSide = TSide::None;
    std::atomic<bool> FStop{false};
};

} // namespace kolvane::client
