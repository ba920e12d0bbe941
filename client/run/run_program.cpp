/*
 * Runs the command-line client: RunProgram parses the arguments, settles the folder and its
 * settings file, and then branches to capture set-up, adding a table, the connection check or a
 * replication run. The checks go from cheap to costly, and a replication takes the folder's lock
 * just before it starts sending. During the run TConsoleRun turns the observer calls into a
 * progress line or log lines, and RunSummary prints the table of results afterwards. Normal output
 * and errors go to the two streams passed in, and the returned number is the process's exit
 * status. The program file set in TAppPaths is shared state that the settings and json.cfg paths
 * rest on, so it is set before either is read.
 */
#include "client/run/run_program.h"

#include "client/engine/capture.h"
#include "client/engine/json_cfg.h"
#include "client/engine/replication_run.h"
#include "client/engine/u_DM.h"
#include "client/engine/u_ParamsSrv.h"
#include "common/core/Exception.h"
#include "common/core/app_paths.h"
#include "common/core/ascii.h"
#include "common/core/excerpt.h"
#include "common/core/ini_file.h"
#include "common/database/sql_names.h"
#include "common/json/json.h"
#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <memory>
#include <optional>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kolvane::client {

namespace {

const QString kProgram = QStringLiteral("Kolvane_run");
// The runner uses the client's own settings file and json.cfg.
const QString kClientProgram = QStringLiteral("Kolvane_client");
// The name is joined to the run's folder, so runs on different folders do not hold each other up.
const QString kLockFile = QStringLiteral("Kolvane_run.lock");
// The most rows a packet may hold (QtdRec): beyond it one packet's memory at both ends grows past
// what a small machine gives a nightly job.
constexpr int kMaxPacketRows = 1000000;

// The flush is needed because a progress line has no newline to push it out, and because a log
// would otherwise receive its lines late and out of step with the error stream.
void Write(std::FILE* aOut, const QString& aText) {
    const QByteArray bytes = aText.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), aOut);
    std::fflush(aOut);
}

void Line(std::FILE* aOut, const QString& aText) {
    Write(aOut, aText + u'\n');
}

// A table that took no measurable time gets the rate 0 instead of a division by zero.
double RowsPerSecond(qint64 aRows, double aSeconds) {
    return aSeconds > 0 ? static_cast<double>(aRows) / aSeconds : 0;
}

QString Seconds(double aSeconds) {
    return QString::number(aSeconds, 'f', 2);
}

// A failure's message with the side it arose on, and what the server's Portuguese login refusal
// means.
QString CauseText(TSide aSide, const QString& aMessage) {
    // For example, the login refusal on TSide::Server becomes "server: Não autorizado! (the server
    // refused the User and Pass of section srv)". The match is on the whole message, so a refusal
    // with other words around it passes through without the explanation. TSide::None adds no
    // prefix, for callers that print the side themselves.
    QString text = aMessage;
    if (text == QStringLiteral("Não autorizado!"))
        text += QStringLiteral(" (the server refused the User and Pass of section srv)");
    switch (aSide) {
    case TSide::Source:
        return QStringLiteral("source: ") + text;
    case TSide::Server:
        return QStringLiteral("server: ") + text;
    case TSide::Destination:
        return QStringLiteral("destination: ") + text;
    case TSide::None:
        break;
    }
    return text;
}

// The outcome of a table and, when it did not end replicated, why and where.
QString ResultText(const TTableResult& aTable) {
    QString result = OutcomeText(aTable.Outcome);
    if (!aTable.Message.isEmpty())
        result += QStringLiteral(": ") + CauseText(aTable.Side, aTable.Message);
    return result;
}

