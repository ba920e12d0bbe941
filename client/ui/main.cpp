// Kolvane_client: the desktop program that replicates the chosen source tables to the server.
#include "client/ui/u_ClientDM.h"
#include "client/ui/u_Principal.h"
#include "common/core/Exception.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    int result = 1;
    try {
        kolvane::client::TF_Principal window;
        window.show();
        result = QApplication::exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QApplication::applicationDisplayName(), kolvane::ErrorMessage(e));
    }
    kolvane::client::FreeClientDM();
    return result;
}
