#pragma once

#include "common/core/Exception.h"

#include <QString>
#include <exception>
#include <functional>

class QWidget;

namespace kolvane::client {

// The kind of a box, which also chooses its icon.
enum class TMsgKind {
    Message, // a result or a notice: information icon
    Warning, // something did not go as asked (a failed table, a test that said no): warning icon
    Error    // an error: critical icon
};

// Every message box of the client goes through here: a modal box over aParent (the active window
// when none) with an OK button.
void ShowMessage(const QString& aText, QWidget* aParent = nullptr);
void ShowWarning(const QString& aText, QWidget* aParent = nullptr);
// The application's standard error display: a modal box with the error's own message.
void ShowError(const QString& aText, QWidget* aParent = nullptr);

// A question with Yes and No (the default is No: a stray Enter changes nothing); true for Yes.
bool AskYesNo(const QString& aText, QWidget* aParent = nullptr);
// A question with Yes, No and Cancel (the default is Cancel).
enum class TAnswer { Yes, No, Cancel };
TAnswer AskYesNoCancel(const QString& aText, QWidget* aParent = nullptr);

using TMessageBoxHook = std::function<void(TMsgKind aKind, const QString& aText, QWidget* aParent)>;
// Replaces how message boxes are shown (tests record them instead); an empty hook brings the modal
// boxes back. Returns the hook that was in force.
TMessageBoxHook SetMessageBoxHook(TMessageBoxHook aHook);
// Likewise for questions: the hook gives the answer in place of the user. AskYesNo takes Cancel
// as No.
using TQuestionHook = std::function<TAnswer(const QString& aText, QWidget* aParent)>;
TQuestionHook SetQuestionHook(TQuestionHook aHook);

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