// The lock that keeps two runs on one folder from sending at once: an exclusive flock on a file in
// that folder, released by the system when the process ends, however it ends.
class TRunLock {
public:
    explicit TRunLock(const QString& aFile) : FFile(aFile) {
        // The file is created when missing and left in place afterwards: its existence means
        // nothing, the flock on it is what counts. O_CLOEXEC keeps a program started from this
        // process from inheriting the descriptor and holding the lock on after the run has ended.
        // A failed open is not reported here; FFd stays negative and Acquire tells why.
        FFd = ::open(QFile::encodeName(aFile).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    ~TRunLock() {
        // Closing the descriptor gives the lock up, so the object must live as long as the sending
        // does.
        if (FFd >= 0)
            ::close(FFd);
    }
    // A copy would share the descriptor, and the first of the two to be destroyed would release
    // the lock under the other.
    TRunLock(const TRunLock&) = delete;
    TRunLock& operator=(const TRunLock&) = delete;

    // Empty when the lock is held; otherwise why not. With aWait the call waits for the holder.
    QString Acquire(bool aWait, bool& aBusy) {
        // Callers tell three results apart: empty text means held, text with aBusy set means
        // another holder, and text without aBusy means the lock could not be tried or failed for
        // another reason.
        aBusy = false;
        // The reason is taken from the errno that open left behind, so the first Acquire belongs
        // directly after construction, before another system call can change it.
        if (FFd < 0)
            return QStringLiteral("cannot open the lock file %1: %2")
                .arg(FFile, QString::fromLocal8Bit(std::strerror(errno)));
        // A signal can interrupt the wait and make flock fail with EINTR although nothing is
        // wrong, so the call is repeated. LOCK_NB, used without aWait, makes a held lock fail at
        // once with EWOULDBLOCK.
        int rc;
        do
            rc = ::flock(FFd, LOCK_EX | (aWait ? 0 : LOCK_NB));
        while (rc != 0 && errno == EINTR);
        if (rc == 0)
            return QString();
        aBusy = errno == EWOULDBLOCK;
        return QString::fromLocal8Bit(std::strerror(errno));
    }

private:
    QString FFile;
    // Negative while no file is open; both the destructor and Acquire test for it.
    int FFd = -1;
};

// Progress of a run: a bar per table redrawn in place on a terminal, plain lines for a log.
class TConsoleRun : public IRunObserver {
public:
    // The stream is borrowed and not closed here. aTerminal picks the form of output for the whole
    // run: escape sequences and redrawing, or complete lines.
    TConsoleRun(std::FILE* aOut, bool aTerminal) : FOut(aOut), FTerminal(aTerminal) {}

    void RunStarted(bool aBinary) override {
        Line(FOut, QStringLiteral("Packet mode: %1")
                       .arg(aBinary ? QStringLiteral("binary dataset stream") : QStringLiteral("JSON")));
    }
    // Starts the counts and the clock afresh, as one object serves the tables one after another.
    // aIndex counts from 0, so index 0 of 3 tables gives the prefix "[1/3]" and the table's name.
    // FTotal goes back to -1 so that the last table's total does not scale this table's bar.
    void TableStarted(const QString& aTable, int aIndex, int aCount) override {
        FTable = aTable;
        FPrefix = QStringLiteral("[%1/%2] %3").arg(aIndex + 1).arg(aCount).arg(aTable);
        FPackets = 0;
        FRows = 0;
        FTotal = -1;
        FTimer.start();
        if (FTerminal)
            Draw();
        else
            Line(FOut, FPrefix + QStringLiteral(": started"));
    }
    // Supplies the total that turns the moving bar into one that fills up; until this call the bar
    // has no end to measure against.
    void UnsentRows(const QString&, qint64 aRows) override {
        FTotal = aRows;
        if (FTerminal)
            Draw();
        else
            Line(FOut, QStringLiteral("%1: %2 row(s) to send").arg(FPrefix).arg(aRows));
    }
    // Both counts are running totals of the table and replace the stored ones; adding them up
    // would count earlier packets again.
    void PacketSent(const QString&, int aPackets, qint64 aRows) override {
        FPackets = aPackets;
        FRows = aRows;
        if (FTerminal)
            Draw();
        else
            Line(FOut,
                 QStringLiteral("%1: %2 packet(s), %3 row(s) sent").arg(FPrefix).arg(aPackets).arg(aRows));
    }
    // The progress line has no place for deletes, so a terminal shows them first in the closing
    // line of TableFinished.
    void DeletesSent(const QString&, qint64 aDeletes) override {
        if (!FTerminal)
            Line(FOut, QStringLiteral("%1: %2 delete(s) sent").arg(FPrefix).arg(aDeletes));
    }
    // Writes the one line that stays for the table. Deletes and the message appear when there are
    // some, so an ordinary table ends after its seconds.
    void TableFinished(const TTableResult& aResult) override {
        FPackets = aResult.Packets;
        FRows = aResult.Rows;
        QString text = QStringLiteral("%1: %2, %3 row(s) in %4 packet(s), ")
                           .arg(FPrefix, OutcomeText(aResult.Outcome))
                           .arg(aResult.Rows)
                           .arg(aResult.Packets);
        if (aResult.Deletes > 0)
            text += QStringLiteral("%1 delete(s), ").arg(aResult.Deletes);
        text += Seconds(aResult.Seconds) + QStringLiteral(" s");
        if (!aResult.Message.isEmpty())
            text += QStringLiteral(": ") + CauseText(aResult.Side, aResult.Message);
        // Wipes the progress line first, or the end of a longer one would remain visible behind
        // the closing text. The newline that follows leaves the cursor on a fresh line for the
        // next table's bar.
        if (FTerminal)
            Write(FOut, QStringLiteral("\r\033[K"));
        Line(FOut, text);
    }

private:
    // One line, rewritten in place: the table, a bar that moves with each packet, and the counts.
    void Draw() {
        // Measured from TableStarted, so the rate shown is the average since the table began and
        // not the speed of the last packet.
        const double seconds = static_cast<double>(FTimer.nsecsElapsed()) / 1e9;
        constexpr int kWidth = 20;
        QString bar(kWidth, u' ');
        QString rows = QString::number(FRows);
        // Covers a known total above zero; an unknown total (-1) and a total of 0 both go to the
        // other branch, which also keeps 0 out of the division above. There the three marks wrap
        // at the end of the bar: after 19 packets they stand at positions 19, 0 and 1.
        if (FTotal > 0) {
            // Rows put back to unsent meanwhile can take the count past the total.
            const qint64 filled = std::min<qint64>(kWidth, FRows * kWidth / FTotal);
            // Puts in as many marks as it takes out, so the bar stays 20 wide. With 50 of 200 rows
            // sent, 50 * 20 / 200 fills 5 places; 210 of 200 would give 21 and is held at 20.
            bar.replace(0, filled, QString(filled, u'#'));
            rows += QStringLiteral("/%1").arg(FTotal);
        } else if (FPackets > 0) {
            // Without a total the bar runs round, one step per packet.
            for (int i = 0; i < 3; ++i)
                bar[(FPackets + i) % kWidth] = u'#';
        }
        // The carriage return goes back to the start of the line and the escape sequence clears
        // it, so a shorter text leaves no remains. There is no newline, as the next call has to
        // write over the same line.
        Write(FOut, QStringLiteral("\r\033[K%1 [%2] %3 rows, %4 packets, %5 rows/s")
                        .arg(FPrefix, bar, rows)
                        .arg(FPackets)
                        .arg(qRound64(RowsPerSecond(FRows, seconds))));
    }

    std::FILE* FOut;
    bool FTerminal;
    QString FTable;
    QString FPrefix;
    int FPackets = 0;
    qint64 FRows = 0;
    // Rows waiting in the current table, or -1 while that is not known.
    qint64 FTotal = -1;
    QElapsedTimer FTimer;
};

// The command line as ParseArgs understood it. The values can be used once Error is empty;
// RunProgram looks at Help and Error before anything else.
struct TArgs {
    bool Help = false;
    bool Check = false;
    bool Wait = false;
    bool Prepare = false;
    bool Unprepare = false;
    bool DryRun = false;
    QString AddTable; // --add-table: the table whose descriptor goes into json.cfg
    // Unset means the option was not given and AddTable reads the primary key from the source; a
    // list that is set but empty is an error of the command line.
    std::optional<QStringList> Keys;
    // Unset means the default columns, while an empty list is accepted and stands for a table with
    // no columns besides its key.
    std::optional<QStringList> Fields;
    QString Folder;
    // Holds one message; when several arguments are wrong, the last one found in the loop is
    // reported.
    QString Error;
};

// "a,b,\"c,d\"" as a list of names: commas inside quotes belong to the name.
QStringList NameList(const QString& aText) {
    QStringList names;
    QString name;
    // The quote character that opened the current quoted part, or null outside quotes. A name
    // opened with one kind of quote is closed by the same kind alone, so the other may stand
    // inside it.
    QChar quote;
    for (const QChar c : aText) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == u'"' || c == u'`') {
            quote = c;
        } else if (c == u',') {
            // The comma itself is dropped, whereas quotes fall through to the append below and
            // stay part of the name. The text a, "c,d" therefore gives the two names a and "c,d",
            // the second with its quotes.
            names << name.trimmed();
            name.clear();
            continue;
        }
        name += c;
    }
    // The last name has no comma after it and is added here. An unclosed quote makes the rest of
    // the text, commas included, this one name.
    names << name.trimmed();
    // Doubled or trailing commas leave empty names, which are removed; a text of commas and blanks
    // gives an empty list.
    names.removeAll(QString());
    return names;
}

