#pragma once

// The build description the programs show: the toolchain name and the platform.

#include <QString>

namespace kolvane {

// Layout version of the binary dataset stream; part of IdeName so that the
// binary packet mode is only chosen between builds that share the layout.
// 2: times and date-times to the microsecond (1 carried milliseconds).
inline constexpr int KOLVANE_BIN_FORMAT_VERSION = 2;

// Toolchain name text fixed at build time, e.g. "GCC 12.2.0 Qt 6.4.2 bin2".
QString IdeName();
// "Plataforma 64 Bits" on a 64-bit build.
QString PlatformName();
// IdeName, the operating system the program was built for, PlatformName.
QString BuildDescription();

} // namespace kolvane
