// Opens database connections in a fresh process, for the tests whose subject is process-wide:
// which client library a driver binds to, and what the environment and the home folder can do.
//
//   database_probe [clearenv] STEP [-- STEP ...]
//   STEP: key=value words: kind host port db user password lib server(0|1) sql
//
// Prints one line per step, "OK <first value of sql>" or "ERROR <message>", then one line
// "MAPS <files>" listing the mapped libpq/fbclient files. Exit code 0.
#include "common/database/db_connection.h"

#include "common/core/Exception.h"

#include <QCoreApplication>
#include <QFile>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <cstdio>

using namespace kolvane;

namespace {

void RunStep(const QStringList& aWords) {
    auto params = TParamsDB::New(QStringLiteral("db"));
    TDbOpenOptions options;
    QString sql;
    for (const QString& word : aWords) {
        const qsizetype eq = word.indexOf(QLatin1Char('='));
        const QString key = word.left(eq);
        const QString value = word.mid(eq + 1);
        if (value.isEmpty())
            continue; // left as a fresh object has it (null texts)
        if (key == QLatin1String("kind"))
            params->TipoSgdb(static_cast<TTipoSgdb>(value.toInt()));
        else if (key == QLatin1String("host"))
            params->Host(value);
        else if (key == QLatin1String("port"))
            params->Port(value.toInt());
        else if (key == QLatin1String("db"))
            params->Database(value);
        else if (key == QLatin1String("user"))
            params->User(value);
        else if (key == QLatin1String("password"))
            params->Password(value);
        else if (key == QLatin1String("lib"))
            options.LibPath = value;
        else if (key == QLatin1String("server"))
            options.ServerRules = value == QLatin1String("1");
        else if (key == QLatin1String("sql"))
            sql = value;
    }
    try {
        TDbConnection connection;
        connection.Open(params, options);
        QString result;
        if (!sql.isEmpty()) {
            QSqlQuery query(connection.Database());
            if (!query.exec(sql))
                throw Exception(query.lastError().text());
            if (query.next())
                result = query.value(0).toString();
        }
        std::printf("OK %s\n", result.toUtf8().constData());
    } catch (const Exception& e) {
        std::printf("ERROR %s\n", e.Message().simplified().toUtf8().constData());
    }
}

void PrintMaps() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    QStringList files;
    if (maps.open(QIODevice::ReadOnly)) {
        QSet<QString> seen;
        for (const QByteArray& line : maps.readAll().split('\n')) {
            const qsizetype slash = line.indexOf('/');
            if (slash < 0)
                continue;
            const QString file = QString::fromUtf8(line.mid(slash));
            if ((file.contains(QLatin1String("libpq")) || file.contains(QLatin1String("fbclient"))) &&
                !seen.contains(file)) {
                seen.insert(file);
                files << file;
            }
        }
    }
    std::printf("MAPS %s\n", files.join(QLatin1Char(' ')).toUtf8().constData());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (!args.isEmpty() && args.first() == QLatin1String("clearenv")) {
        ClearClientCredentialEnvironment();
        args.removeFirst();
    }
    QStringList step;
    for (const QString& arg : args) {
        if (arg == QLatin1String("--")) {
            RunStep(step);
            step.clear();
        } else {
            step << arg;
        }
    }
    RunStep(step);
    PrintMaps();
    std::fflush(stdout);
    return 0;
}