// Goes through the arguments once and then checks how the options combine. An error does not end
// the loop, so a --help further on is still seen.
TArgs ParseArgs(const QStringList& aArgs) {
    TArgs args;
    for (qsizetype i = 0; i < aArgs.size(); ++i) {
        const QString& arg = aArgs[i];
        const bool valued = arg == QStringLiteral("--add-table") || arg == QStringLiteral("--keys") ||
                            arg == QStringLiteral("--fields");
        if (valued) {
            // A following option is not swallowed as the value: "--keys --check" reports that
            // --keys needs a value, and --check is then read in its own turn. The size test comes
            // first, as it guards the access to the next element.
            if (i + 1 >= aArgs.size() || aArgs[i + 1].startsWith(QStringLiteral("--"))) {
                args.Error = QStringLiteral("%1 needs a value").arg(arg);
                continue;
            }
            // The increment steps over the value, which would otherwise be read again as the
            // folder.
            const QString value = aArgs[++i];
            if (arg == QStringLiteral("--add-table"))
                args.AddTable = value.trimmed();
            else if (arg == QStringLiteral("--keys"))
                args.Keys = NameList(value);
            else
                args.Fields = NameList(value);
            continue;
        }
        if (arg == QStringLiteral("--help") || arg == QStringLiteral("-h"))
            args.Help = true;
        else if (arg == QStringLiteral("--check"))
            args.Check = true;
        else if (arg == QStringLiteral("--wait"))
            args.Wait = true;
        else if (arg == QStringLiteral("--prepare"))
            args.Prepare = true;
        else if (arg == QStringLiteral("--unprepare"))
            args.Unprepare = true;
        else if (arg == QStringLiteral("--dry-run"))
            args.DryRun = true;
        else if (arg.startsWith(u'-'))
            args.Error = QStringLiteral("unknown option %1").arg(arg);
        else if (!args.Folder.isEmpty())
            args.Error = QStringLiteral("one folder only (%1 and %2 given)").arg(args.Folder, arg);
        else
            args.Folder = arg;
    }
    // Combinations are judged when the single arguments were in order, so a first error is not
    // replaced by one that merely follows from it. In the chain below the first rule that is
    // broken gives the message.
    if (args.Error.isEmpty()) {
        if (args.Prepare && args.Unprepare)
            args.Error = QStringLiteral("--prepare and --unprepare exclude each other");
        else if ((args.Prepare || args.Unprepare) && (args.Check || args.Wait))
            args.Error = QStringLiteral("--%1 goes with neither --check nor --wait")
                             .arg(args.Prepare ? QStringLiteral("prepare") : QStringLiteral("unprepare"));
        else if (args.DryRun && !args.Prepare && !args.Unprepare)
            args.Error = QStringLiteral("--dry-run goes with --prepare or --unprepare");
        else if (!args.AddTable.isEmpty() && (args.Check || args.Wait || args.Prepare || args.Unprepare))
            args.Error = QStringLiteral("--add-table goes with --keys and --fields only");
        else if (args.AddTable.isEmpty() && (args.Keys || args.Fields))
            args.Error = QStringLiteral("--keys and --fields go with --add-table");
        else if (!args.AddTable.isEmpty() && !IsSqlName(args.AddTable))
            args.Error =
                QStringLiteral("--add-table: \"%1\" is not a table name").arg(Excerpt(args.AddTable));
        else if (args.Keys && args.Keys->isEmpty())
            args.Error = QStringLiteral("--keys names no column");
    }
    return args;
}

