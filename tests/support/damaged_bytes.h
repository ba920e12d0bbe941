#pragma once

#include <QByteArray>

#include <random>

namespace kolvane::testsupport {

// aBytes damaged one of four ways by aCase % 4, at random places: left as they are, a byte
// changed, cut short, or a few bytes added at the end.
inline QByteArray Damaged(QByteArray aBytes, int aCase, std::mt19937& aRandom) {
    switch (aCase % 4) {
    case 0:
        break;
    case 1:
        aBytes[qsizetype(aRandom() % quint32(aBytes.size()))] = char(aRandom());
        break;
    case 2:
        aBytes.truncate(qsizetype(aRandom() % quint32(aBytes.size())));
        break;
    default:
        aBytes.append(QByteArray(1 + int(aRandom() % 3), char(aRandom())));
        break;
    }
    return aBytes;
}

} // namespace kolvane::testsupport
