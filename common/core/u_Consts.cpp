/*
 * Composes the texts that describe a build from its compiler, Qt version, stream layout number,
 * operating system and pointer width. Preprocessor macros settle these parts, so a given binary
 * returns the same text on each call.
 */
#include "common/core/u_Consts.h"

#include <QtGlobal>

namespace kolvane {

namespace {
QString CompilerName() {
#if defined(__clang__)
    // Clang defines __GNUC__ as well, so it has to be tested first or it would be reported as GCC.
    return QStringLiteral("Clang %1.%2.%3")
        .arg(__clang_major__)
        .arg(__clang_minor__)
        .arg(__clang_patchlevel__);
#elif defined(__GNUC__)
    return QStringLiteral("GCC %1.%2.%3").arg(__GNUC__).arg(__GNUC_MINOR__).arg(__GNUC_PATCHLEVEL__);
#else
    return QStringLiteral("C++");
#endif
}

QString OperatingSystemName() {
#if defined(Q_OS_LINUX)
    return QStringLiteral("Linux");
#elif defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#else
    return QStringLiteral("Unix");
#endif
}
} // namespace

QString IdeName() {
    return QStringLiteral("%1 Qt %2 bin%3")
        .arg(CompilerName(), QStringLiteral(QT_VERSION_STR))
        .arg(KOLVANE_BIN_FORMAT_VERSION);
}

QString PlatformName() {
    // The pointer size is in bytes, so 8 gives "64".
    return QStringLiteral("Plataforma %1 Bits").arg(QT_POINTER_SIZE * 8);
}

QString BuildDescription() {
    return IdeName() + QLatin1Char(' ') + OperatingSystemName() + QLatin1Char(' ') + PlatformName();
}

} // namespace kolvane