// The source connection and the server's destination test, each reported on its own line.
// "Origem" and "Destino" are the settings file's sections of the two databases; a failure of the
// server itself (unreachable, login refused) is the server's, not the destination's.
int Check(TDM& aDM, std::FILE* aOut, std::FILE* aErr) {
    // The two tests are independent: a source that fails is noted here and the server is still
    // asked, so one call reports on both sides. Success goes to the output stream and failure to
    // the error stream.
    bool ok = true;
    try {
        // Closes first so that the test opens a connection anew instead of passing on one already
        // open.
        aDM.CloseConnection();
        aDM.OpenConnection();
        aDM.CloseConnection();
        Line(aOut, QStringLiteral("Origem: OK"));
    } catch (const std::exception& e) {
        ok = false;
        Line(aErr, QStringLiteral("Origem: ") + CauseText(TSide::Source, ErrorMessage(e)));
    }
    try {
        // False means that the call came back with a refusal, whose reason is then fetched from
        // aDM; failures of the call itself arrive as exceptions below.
        if (aDM.TesteDatabaseDestino()) {
            Line(aOut, QStringLiteral("Destino: OK"));
        } else {
            ok = false;
            Line(aErr, QStringLiteral("Server: ") + RejectionText(aDM.Rejection()));
        }
    } catch (const EServerCallError& e) {
        ok = false;
        // Handlers are tried in order, so this one stands before the general one to get at Side().
        // CauseText is called with TSide::None because the line already starts with "Server: ",
        // yet the explanation of a refused login is still added.
        if (e.Side() == TSide::Server)
            Line(aErr, QStringLiteral("Server: ") + CauseText(TSide::None, e.Message()));
        else
            Line(aErr, QStringLiteral("Destino: ") + e.Message());
    } catch (const std::exception& e) {
        ok = false;
        Line(aErr, QStringLiteral("Destino: ") + ErrorMessage(e));
    }
    return ok ? reReplicated : reNotReplicated;
}

// The position of the column aName in aNames, matched as a packet's columns are: by the name a
// result gives it, without regard to ASCII case; -1 when absent.
qsizetype IndexOfColumn(const QStringList& aNames, const QString& aName) {
    // Both names go through ResultColumnName, so a name typed by the user and one read from the
    // source are compared in the same form.
    const QString wanted = ResultColumnName(aName);
    for (qsizetype i = 0; i < aNames.size(); ++i) {
        if (AsciiEqualNoCase(ResultColumnName(aNames[i]), wanted))
            return i;
    }
    return -1;
}

// --add-table: the table's descriptor into json.cfg, its key and copied columns as given or else
// read from the source (the primary key; every other column but the control column). The table is
// listed last in "list_table" when not listed yet; an earlier descriptor of it is replaced, and
// every other descriptor is kept.
int AddTable(const TArgs& aArgs, std::FILE* aOut, std::FILE* aErr) {
    // The table as given: the source resolves the name as every statement of a run will.
    const QString table = aArgs.AddTable;
    QStringList columns;
    QStringList keys;
    try {
        TDM dm;
        columns = dm.FieldNames(table);
        // An empty column list is taken as a missing table and ends with the status of a source
        // failure, unlike the wrong column names further down, which count as an unusable command
        // line.
        if (columns.isEmpty()) {
            Line(aErr, QStringLiteral("%1: source: the source (section Origem) has no table %2")
                           .arg(kProgram, table));
            return reNotReplicated;
        }
        // Keys given on the command line win and the primary key is not asked for, which lets a
        // table without one be added.
        keys = aArgs.Keys ? *aArgs.Keys : dm.PrimaryKey(table);
        dm.CloseConnection();
    } catch (const std::exception& e) {
        Line(aErr, QStringLiteral("%1: %2").arg(kProgram, CauseText(TSide::Source, ErrorMessage(e))));
        return reNotReplicated;
    }
    // Reached with an empty list when the source reported no primary key, since ParseArgs has
    // already refused a --keys that names nothing.
    if (keys.isEmpty()) {
        Line(aErr, QStringLiteral("%1: table %2 has no primary key at the source; name its key columns with "
                                  "--keys")
                       .arg(kProgram, table));
        return reUnusable;
    }
    const QString ctrl = TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->FieldCtrl().trimmed();
    QStringList fields;
    if (aArgs.Fields) {
        fields = *aArgs.Fields;
    } else {
        for (const QString& column : columns) {
            // With the columns id, name and sent, the key id and the control column sent, the
            // copied columns become name alone. Keys are left out because the descriptor lists
            // them separately.
            if (IndexOfColumn(keys, column) < 0 && IndexOfColumn({ctrl}, column) < 0)
                fields << column;
        }
    }
    // Checked before json.cfg is opened, so a mistyped column leaves that file as it was. Names
    // taken from the source pass the same test, which refuses one that is not usable as an SQL
    // name.
    for (const QString& name : keys + fields) {
        if (!IsSqlName(name) || IndexOfColumn(columns, name) < 0) {
            Line(aErr, QStringLiteral("%1: table %2 has no column %3 at the source")
                           .arg(kProgram, table, Excerpt(name)));
            return reUnusable;
        }
    }
    try {
        // A missing json.cfg is no error here: the first table is then added to an empty
        // configuration and the file is created by the write below.
        TJsonCfg cfg;
        if (QFileInfo::exists(JsonCfgPath()))
            cfg.Read();
        // Gathered before PutDescriptor changes the array, so it names the tables that json.cfg
        // described beforehand. Entries that are not objects have no table name and are passed
        // over.
        QStringList keep;
        for (int i = 0; i < cfg.Import().Count(); ++i) {
            if (const TJsonValue* item = cfg.Import().Items(i); item->ValueType() == jvObject)
                keep << DescriptorTable(*item->AsObject());
        }
        const TJsonObject& descriptor = PutDescriptor(cfg.Import(), table, keys, fields);
        QStringList listed = cfg.ListTable();
        // Compared without regard to ASCII case, so a table already listed keeps its place in the
        // order and is not listed twice.
        const bool already = std::any_of(listed.cbegin(), listed.cend(), [&](const QString& aEntry) {
            return AsciiEqualNoCase(LoweredName(aEntry), DescriptorTable(descriptor));
        });
        if (!already)
            listed << DescriptorTable(descriptor);
        cfg.SetListTable(listed);
        // The file is written after the changes in memory are complete; an exception before this
        // point leaves the old json.cfg untouched.
        WriteTextFile(JsonCfgPath(), cfg.Stringify(keep));
        // The report is read back from the descriptor, so it shows what was stored and not what
        // was typed.
        Line(aOut, QStringLiteral("%1: table %2 with key %3 and fields %4")
                       .arg(JsonCfgPath(), DescriptorTable(descriptor),
                            DescriptorTexts(descriptor, QStringLiteral("pks")).join(u','),
                            DescriptorTexts(descriptor, QStringLiteral("fields")).join(u',')));
    } catch (const std::exception& e) {
        Line(aErr, QStringLiteral("%1: json.cfg cannot be used: %2").arg(kProgram, ErrorMessage(e)));
        return reUnusable;
    }
    return reReplicated;
}

