/*
 * Puts the client's messages and errors on screen through one routine, which hands the text to the
 * installed hook or, without one, runs a modal box. Both kinds of message share that single hook,
 * so replacing it redirects both at once.
 */
#include "client/ui/u_Dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

namespace kolvane::client {

namespace {

// Built on first use, so the hook can be set or read during the start-up of other static objects.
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
    QMessageBox box(aKind == TMsgKind::Error ? QMessageBox::Critical : QMessageBox::Information,
                    QApplication::applicationDisplayName(), aText, QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

void ShowMessage(const QString& aText, QWidget* aParent) {
    Show(TMsgKind::Message, aText, aParent);
}

void ShowError(const QString& aText, QWidget* aParent) {
    Show(TMsgKind::Error, aText, aParent);
}

TMessageBoxHook SetMessageBoxHook(TMessageBoxHook aHook) {
    TMessageBoxHook previous = std::move(Hook());
    Hook() = std::move(aHook);
    return previous;
}

} // namespace kolvane::client
