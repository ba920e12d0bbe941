// kolvane_demo_run <client folder>
//
// Runs one replication from the command line the way the main window's Replicar action does,
// through the same client data module: the capability probe, then every table of "list_table" in
// json.cfg, each with the source connection closed first and every matching descriptor of
// "import" replicated in turn. The folder plays the client program's folder: Kolvane_client.ini
// and json.cfg are read from it. Prints each table's progress and a summary; exits 0 only when
// every table was replicated.
#include "client/engine/u_DM.h"
#include "client/engine/u_Run.h"
#include "common/core/Exception.h"
#include "common/core/u_AppPaths.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

using namespace kolvane;
using namespace kolvane::client;

namespace {

void Print(const QString& aText) {
    std::printf("%s\n", aText.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kolvane_demo_run <client folder>\n");
        return 2;
    }
    const QString folder = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    TAppPaths::SetProgramFile(QDir(folder).filePath(QStringLiteral("Kolvane_client")));
    TAppPaths::SetKeyDir(QDir(folder).filePath(QStringLiteral("keys")));

    TDM dm;
    TReplicationRun run(dm, TRunOptions{false});
    struct TPrinter : IRunObserver {
        void RunStarted(bool aBinary) override {
            Print(QStringLiteral("Packet mode: %1")
                      .arg(aBinary ? QStringLiteral("binary dataset stream") : QStringLiteral("JSON")));
        }
        void TableStarted(const QString& aTable, int, int) override {
            Print(QStringLiteral("Replicando Tabela => %1").arg(aTable));
        }
        void PacketRead(const QString&, int aPacote, int aRows) override {
            Print(QStringLiteral("  Processado %1 pacote(s) com %2 registro(s)...").arg(aPacote).arg(aRows));
        }
        void TableFinished(const TTableResult& aResult) override {
            Print(QStringLiteral("  %1: %2, %3 row(s) in %4 s %5")
                      .arg(aResult.Table, OutcomeText(aResult.Outcome))
                      .arg(aResult.Rows)
                      .arg(aResult.Seconds, 0, 'f', 2)
                      .arg(aResult.Message));
        }
    } printer;
    const TRunResult result = run.Execute(&printer);
    if (result.Failed)
        Print(QStringLiteral("Ocorreu o seguinte error: ") + result.Message);
    return result.AllReplicated() ? 0 : 1;
}
