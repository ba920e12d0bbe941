#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace kolvane {

// The system's generic error: every error Kolvane raises derives from it and
// carries a message text meant for the user.
class Exception : public std::exception {
public:
    explicit Exception(const QString& aMessage) : FMessage(aMessage), FWhat(aMessage.toUtf8()) {}
    const QString& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FWhat.constData(); }

private:
    QString FMessage;
    QByteArray FWhat;
};

// Message of any caught error, for the places that re-raise it as a plain Exception.
inline QString ErrorMessage(const std::exception& e) {
    if (auto* k = dynamic_cast<const Exception*>(&e))
        return k->Message();
    return QString::fromUtf8(e.what());
}

// Runs aWork and raises any error again as a plain Exception with the same message, so callers
// meet one error type whatever layer failed.
template <typename F> decltype(auto) Rethrown(F&& aWork) {
    try {
        return aWork();
    } catch (const Exception&) {
        throw; // already one, and kept as the kind it is
    } catch (const std::exception& e) {
        throw Exception(ErrorMessage(e));
    }
}

} // namespace kolvane