// --prepare and --unprepare: capture set-up of every table of json.cfg on the source, each
// statement printed before it runs (--dry-run: printed only).
int Capture(const TArgs& aArgs, std::FILE* aOut, std::FILE* aErr) {
    // RunProgram calls this with one of Prepare and Unprepare set, and ParseArgs refuses both
    // together, so testing Prepare is enough to choose the action.
    const TCaptureAction action = aArgs.Prepare ? TCaptureAction::Prepare : TCaptureAction::Unprepare;
    const QString option = aArgs.Prepare ? QStringLiteral("--prepare") : QStringLiteral("--unprepare");
    const TTipoSgdb kind = TParamsDB::New(QStringLiteral("Origem"))->ReadIni()->TipoSgdb();
    if (kind != tpSQLite && kind != tpPG && kind != tpMySQL && kind != tpFB) {
        Line(aErr,
             QStringLiteral("%1: %2 works on Firebird, PostgreSQL, MySQL and SQLite sources only (section "
                            "Origem)")
                 .arg(kProgram, option));
        return reUnusable;
    }
    // The set-up needs to know the control column by name, so an empty setting ends here, before
    // the source is opened.
    if (TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->FieldCtrl().trimmed().isEmpty()) {
        Line(aErr,
             QStringLiteral("%1: the settings name no control column (section srv, Ctrl)").arg(kProgram));
        return reUnusable;
    }
    // One descriptor per table of "list_table", in its order: the first descriptor's keys, and the
    // columns of all of them.
    std::vector<std::unique_ptr<TJsonObject>> descriptors;
    // The whole list is built before the source is opened, so an error in json.cfg for the last
    // table is found while the first one is still unchanged.
    try {
        TJsonCfg cfg;
        cfg.Read();
        if (!cfg.Runnable()) {
            Line(aErr, QStringLiteral("%1: %2 holds no \"list_table\" and \"import\"; choose the tables with "
                                      "Kolvane_client's Config Data first")
                           .arg(kProgram, JsonCfgPath()));
            return reUnusable;
        }
        for (const QString& entry : cfg.ListTable()) {
            // The pointers lead into cfg, which ends with this block; what is needed later is
            // therefore copied into descriptors of its own.
            const std::vector<const TJsonObject*> items = cfg.ItemsFor(entry);
            if (items.empty()) {
                Line(aErr, QStringLiteral("%1: json.cfg cannot be used: table %2 of \"list_table\" has no "
                                          "descriptor in \"import\"")
                               .arg(kProgram, entry));
                return reUnusable;
            }
            auto descriptor = std::make_unique<TJsonObject>();
            // DescriptorTable is asked for the name of this object again in the loop below, so the
            // key has to keep the spelling "teble_name".
            descriptor->Put(QStringLiteral("teble_name"), DescriptorTable(*items.front()));
            const QStringList pks = DescriptorTexts(*items.front(), QStringLiteral("pks"));
            QStringList fields;
            for (const TJsonObject* item : items) {
                // Keys of later descriptors that are not keys of the first count as fields. With
                // id and a, b in the first and code and B, c in the second, the key is id and the
                // fields are a, b, code, c: B is dropped as a repeat of b, without regard to case.
                for (const QString& name : DescriptorTexts(*item, QStringLiteral("pks")) +
                                               DescriptorTexts(*item, QStringLiteral("fields"))) {
                    if (!pks.contains(name, Qt::CaseInsensitive) &&
                        !fields.contains(name, Qt::CaseInsensitive))
                        fields << name;
                }
            }
            // Put hands back the value now stored in the descriptor, so the array is filled in its
            // place there.
            TJsonArray* pkArray = descriptor->Put(QStringLiteral("pks"), TJsonArray())->AsArray();
            for (const QString& name : pks)
                pkArray->Put(name);
            TJsonArray* fieldArray = descriptor->Put(QStringLiteral("fields"), TJsonArray())->AsArray();
            for (const QString& name : fields)
                fieldArray->Put(name);
            descriptors.push_back(std::move(descriptor));
        }
    } catch (const std::exception& e) {
        Line(aErr, QStringLiteral("%1: json.cfg cannot be used: %2").arg(kProgram, ErrorMessage(e)));
        return reUnusable;
    }

    // Opened once and used for the tables in turn. A failure to open has the status of a source
    // failure (1), not that of unusable settings (2).
    std::unique_ptr<TCaptureSource> source;
    try {
        source = std::make_unique<TCaptureSource>();
    } catch (const std::exception& e) {
        Line(aErr, QStringLiteral("%1: Origem: %2").arg(kProgram, ErrorMessage(e)));
        return reNotReplicated;
    }
    const QString verb = aArgs.Prepare ? QStringLiteral("prepare") : QStringLiteral("unprepare");
    // The lines that are not statements begin with "--", an SQL comment, so what goes to standard
    // output reads as SQL with remarks.
    Line(aOut,
         QStringLiteral("-- Capture set-up (%1) of the tables of %2%3")
             .arg(verb, JsonCfgPath(),
                  aArgs.DryRun ? QStringLiteral("; dry run: the statements are shown, not run") : QString()));
    // Counts tables whose statements went through without an exception; compared with the number
    // of descriptors it decides the exit status.
    int done = 0;
    QStringList earlier;
    for (const std::unique_ptr<TJsonObject>& descriptor : descriptors) {
        const QString table = DescriptorTable(*descriptor);
        // The handler is inside the loop, so a failing table is reported and the next one still
        // gets its turn.
        try {
            // Shown before any runs, the tables before this one count as unprepared already.
            const QStringList statements =
                source->Statements(*descriptor, action, aArgs.DryRun ? earlier : QStringList());
            Line(aOut, QStringLiteral("-- %1: %2").arg(table, verb));
            // Printing and running go statement by statement, so after a failure the last
            // statement printed is the one that failed. The rest of that table's statements are
            // skipped and those already run are not undone here.
            for (const QString& statement : statements) {
                Line(aOut, statement + u';');
                if (!aArgs.DryRun)
                    source->Run(table, {statement});
            }
            ++done;
        } catch (const std::exception& e) {
            Line(aErr, QStringLiteral("%1: %2").arg(kProgram, ErrorMessage(e)));
        }
        // Added for a failed table too, which makes the list the tables gone through and not the
        // tables that succeeded.
        earlier << table;
    }
    const int count = static_cast<int>(descriptors.size());
    const QString outcome = aArgs.Prepare ? QStringLiteral("prepared") : QStringLiteral("unprepared");
    if (aArgs.DryRun)
        Line(aOut, QStringLiteral("-- Dry run: nothing was changed (%1 of %2 table(s) shown).")
                       .arg(done)
                       .arg(count));
    else
        Line(aOut, QStringLiteral("-- %1 of %2 table(s) %3.").arg(done).arg(count).arg(outcome));
    return done == count ? reReplicated : reNotReplicated;
}

} // namespace

