#include "client/ui/form_style.h"

#include <QAction>
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QToolButton>
#include <QWidget>

namespace kolvane::client {

QFont FormFont(int aPixelSize, bool aBold) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(aPixelSize);
    font.setBold(aBold);
    return font;
}

QFont MonoFont(int aPixelSize, bool aBold) {
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(aPixelSize);
    font.setBold(aBold);
    return font;
}

namespace {

// aIcon at aSize x aSize, from the next larger size it has, scaled down.
QIcon SizedIcon(const QIcon& aIcon, int aSize) {
    QSize source(aSize, aSize);
    int best = 0;
    for (const QSize& size : aIcon.availableSizes()) {
        const int side = qMax(size.width(), size.height());
        if (side >= aSize && (best == 0 || side < best)) {
            best = side;
            source = size;
        }
    }
    return QIcon(aIcon.pixmap(source).scaled(aSize, aSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

} // namespace

QIcon ThemeIcon(const QString& aName, QStyle::StandardPixmap aFallback) {
    static const bool themed = [] {
        // A platform without a desktop (offscreen, a bare X server) names no theme and searches no
        // system folder.
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QStringLiteral("hicolor")) {
            QStringList paths = QIcon::themeSearchPaths();
            QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
            if (dirs.isEmpty())
                dirs = QStringLiteral("/usr/local/share:/usr/share");
            for (const QString& dir : dirs.split(u':', Qt::SkipEmptyParts)) {
                if (!paths.contains(dir + QStringLiteral("/icons")))
                    paths << dir + QStringLiteral("/icons");
            }
            QIcon::setThemeSearchPaths(paths);
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        }
        return true;
    }();
    (void)themed;
    return QIcon::fromTheme(aName, QApplication::style()->standardIcon(aFallback));
}

QIcon AppIcon() {
    return ThemeIcon(QStringLiteral("network-server"), QStyle::SP_ComputerIcon);
}

QList<QIcon> ImageList(std::initializer_list<QStyle::StandardPixmap> aPictures, int aSize) {
    QList<QIcon> icons;
    // A style icon may come in 16 and 32 pixels only: the next larger one is scaled down, so every
    // picture of the list has the same size.
    for (const QStyle::StandardPixmap picture : aPictures)
        icons << SizedIcon(QApplication::style()->standardIcon(picture), aSize);
    return icons;
}

QList<QIcon> ImageList(std::initializer_list<TPicture> aPictures, int aSize) {
    QList<QIcon> icons;
    for (const TPicture& picture : aPictures)
        icons << SizedIcon(ThemeIcon(QString::fromLatin1(picture.Theme), picture.Fallback), aSize);
    return icons;
}

QToolButton* FlatButton(QWidget* aParent, QAction* aAction, Qt::ToolButtonStyle aStyle, QSize aIconSize) {
    auto* button = new QToolButton(aParent);
    button->setObjectName(QStringLiteral("btn_") + aAction->objectName().mid(3));
    button->setDefaultAction(aAction);
    button->setAutoRaise(true);
    button->setToolButtonStyle(aStyle);
    button->setIconSize(aIconSize);
    // Reachable with Tab; a click leaves the focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

void CenterOnScreen(QWidget* aForm) {
    const QScreen* screen = aForm->screen() ? aForm->screen() : QApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = aForm->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    aForm->move(frame.topLeft());
}

} // namespace kolvane::client
