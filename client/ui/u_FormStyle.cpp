/*
 * Gives the forms a common look: their fonts, icons brought to one size, flat buttons tied to
 * actions, and centring on the screen. The functions keep no state of their own; ImageList reads
 * the application's style, so a QApplication must exist before it is called.
 */
#include "client/ui/u_FormStyle.h"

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

QList<QIcon> ImageList(std::initializer_list<QStyle::StandardPixmap> aPictures, int aSize) {
    QList<QIcon> icons;
    for (const QStyle::StandardPixmap picture : aPictures) {
        // A style icon may come in 16 and 32 pixels only: the next larger one is scaled down, so
        // every picture of the list has the same size.
        const QIcon icon = QApplication::style()->standardIcon(picture);
        // Picks the smallest offered size that is not below aSize. For 24 with 16, 32 and 48 on
        // offer, 16 is passed over and 32 wins over 48; when nothing is large enough, aSize itself
        // is requested.
        QSize source(aSize, aSize);
        int best = 0;
        for (const QSize& size : icon.availableSizes()) {
            const int side = qMax(size.width(), size.height());
            if (side >= aSize && (best == 0 || side < best)) {
                best = side;
                source = size;
            }
        }
        icons << QIcon(
            icon.pixmap(source).scaled(aSize, aSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    return icons;
}

QToolButton* FlatButton(QWidget* aParent, QAction* aAction, Qt::ToolButtonStyle aStyle, QSize aIconSize) {
    auto* button = new QToolButton(aParent);
    // Drops the first three characters of the action's name, so "ai_Clear" gives "btn_Clear".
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
    // The frame includes the title bar, and move() also places the frame's corner, so the whole
    // window is centred and not just its client area.
    QRect frame = aForm->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    aForm->move(frame.topLeft());
}

} // namespace kolvane::client
