// Kolvane_client: the desktop program that replicates the chosen source tables to the server.
#include "client/ui/u_ClientDM.h"
#include "client/ui/u_Principal.h"
#include "common/core/Exception.h"
#include "common/core/u_AppPaths.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <exception>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    int result = 1;
    // Installed, the program's folder is not writable: the settings go to the user's folder.
    kolvane::TAppPaths::AllowUserSettings(true);
    try {
        const QString settings = kolvane::TAppPaths::SettingsDir();
        const bool firstStart = kolvane::TAppPaths::UserSettings() &&
                                !QFileInfo::exists(settings + QStringLiteral("Kolvane_client.ini"));
        kolvane::client::TF_Principal window;
        window.show();
        if (firstStart)
            QMessageBox::information(
                &window, QApplication::applicationDisplayName(),
                QStringLiteral("Kolvane keeps its settings and json.cfg in %1, as the program's "
                               "folder cannot be written.")
                    .arg(settings));
        result = QApplication::exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QApplication::applicationDisplayName(), kolvane::ErrorMessage(e));
    }
    kolvane::client::FreeClientDM();
    return result;
}