// The exit statuses are written out as numbers here, so a change to the values RunProgram returns
// has to be made in this text as well. The text brings its own last newline, which is why the
// caller prints it with Write and not Line.
QString RunUsage() {
    return QStringLiteral(
        "Usage: Kolvane_run [--check] [--wait] [FOLDER]\n"
        "       Kolvane_run --prepare|--unprepare [--dry-run] [FOLDER]\n"
        "       Kolvane_run --add-table TABLE [--keys COLUMNS] [--fields COLUMNS] [FOLDER]\n"
        "       Kolvane_run --help\n"
        "\n"
        "Replicates the tables of json.cfg through Kolvane_srv, as the Replicar button of\n"
        "Kolvane_client does, with the same settings file (Kolvane_client.ini) and json.cfg.\n"
        "They are read from FOLDER, or else from the folder Kolvane_client keeps them in: beside\n"
        "the program, or the user's configuration folder when the program's folder is not\n"
        "writable.\n"
        "\n"
        "Each table of \"list_table\" is replicated in turn; a table that fails does not stop the\n"
        "others. With capture set up (--prepare), the keys of deleted rows go first, then the\n"
        "rows whose control column is 0; a row is marked sent only while it still holds what\n"
        "was sent, and a table goes in at most two passes (rows changed meanwhile that are left\n"
        "wait for the next run). On a terminal each table shows a progress line (rows, packets,\n"
        "rows/s); otherwise plain lines fit for a log are written. The run ends with a summary:\n"
        "table, packets, rows, deletes, seconds, rows/s and result, with the failure's message.\n"
        "\n"
        "  --check  test the source connection (\"Origem\") and have the server test its\n"
        "           destination connection (\"Destino\"), then exit; nothing is replicated\n"
        "  --wait   when another Kolvane_run replicates from the same folder, wait for it to end\n"
        "           instead of refusing to start\n"
        "  --help   show this text\n"
        "\n"
        "Capture set-up (the source, \"Origem\", must be Firebird, PostgreSQL, MySQL or SQLite):\n"
        "\n"
        "  --prepare    install capture on every table of json.cfg, so that any writer's change\n"
        "               reaches the next run: adds the control column (setting Ctrl, integer, NOT\n"
        "               NULL, default 0) when a table lacks it; creates the delete log\n"
        "               kolvane_deleted (seq, table_name, key_values) when the database lacks it;\n"
        "               creates triggers that set the control column to 0 on every INSERT and on\n"
        "               every UPDATE that changes a key or copied column, log the key of every\n"
        "               DELETE (and the old key of an UPDATE that changes it), and remove a key's\n"
        "               log entries when it is written again. The triggers are named kolvane_<x>_\n"
        "               <table> (Firebird KOLVANE_<X>_<TABLE>; PostgreSQL also has the function\n"
        "               kolvane_f_<table>). Running it again makes the triggers anew.\n"
        "  --unprepare  remove those triggers (and functions) and the tables' log entries; the log\n"
        "               table goes with the last captured table. The control column is kept: it\n"
        "               may predate --prepare and holds which rows are still unsent.\n"
        "  --dry-run    with either: print the statements without running them\n"
        "\n"
        "Each statement is printed to standard output before it runs; errors go to standard error.\n"
        "A table that fails does not stop the others.\n"
        "\n"
        "Choosing a table without a display:\n"
        "\n"
        "  --add-table TABLE  write TABLE's descriptor into json.cfg and list it last in\n"
        "               \"list_table\" (an earlier descriptor of it is replaced); the source must\n"
        "               have the table\n"
        "  --keys A,B   its key columns (default: the source's primary key)\n"
        "  --fields C,D the columns copied besides the key (default: every other column but the\n"
        "               control column)\n"
        "\n"
        "Exit status:\n"
        "  0  every table was replicated (with --check: both connections work; with --prepare or\n"
        "     --unprepare: every table was set up)\n"
        "  1  a table failed or was refused, or the server could not be reached (with --prepare or\n"
        "     --unprepare: the source could not be opened or a table's set-up failed; with\n"
        "     --add-table: the source could not be opened or has no such table)\n"
        "  2  the command line, the settings file or json.cfg cannot be used (with --add-table:\n"
        "     also a column the table lacks, or no key given for a table without a primary key)\n"
        "  3  another Kolvane_run is replicating from the same folder; nothing was sent\n");
}

