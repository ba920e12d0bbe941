/*
 * Lets the command line answer first and otherwise runs the server program on the standard
 * streams.
 */
#include "server/server_program.h"

#include <QStringList>

#include <iostream>
#include <unistd.h>

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // A status of 0 also ends the run here.
    if (const auto status = kolvane::server::AnswerCommandLine(args, std::cout, std::cerr))
        return *status;
    return kolvane::server::RunServerProgram(std::cin, std::cout, isatty(STDIN_FILENO) == 1);
}
