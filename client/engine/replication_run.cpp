#include "client/engine/replication_run.h"

#include "client/engine/json_cfg.h"
#include "client/engine/key_check.h"
#include "client/engine/u_DM.h"
#include "client/engine/u_ParamsSrv.h"
#include "common/core/Exception.h"
#include "common/database/db_connection.h"
#include "common/json/json.h"

#include <QElapsedTimer>

namespace kolvane::client {

namespace {

// Puts the run's own progress, stop and acceptance handlers on the data module for the length of
// the run and gives the module its former ones back afterwards.
class THandlerScope {
public:
    THandlerScope(TDM& aDM, TEvProgress aProgress, TEvCancel aCancel, TEvAccepted aAccepted)
        : FDM(aDM), FProgress(aDM.ProgressHandler()), FCancel(aDM.CancelHandler()),
          FAccepted(aDM.AcceptedHandler()) {
        FDM.Progress(std::move(aProgress)).Cancel(std::move(aCancel)).Accepted(std::move(aAccepted));
    }
    ~THandlerScope() { FDM.Progress(FProgress).Cancel(FCancel).Accepted(FAccepted); }
    THandlerScope(const THandlerScope&) = delete;
    THandlerScope& operator=(const THandlerScope&) = delete;

private:
    TDM& FDM;
    TEvProgress FProgress;
    TEvCancel FCancel;
    TEvAccepted FAccepted;
};

// Checks made on the source before a table's packets: a connection of their own, opened from the
// settings as they are now and closed before any packet is read, so no read of theirs is left
// open while the module marks rows.
class TSourceChecks {
public:
    TSourceChecks() {
        const std::shared_ptr<iParamsDB> origem = TParamsDB::New(QStringLiteral("Origem"))->ReadIni();
        TDbOpenOptions options;
        options.LibPath = origem->LibPath();
        options.ConnectTimeout = kSourceConnectTimeout;
        FConnection.Open(origem, options);
        FFieldCtrl = TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->FieldCtrl();
    }
    QString KeysRefusal(const TJsonObject& aItem) const {
        return client::KeysRefusal(FConnection.Database(), FConnection.TipoSgdb(), aItem, FFieldCtrl);
    }
    qint64 UnsentRows(const TJsonObject& aItem) const {
        return client::UnsentRows(FConnection.Database(), FConnection.TipoSgdb(), DescriptorTable(aItem),
                                  FFieldCtrl);
    }

private:
    TDbConnection FConnection;
    QString FFieldCtrl;
};

} // namespace

QString OutcomeText(TTableOutcome aOutcome) {
    switch (aOutcome) {
    case TTableOutcome::toReplicated:
        return QStringLiteral("replicated");
    case TTableOutcome::toNotAccepted:
        return QStringLiteral("not accepted");
    case TTableOutcome::toRefused:
        return QStringLiteral("refused");
    case TTableOutcome::toFailed:
        return QStringLiteral("failed");
    case TTableOutcome::toStopped:
        return QStringLiteral("stopped");
    case TTableOutcome::toNoDescriptor:
        return QStringLiteral("skipped");
    case TTableOutcome::toNotRun:
        break;
    }
    return QStringLiteral("not run");
}

QString RejectionText(const QString& aRejection) {
    return aRejection.isEmpty() ? QStringLiteral("no usable reply") : aRejection;
}

QString DeletesWaitingText(qint64 aDeletes) {
    return QStringLiteral("%1 deletes waiting: the server does not apply deletes").arg(aDeletes);
}

bool TRunResult::AllReplicated() const {
    if (Failed || Stopped)
        return false;
    for (const TTableResult& table : Tables) {
        if (table.Outcome != TTableOutcome::toReplicated)
            return false;
    }
    return true;
}

TReplicationRun::TReplicationRun(TDM& aDM, TRunOptions aOptions) : FDM(aDM), FOptions(aOptions) {}

TRunResult TReplicationRun::Execute(IRunObserver* aObserver) {
    TRunResult run;
    FDestinationAsked = false;
    // The tables are known first, so a run the server ends early still counts what it left.
    TJsonCfg cfg;
    try {
        cfg.Read();
    } catch (const std::exception& e) {
        run.Failed = true;
        run.Message = ErrorMessage(e);
        return run;
    }
    if (cfg.Runnable()) {
        for (const QString& entry : cfg.ListTable()) {
            TTableResult table;
            table.Table = entry;
            run.Tables.push_back(table);
        }
    }
    try {
        FDM.checkRequest();
    } catch (const std::exception& e) {
        run.Failed = true;
        run.Message = ErrorMessage(e);
        run.Side = TSide::Server;
        return run;
    }
    if (aObserver)
        aObserver->RunStarted(FDM.BinaryRequest());
    if (!cfg.Runnable())
        return run;
    run.Runnable = true;

    for (TTableResult& table : run.Tables) {
        if (FStop) {
            run.Stopped = true;
            break;
        }
        if (!RunTable(cfg, table, aObserver, run))
            break;
    }
    return run;
}

bool TReplicationRun::RunTable(const TJsonCfg& aCfg, TTableResult& aResult, IRunObserver* aObserver,
                               TRunResult& aRun) {
    QElapsedTimer timer;
    timer.start();
    const auto finish = [&](TTableOutcome aOutcome, const QString& aMessage, TSide aSide = TSide::None) {
        aResult.Outcome = aOutcome;
        aResult.Message = aMessage;
        aResult.Side = aMessage.isEmpty() ? TSide::None : aSide;
        aResult.Seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        if (aObserver)
            aObserver->TableFinished(aResult);
    };
    // Ends the table with a failure; false when that ends the run too.
    const auto fail = [&](TTableOutcome aOutcome, const QString& aMessage, TSide aSide) {
        finish(aOutcome, aMessage, aSide);
        if (!FOptions.StopAtError)
            return true;
        aRun.Failed = true;
        aRun.Message = aResult.Message;
        aRun.Side = aResult.Side;
        return false;
    };

    // Each table starts with the source settings as they are now.
    FDM.CloseConnection();
    if (aObserver)
        aObserver->TableStarted(aResult.Table, static_cast<int>(&aResult - aRun.Tables.data()),
                                static_cast<int>(aRun.Tables.size()));
    if (FStop) {
        aRun.Stopped = true;
        finish(TTableOutcome::toStopped, QString());
        return false;
    }

    const TEvProgress previous = FDM.ProgressHandler();
    const THandlerScope handlers(
        FDM,
        [&](int aPacote, int aQtd) {
            if (aObserver)
                aObserver->PacketRead(aResult.Table, aPacote, aQtd);
            if (previous)
                previous(aPacote, aQtd);
        },
        [this] { return FStop.load(); },
        [&](int, int aRows) {
            ++aResult.Packets;
            aResult.Rows += aRows;
            if (aObserver)
                aObserver->PacketSent(aResult.Table, aResult.Packets, aResult.Rows);
        });

    const QString entry = aResult.Table.toLower();
    bool described = false;
    try {
        const TJsonArray& import = aCfg.Import();
        for (int i = 0; i < import.Count(); ++i) {
            // An item that is no object is an error here, as the walk over the file meets it.
            const TJsonObject* item = import.Items(i)->AsObject();
            if (DescriptorTable(*item).toLower() != entry)
                continue;
            described = true;
            // The module opens the source first: a kind the client cannot read fails there with
            // its own message.
            FDM.OpenConnection();
            {
                const TSourceChecks checks;
                const QString refusal = checks.KeysRefusal(*item);
                if (!refusal.isEmpty())
                    return fail(TTableOutcome::toRefused, refusal, TSide::Source);
                if (FOptions.CountUnsent && aObserver)
                    aObserver->UnsentRows(aResult.Table, checks.UnsentRows(*item));
            }
            // Deletes go before the table's upserts. A key deleted and inserted again has no entry
            // left in the log (the insert removes it), and a key whose case alone changed is
            // deleted under its old form before the new one arrives: on a destination that holds
            // both forms equal, a delete after the upsert would remove the row that just arrived.
            const TDM::TDeletes deletes = FDM.ReplicateDeletes(item);
            aResult.Deletes += deletes.Sent;
            aResult.DeletesWaiting += deletes.Waiting;
            if (deletes.Sent > 0 && aObserver)
                aObserver->DeletesSent(aResult.Table, aResult.Deletes);
            if (!deletes.Accepted) {
                finish(TTableOutcome::toNotAccepted, RejectionText(FDM.Rejection()), TSide::Server);
                return true;
            }
            // A server without deletes still takes the upserts; the table is then not replicated.
            const qint64 deletesBlocked = FDM.CanDelete() ? 0 : deletes.Waiting;
            if (!FDM.ReplicateTable(item)) {
                if (FStop) {
                    aRun.Stopped = true;
                    finish(TTableOutcome::toStopped, QString());
                    return false;
                }
                finish(TTableOutcome::toNotAccepted, RejectionText(FDM.Rejection()), TSide::Server);
                return true;
            }
            aResult.Left += FDM.LeftUnsent();
            if (deletesBlocked > 0) {
                finish(TTableOutcome::toNotAccepted, DeletesWaitingText(deletesBlocked), TSide::Server);
                return true;
            }
        }
    } catch (const EServerCallError& e) {
        return fail(TTableOutcome::toFailed, e.Message(), e.Side());
    } catch (const std::exception& e) {
        // Everything else the table does is reading and marking the source.
        return fail(TTableOutcome::toFailed, ErrorMessage(e), TSide::Source);
    }
    if (!described) {
        // Nothing to send, but the entry was not replicated either: say so rather than pass it.
        finish(TTableOutcome::toNoDescriptor, QString::fromUtf16(kNoDescriptorText));
        return true;
    }
    // A table that sent nothing never met the destination: it is replicated only if the
    // destination could have been reached.
    if (aResult.Packets == 0 && aResult.Deletes == 0) {
        TSide side = TSide::None;
        if (const QString problem = DestinationProblem(side); !problem.isEmpty())
            return fail(TTableOutcome::toFailed, problem, side);
    }
    finish(TTableOutcome::toReplicated, QString());
    return true;
}

QString TReplicationRun::DestinationProblem(TSide& aSide) {
    if (!FDestinationAsked) {
        FDestinationAsked = true;
        FDestinationProblem.clear();
        FDestinationSide = TSide::Destination;
        try {
            if (!FDM.TesteDatabaseDestino()) {
                FDestinationProblem = RejectionText(FDM.Rejection());
                FDestinationSide = TSide::Server;
            }
        } catch (const EServerCallError& e) {
            FDestinationProblem = e.Message();
            FDestinationSide = e.Side();
        } catch (const std::exception& e) {
            FDestinationProblem = ErrorMessage(e);
        }
    }
    aSide = FDestinationSide;
    return FDestinationProblem;
}

} // namespace kolvane::client
