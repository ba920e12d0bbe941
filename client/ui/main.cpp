// Kolvane_client: the desktop program that replicates the chosen source tables to the server.
#include "client/ui/client_dm.h"
#include "client/ui/u_Principal.h"
#include "common/core/Exception.h"
#include "common/core/app_paths.h"
#include "common/core/ini_file.h"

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
        // A settings file that cannot be read whole is never taken for one without settings: every
        // use of it fails the same way, and the start says so at once.
        if (const QString file = settings + QStringLiteral("Kolvane_client.ini"); QFileInfo::exists(file)) {
            try {
                const kolvane::TIniFile check(file, /*aWhole*/ true);
            } catch (const std::exception& e) {
                QMessageBox::critical(&window, QApplication::applicationDisplayName(),
                                      kolvane::ErrorMessage(e) +
                                          QStringLiteral("\n\nCorrija ou apague o arquivo: até lá nada é "
                                                         "testado nem replicado."));
            }
        }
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