QString RunSummary(const std::vector<TTableResult>& aTables) {
    // Five is the length of the words "Table" and "Total"; a longer table name widens the first
    // column for the whole summary, header included.
    int width = 5;
    for (const TTableResult& table : aTables)
        width = std::max(width, static_cast<int>(table.Table.size()));
    // Lays out one line, used alike for the header, the tables and the total so that their columns
    // agree. The negative width sets the table name flush left and the positive ones set the
    // numbers flush right. A value wider than its column is not cut but pushes the rest of its
    // line to the right. Trimming removes the blanks left by the empty result of the total.
    const auto row = [&](const QString& aTable, const QString& aPackets, const QString& aRows,
                         const QString& aDeletes, const QString& aSeconds, const QString& aRate,
                         const QString& aResult) {
        return QStringLiteral("%1  %2  %3  %4  %5  %6  %7")
            .arg(aTable, -width)
            .arg(aPackets, 7)
            .arg(aRows, 10)
            .arg(aDeletes, 7)
            .arg(aSeconds, 8)
            .arg(aRate, 8)
            .arg(aResult)
            .trimmed();
    };
    QStringList lines;
    lines << row(QStringLiteral("Table"), QStringLiteral("Packets"), QStringLiteral("Rows"),
                 QStringLiteral("Deletes"), QStringLiteral("Seconds"), QStringLiteral("Rows/s"),
                 QStringLiteral("Result"));
    int packets = 0;
    qint64 rows = 0;
    qint64 deletes = 0;
    double seconds = 0;
    for (const TTableResult& table : aTables) {
        QString result = ResultText(table);
        // A table can count as replicated and still have rows waiting, so the number is added to
        // the result instead of changing it.
        if (table.Left > 0)
            result +=
                QStringLiteral(" (%1 row(s) changed during the run wait for the next run)").arg(table.Left);
        lines << row(table.Table, QString::number(table.Packets), QString::number(table.Rows),
                     QString::number(table.Deletes), Seconds(table.Seconds),
                     QString::number(qRound64(RowsPerSecond(table.Rows, table.Seconds))), result);
        packets += table.Packets;
        rows += table.Rows;
        deletes += table.Deletes;
        seconds += table.Seconds;
    }
    // The total rate is the rows of the run over the summed table times, not the mean of the rates
    // above. Two tables of 100 rows that took 1 and 4 seconds give 200 / 5 = 40 rows/s, while the
    // mean of 100 and 25 would be 62.5.
    lines << row(QStringLiteral("Total"), QString::number(packets), QString::number(rows),
                 QString::number(deletes), Seconds(seconds),
                 QString::number(qRound64(RowsPerSecond(rows, seconds))), QString());
    return lines.join(u'\n') + u'\n';
}

namespace {

// What makes the settings file's packet size or control column unusable for a run, or nothing. A
// size that is not a whole number reads as 0 (which sends nothing and would report every table
// replicated) and an empty or odd control column breaks every statement: both stop the run first.
QString PacketSettingsError(const TIniFile& aIni) {
    // Read as the client reads it (hexadecimal too); what it cannot read is 0.
    const QString size = aIni.ReadString(QStringLiteral("srv"), QStringLiteral("QtdRec")).trimmed();
    // "500" passes; "abc" reads as 0 and is refused by the lower bound, and "2000000" by the upper
    // one. The message quotes the text from the file and not the number, so the user sees the
    // entry as it was typed.
    const int rows = ParseIniInteger(size, true);
    if (rows < 1 || rows > kMaxPacketRows)
        return QStringLiteral("the settings file %1, section srv, key QtdRec: \"%2\" is not a number of rows "
                              "from 1 to %3")
            .arg(aIni.FileName(), Excerpt(size))
            .arg(kMaxPacketRows);
    // Trimmed before the test, so blanks around the name in the file do not make it unusable.
    const QString ctrl = aIni.ReadString(QStringLiteral("srv"), QStringLiteral("Ctrl")).trimmed();
    if (!IsSqlName(ctrl))
        return QStringLiteral("the settings file %1, section srv, key Ctrl: \"%2\" is not a column name "
                              "(letters, digits, \"_\" and \"$\", not starting with a digit; or a name in "
                              "\"double quotes\")")
            .arg(aIni.FileName(), Excerpt(ctrl));
    // An empty text tells RunProgram that both settings can be used.
    return {};
}

} // namespace

