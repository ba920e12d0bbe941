/*
 * Builds the data module on first use inside a QObject child of the application, and finds it
 * again through a QPointer that turns null when that object dies.
 */
#include "client/ui/client_dm.h"

#include "client/engine/u_DM.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <memory>

namespace kolvane::client {

namespace {

// Ties the module's life to the application object.
class TDMOwner : public QObject {
public:
    explicit TDMOwner(QObject* aParent) : QObject(aParent), FDM(std::make_unique<TDM>()) {}
    TDM& DM() { return *FDM; }

private:
    std::unique_ptr<TDM> FDM;
};

QPointer<TDMOwner>& Owner() {
    static QPointer<TDMOwner> owner;
    return owner;
}

} // namespace

TDM& ClientDM() {
    QPointer<TDMOwner>& owner = Owner();
    if (!owner)
        owner = new TDMOwner(QCoreApplication::instance()); // owned by the application object
    return owner->DM();
}

bool HasClientDM() {
    return !Owner().isNull();
}

// Clearing the pointer before the unique_ptr deletes the owner at scope end makes HasClientDM
// false already during TDM's destruction.
void FreeClientDM() {
    std::unique_ptr<TDMOwner> owner(Owner().data());
    Owner().clear();
}

} // namespace kolvane::client
