#pragma once

#include <QString>

namespace kolvane {

// Where the running program lives and where per-user keys are kept.
// Settings files, json.cfg and the key file are found through here; tests
// point both folders at a temporary folder with the setters.
class TAppPaths {
public:
    // Full path of the running program file (from /proc/self/exe).
    static QString ProgramFile();
    // Folder of the program file, with a trailing "/".
    static QString ProgramDir();
    // Program file name without folder, e.g. "Kolvane_client".
    static QString ProgramFileName();
    // The per-user folder that holds the password key (created on demand by its user).
    static QString KeyDir();

    // Test seam: pretend the program file is aPath (empty restores the real one).
    static void SetProgramFile(const QString& aPath);
    // Test seam: use aDir for the key (empty restores the default).
    static void SetKeyDir(const QString& aDir);
};

} // namespace kolvane
