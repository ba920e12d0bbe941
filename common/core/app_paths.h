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

    // Folder of the settings files and json.cfg, with a trailing "/": the program's folder; or,
    // when the program allows it and its folder is not writable (an installed program), the
    // user's configuration folder for Kolvane, created on demand.
    static QString SettingsDir();
    // SettingsDir as it is when the user's folder is allowed (aAllowUser) or not, whatever
    // AllowUserSettings said.
    static QString SettingsDir(bool aAllowUser);
    // True when SettingsDir is the user's folder rather than the program's.
    static bool UserSettings();
    static bool UserSettings(bool aAllowUser);
    // The client and the runner allow their settings in the user's folder; the server keeps its
    // settings beside the program, as operators expect.
    static void AllowUserSettings(bool aValue);

    // Test seam: pretend the program file is aPath (empty restores the real one).
    static void SetProgramFile(const QString& aPath);
    // Test seam: use aDir for the key (empty restores the default).
    static void SetKeyDir(const QString& aDir);
    // Test seam: use aDir as the user's configuration folder (empty restores the standard one).
    static void SetUserConfigDir(const QString& aDir);
};

} // namespace kolvane
