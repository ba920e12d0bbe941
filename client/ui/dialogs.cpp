/*
 * Funnels message boxes and questions through two internal functions, which first consult a
 * replaceable hook and open a modal QMessageBox only when that hook is empty. The hooks sit in two
 * function-local statics, so replacing one leaves the other in force. Each stays until it is set
 * again.
 */
#include "client/ui/dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

namespace kolvane::client {

namespace {

TMessageBoxHook& Hook() {
    static TMessageBoxHook hook;
    return hook;
}

void Show(TMsgKind aKind, const QString& aText, QWidget* aParent) {
    if (const TMessageBoxHook& hook = Hook()) {
        hook(aKind, aText, aParent);
        return;
    }
    QWidget* parent = aParent ? aParent : QApplication::activeWindow();
    QMessageBox::Icon icon = QMessageBox::Information;
    if (aKind == TMsgKind::Warning)
        icon = QMessageBox::Warning;
    else if (aKind == TMsgKind::Error)
        icon = QMessageBox::Critical;
    QMessageBox box(icon, QApplication::applicationDisplayName(), aText, QMessageBox::Ok, parent);
    box.exec();
}

TQuestionHook& Question() {
    static TQuestionHook hook;
    return hook;
}

TAnswer Ask(const QString& aText, QWidget* aParent, bool aCancel) {
    if (const TQuestionHook& hook = Question()) {
        const TAnswer answer = hook(aText, aParent);
        // With no Cancel on offer, a hook's Cancel becomes No, so both paths give the same set of
        // answers.
        return !aCancel && answer == TAnswer::Cancel ? TAnswer::No : answer;
    }
    QWidget* parent = aParent ? aParent : QApplication::activeWindow();
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
    if (aCancel)
        buttons |= QMessageBox::Cancel;
    QMessageBox box(QMessageBox::Question, QApplication::applicationDisplayName(), aText, buttons, parent);
    box.setDefaultButton(aCancel ? QMessageBox::Cancel : QMessageBox::No);
    switch (box.exec()) {
    case QMessageBox::Yes:
        return TAnswer::Yes;
    case QMessageBox::No:
        return TAnswer::No;
    // Whatever is neither Yes nor No ends here and never counts as consent: Cancel if that button
    // was offered, otherwise No.
    default:
        return aCancel ? TAnswer::Cancel : TAnswer::No;
    }
}

} // namespace

void ShowMessage(const QString& aText, QWidget* aParent) {
    Show(TMsgKind::Message, aText, aParent);
}

void ShowWarning(const QString& aText, QWidget* aParent) {
    Show(TMsgKind::Warning, aText, aParent);
}

void ShowError(const QString& aText, QWidget* aParent) {
    Show(TMsgKind::Error, aText, aParent);
}

bool AskYesNo(const QString& aText, QWidget* aParent) {
    return Ask(aText, aParent, false) == TAnswer::Yes;
}

TAnswer AskYesNoCancel(const QString& aText, QWidget* aParent) {
    return Ask(aText, aParent, true);
}

TQuestionHook SetQuestionHook(TQuestionHook aHook) {
    // A moved-from std::function has an unspecified state, so the slot must be assigned right
    // afterwards.
    TQuestionHook previous = std::move(Question());
    Question() = std::move(aHook);
    return previous;
}

TMessageBoxHook SetMessageBoxHook(TMessageBoxHook aHook) {
    // Passing the returned hook back in later restores the earlier display; nested replacements
    // must therefore be undone in reverse order.
    TMessageBoxHook previous = std::move(Hook());
    Hook() = std::move(aHook);
    return previous;
}

} // namespace kolvane::client
