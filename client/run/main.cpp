// Kolvane_run: replicates the tables of json.cfg from the command line, for unattended runs.
#include "client/run/run_program.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <exception>
#include <unistd.h>

int main(int argc, char** argv) {
    try {
        QStringList args;
        for (int i = 1; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        return kolvane::client::RunProgram(args, stdout, stderr, isatty(fileno(stdout)) == 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Kolvane_run: %s\n", e.what());
        return 1;
    }
}
