#pragma once

#include "common/core/Exception.h"

#include <QString>
#include <exception>
#include <functional>

class QWidget;

namespace kolvane::client {

enum class TMsgKind {
    Message, // a result or a notice
    Error    // an error that reached the application's error display
};

// Every message box of the client goes through here: a modal box over aParent (the active window
// when none) with an OK button.
void ShowMessage(const QString& aText, QWidget* aParent = nullptr);
// The application's standard error display: a modal box with the error's own message.
void ShowError(const QString& aText, QWidget* aParent = nullptr);

using TMessageBoxHook = std::function<void(TMsgKind aKind, const QString& aText, QWidget* aParent)>;
// Replaces how message boxes are shown (tests record them instead); an empty hook brings the modal
// boxes back. Returns the hook that was in force.
TMessageBoxHook SetMessageBoxHook(TMessageBoxHook aHook);

// Runs the work of a Qt slot. No error may leave a slot: what escapes the work is shown with
// ShowError, and a failure of that display is swallowed.
template <typename F> void Guarded(QWidget* aParent, F&& aWork) noexcept {
    try {
        aWork();
    } catch (const std::exception& e) {
        try {
            ShowError(ErrorMessage(e), aParent);
        } catch (...) {
        }
    } catch (...) {
        try {
            ShowError(QStringLiteral("Erro desconhecido"), aParent);
        } catch (...) {
        }
    }
}

} // namespace kolvane::client