// The order of the steps below matters: the folder must be known before a setting is read, and
// whatever can refuse the run comes before the lock. The returned values follow the exit statuses
// in RunUsage.
int RunProgram(const QStringList& aArgs, std::FILE* aOut, std::FILE* aErr, bool aTerminal) {
    const TArgs args = ParseArgs(aArgs);
    // Help is printed even when other arguments are wrong, but the status then still tells a
    // script that the command line was unusable.
    if (args.Help) {
        Write(aOut, RunUsage());
        return args.Error.isEmpty() ? reReplicated : reUnusable;
    }
    if (!args.Error.isEmpty()) {
        Line(aErr, QStringLiteral("%1: %2 (see %1 --help)").arg(kProgram, args.Error));
        return reUnusable;
    }

    try {
        // By default the folder the client keeps its settings in; a folder given is used as it is.
        QString folder = args.Folder.isEmpty() ? TAppPaths::SettingsDir(/*aAllowUser*/ true) : args.Folder;
        // Made absolute so that the paths and messages built from it name the full folder,
        // whatever directory the program was started in.
        folder = QFileInfo(folder).absoluteFilePath();
        if (!QFileInfo(folder).isDir()) {
            Line(aErr, QStringLiteral("%1: %2 is not a folder").arg(kProgram, folder));
            return reUnusable;
        }
        // TParamsSrv, TJsonCfg and JsonCfgPath are given no folder in this program; they find
        // their files through the program file set here. A read before this line would look in
        // another place.
        TAppPaths::SetProgramFile(QDir(folder).filePath(kClientProgram));

        // Reading a missing settings file would create one full of defaults: look first.
        const QString iniFile = QDir(folder).filePath(kClientProgram + QStringLiteral(".ini"));
        if (!QFileInfo(iniFile).isFile()) {
            Line(aErr,
                 QStringLiteral("%1: no settings file %2; set the connections up with Kolvane_client first")
                     .arg(kProgram, iniFile));
            return reUnusable;
        }
        // A file read only in part would pass for one without the settings it lost.
        std::unique_ptr<const TIniFile> settings;
        // Has a handler of its own to return 2 for an unusable settings file; the outer handler
        // would return 1, as for a failed run.
        try {
            settings = std::make_unique<const TIniFile>(iniFile, /*aWhole*/ true);
        } catch (const Exception& e) {
            Line(aErr, QStringLiteral("%1: %2").arg(kProgram, e.Message()));
            return reUnusable;
        }
        // Capture set-up and --add-table work on the source and json.cfg alone, so they leave
        // before a server name, the packet size or the lock is asked for.
        if (args.Prepare || args.Unprepare)
            return Capture(args, aOut, aErr);
        if (!args.AddTable.isEmpty())
            return AddTable(args, aOut, aErr);
        if (TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->Host().trimmed().isEmpty()) {
            Line(aErr, QStringLiteral("%1: the settings file %2 names no server (section srv, Host)")
                           .arg(kProgram, iniFile));
            return reUnusable;
        }

        TDM dm;
        // Comes before the packet settings are tested, so the connections can be tried out while
        // QtdRec and Ctrl are still to be filled in.
        if (args.Check)
            return Check(dm, aOut, aErr);
        if (const QString why = PacketSettingsError(*settings); !why.isEmpty()) {
            Line(aErr, QStringLiteral("%1: %2").arg(kProgram, why));
            return reUnusable;
        }

        TJsonCfg cfg;
        // Like the settings file, an unreadable json.cfg gives 2 here and not the 1 of the outer
        // handler.
        try {
            cfg.Read();
        } catch (const std::exception& e) {
            Line(aErr, QStringLiteral("%1: json.cfg cannot be used: %2").arg(kProgram, ErrorMessage(e)));
            return reUnusable;
        }
        if (!cfg.Runnable()) {
            Line(aErr, QStringLiteral("%1: %2 holds no \"list_table\" and \"import\"; choose the tables with "
                                      "Kolvane_client's Config Data first")
                           .arg(kProgram, JsonCfgPath()));
            return reUnusable;
        }

        // Taken after the checks, so a run that could not start anyway neither waits nor creates
        // the lock file. It lives to the end of the try block and so covers the run and its
        // report.
        TRunLock lock(QDir(folder).filePath(kLockFile));
        bool busy = false;
        // The first attempt does not wait, even with --wait, so that the user can be told about
        // the other run before this one falls silent.
        QString why = lock.Acquire(false, busy);
        if (busy && args.Wait) {
            Line(aOut, QStringLiteral("Another %1 is replicating from %2; waiting for it to end")
                           .arg(kProgram, folder));
            why = lock.Acquire(true, busy);
        }
        // Tested before why, because a busy lock fills why as well; the other order would report 2
        // instead of 3. After a successful wait aBusy has been reset and this is passed by.
        if (busy) {
            Line(aErr, QStringLiteral("%1: another %1 is replicating from %2; this run sends nothing "
                                      "(--wait waits for it instead)")
                           .arg(kProgram, folder));
            return reBusy;
        }
        if (!why.isEmpty()) {
            Line(aErr, QStringLiteral("%1: %2").arg(kProgram, why));
            return reUnusable;
        }

        Line(aOut, QStringLiteral("Replicating the tables of %1").arg(JsonCfgPath()));
        TConsoleRun console(aOut, aTerminal);
        TRunOptions options;
        // The usage text promises that a failing table does not stop the others.
        options.StopAtError = false;
        // Asks for the count of waiting rows, from which the progress line gets its total.
        options.CountUnsent = true;
        TReplicationRun run(dm, options);
        const TRunResult result = run.Execute(&console);
        // The results are held in result by now, so the connection is not kept open while the
        // report is printed.
        dm.CloseConnection();
        // A run that failed as a whole may still have results for some tables, so the report goes
        // on below instead of returning here.
        if (result.Failed)
            Line(aErr,
                 QStringLiteral("%1: run failed: %2").arg(kProgram, CauseText(result.Side, result.Message)));
        if (!result.Tables.empty()) {
            Line(aOut, QString());
            Write(aOut, RunSummary(result.Tables));
        }
        int replicated = 0;
        for (const TTableResult& table : result.Tables) {
            // The comparison adds 1 for a replicated table and 0 for another outcome.
            replicated += table.Outcome == TTableOutcome::toReplicated;
            // Repeats the messages of the summary on the error stream, so a job that keeps that
            // stream alone still learns which table had trouble and why.
            if (!table.Message.isEmpty())
                Line(aErr, QStringLiteral("%1: table %2 %3").arg(kProgram, table.Table, ResultText(table)));
        }
        // The status rests on AllReplicated and not on the count above, which serves the message
        // for a partly replicated run.
        const bool all = result.AllReplicated();
        Line(aOut,
             all ? QStringLiteral("All %1 table(s) replicated.").arg(result.Tables.size())
                 : QStringLiteral("%1 of %2 table(s) replicated.").arg(replicated).arg(result.Tables.size()));
        return all ? reReplicated : reNotReplicated;
    } catch (const std::exception& e) {
        // Catches what the inner handlers let through, such as a failure to read the server
        // settings, so the caller still gets a message and a status instead of an exception.
        Line(aErr, QStringLiteral("%1: %2").arg(kProgram, ErrorMessage(e)));
        return reNotReplicated;
    }
}

} // namespace kolvane::client
