#pragma once

#include <QString>

#include <string>

namespace kolvane::test {

struct TCurlReply {
    long Status = 0;
    std::string Body;
    std::string Error; // empty when the exchange completed
};

// GET aUrl through libcurl, trusting aCaFile; verification of the peer and its name stays on.
TCurlReply CurlGet(const std::string& aUrl, const QString& aCaFile);

} // namespace kolvane::test
