#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>
#include <vector>

namespace kolvane::client {

struct TTableResult;

// Exit statuses of Kolvane_run.
enum TRunExit : int {
    reReplicated = 0,    // every table replicated (or, with --check, both connections work)
    reNotReplicated = 1, // a table failed or was refused, the server could not be reached
    reUnusable = 2,      // the command line, the settings file or json.cfg cannot be used
    reBusy = 3,          // another run replicates from the same folder
};

// The usage text of --help.
QString RunUsage();

// The summary of a run: one line per table (table, packets, rows, seconds, rows/s, result with the
// failure's message) under a heading, then a total line.
QString RunSummary(const std::vector<TTableResult>& aTables);

// Kolvane_run with the arguments after the program name. Writes its report to aOut and its
// complaints to aErr; draws progress bars when aTerminal, plain log lines otherwise.
int RunProgram(const QStringList& aArgs, std::FILE* aOut, std::FILE* aErr, bool aTerminal);

} // namespace kolvane::client
