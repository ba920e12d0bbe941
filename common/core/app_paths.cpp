#include "common/core/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace kolvane {

namespace {
std::mutex gLock;
QString gProgramFile;
QString gKeyDir;
QString gUserConfigDir;
bool gAllowUserSettings = false;

QString RealProgramFile() {
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

// The home folder comes from the user database, not from the environment.
QString DefaultKeyDir() {
    QString home;
    if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir)
        home = QString::fromLocal8Bit(pw->pw_dir);
    if (home.isEmpty())
        home = QStringLiteral("/tmp");
    return home + QStringLiteral("/.config/kolvane");
}
} // namespace

QString TAppPaths::ProgramFile() {
    std::lock_guard<std::mutex> g(gLock);
    return gProgramFile.isEmpty() ? RealProgramFile() : gProgramFile;
}

QString TAppPaths::ProgramDir() {
    QString dir = QFileInfo(ProgramFile()).absolutePath();
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

QString TAppPaths::ProgramFileName() {
    return QFileInfo(ProgramFile()).fileName();
}

QString TAppPaths::KeyDir() {
    std::lock_guard<std::mutex> g(gLock);
    return gKeyDir.isEmpty() ? DefaultKeyDir() : gKeyDir;
}

bool TAppPaths::UserSettings() {
    bool allow = false;
    {
        std::lock_guard<std::mutex> g(gLock);
        allow = gAllowUserSettings;
    }
    return UserSettings(allow);
}

bool TAppPaths::UserSettings(bool aAllowUser) {
    return aAllowUser && ::access(QFile::encodeName(ProgramDir()).constData(), W_OK) != 0;
}

QString TAppPaths::SettingsDir() {
    bool allow = false;
    {
        std::lock_guard<std::mutex> g(gLock);
        allow = gAllowUserSettings;
    }
    return SettingsDir(allow);
}

QString TAppPaths::SettingsDir(bool aAllowUser) {
    if (!UserSettings(aAllowUser))
        return ProgramDir();
    QString dir;
    {
        std::lock_guard<std::mutex> g(gLock);
        dir = gUserConfigDir;
    }
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
              QStringLiteral("/kolvane");
    // Settings hold credentials: the folder is the user's alone.
    if (!QFileInfo::exists(dir) && QDir().mkpath(dir))
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

void TAppPaths::AllowUserSettings(bool aValue) {
    std::lock_guard<std::mutex> g(gLock);
    gAllowUserSettings = aValue;
}

void TAppPaths::SetUserConfigDir(const QString& aDir) {
    std::lock_guard<std::mutex> g(gLock);
    gUserConfigDir = aDir;
}

void TAppPaths::SetProgramFile(const QString& aPath) {
    std::lock_guard<std::mutex> g(gLock);
    gProgramFile = aPath;
}

void TAppPaths::SetKeyDir(const QString& aDir) {
    std::lock_guard<std::mutex> g(gLock);
    gKeyDir = aDir;
}

} // namespace kolvane
