// kolvane_demo_run <client folder>
//
// Runs one replication from the command line the way the main window's Replicar action does,
// through the same client data module: the capability probe, then every table of "list_table" in
// json.cfg, each with the source connection closed first and every matching descriptor of
// "import" replicated in turn. The folder plays the client program's folder: Kolvane_client.ini
// and json.cfg are read from it. Prints each table's progress and a summary; exits 0 only when
// every table was replicated.
#include "client/engine/u_DM.h"
#include "common/core/Exception.h"
#include "common/core/u_AppPaths.h"
#include "common/json/json.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <exception>

using namespace kolvane;
using namespace kolvane::client;

namespace {

void Print(const QString& aText) {
    std::printf("%s\n", aText.toUtf8().constData());
    std::fflush(stdout);
}

const TJsonValue* Member(const TJsonObject& aObject, const QString& aName) {
    const int i = aObject.Find(aName);
    return i < 0 ? nullptr : aObject.Items(i)->Value();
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

    try {
        QFile file(QDir(folder).filePath(QStringLiteral("json.cfg")));
        if (!file.open(QIODevice::ReadOnly))
            throw Exception(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        TJsonObject config;
        config.Parse(QString::fromUtf8(file.readAll()));
        const TJsonValue* list = Member(config, QStringLiteral("list_table"));
        const TJsonValue* import = Member(config, QStringLiteral("import"));
        if (!list || !import || list->ValueType() != jvArray || import->ValueType() != jvArray)
            throw Exception(QStringLiteral("json.cfg holds no \"list_table\" and \"import\" arrays"));
        const TJsonArray* tables = const_cast<TJsonValue*>(list)->AsArray();
        const TJsonArray* descriptors = const_cast<TJsonValue*>(import)->AsArray();

        TDM dm;
        qint64 tableRows = 0;
        dm.Progress([&](int aPacote, int aQtd) {
            tableRows += aQtd;
            Print(QStringLiteral("  Processado %1 pacote(s) com %2 registro(s)...").arg(aPacote).arg(aQtd));
        });

        QElapsedTimer total;
        total.start();
        dm.checkRequest();
        Print(
            QStringLiteral("Packet mode: %1")
                .arg(dm.BinaryRequest() ? QStringLiteral("binary dataset stream") : QStringLiteral("JSON")));

        qint64 rows = 0;
        int failed = 0;
        for (int t = 0; t < tables->Count(); ++t) {
            const QString name = tables->Items(t)->AsString();
            dm.CloseConnection();
            Print(QStringLiteral("Replicando Tabela => %1").arg(name));
            QElapsedTimer timer;
            timer.start();
            tableRows = 0;
            for (int d = 0; d < descriptors->Count(); ++d) {
                const TJsonObject* descriptor = const_cast<TJsonValue*>(descriptors->Items(d))->AsObject();
                const TJsonValue* tableName = Member(*descriptor, QStringLiteral("teble_name"));
                if (!tableName || tableName->AsString().toLower() != name.toLower())
                    continue;
                if (!dm.ReplicateTable(descriptor)) {
                    Print(QStringLiteral("Error na Replicação da Tabela => %1").arg(name));
                    ++failed;
                    break;
                }
            }
            rows += tableRows;
            Print(QStringLiteral("  %1: %2 row(s) in %3 s")
                      .arg(name)
                      .arg(tableRows)
                      .arg(timer.elapsed() / 1000.0, 0, 'f', 2));
        }
        dm.CloseConnection();
        Print(QStringLiteral("Replicação concluida com sucesso."));
        Print(QStringLiteral("Summary: %1 table(s), %2 row(s), %3 s%4")
                  .arg(tables->Count())
                  .arg(rows)
                  .arg(total.elapsed() / 1000.0, 0, 'f', 2)
                  .arg(failed ? QStringLiteral(", %1 table(s) not replicated").arg(failed) : QString()));
        return failed ? 1 : 0;
    } catch (const std::exception& e) {
        Print(QStringLiteral("Ocorreu o seguinte error: ") + ErrorMessage(e));
        return 1;
    }
}
