#pragma once

#include "server/http/http_server.h"

#include <QString>

#include <vector>

namespace kolvane::testsupport {

// Port of the real replication server (see TRealServer) that a test program using this function
// starts once, before its first test, on 127.0.0.1; it accepts the built-in credentials.
//
// The program then runs in a time zone with daylight saving time (America/New_York), as a
// server machine may: a date-time that passes through local time anywhere on its way would shift
// (02:30 on 2024-03-10 does not exist there).
unsigned short ServerPort();
// The access records of every request that server answered so far, oldest first.
std::vector<server::TAccessRecord> ServerAccessLog();
// "http://127.0.0.1:<ServerPort()>".
QString ServerUrl();
// The server's built-in credentials.
inline const QString kServerUser = QStringLiteral("qorvu");
inline const QString kServerPassword = QStringLiteral("qorvu");

} // namespace kolvane::testsupport
