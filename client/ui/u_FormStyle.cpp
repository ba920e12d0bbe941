#include "client/ui/u_FormStyle.h"

#include <QAction>
#include <QApplication>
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

QList<QIcon> ImageList(std::initializer_list<QStyle::StandardPixmap> aPictures) {
    QList<QIcon> icons;
    for (const QStyle::StandardPixmap picture : aPictures)
        icons << QApplication::style()->standardIcon(picture);
    return icons;
}

QToolButton* FlatButton(QWidget* aParent, QAction* aAction, Qt::ToolButtonStyle aStyle, QSize aIconSize) {
    auto* button = new QToolButton(aParent);
    button->setObjectName(QStringLiteral("btn_") + aAction->objectName().mid(3));
    button->setDefaultAction(aAction);
    button->setAutoRaise(true);
    button->setToolButtonStyle(aStyle);
    button->setIconSize(aIconSize);
    button->setFocusPolicy(Qt::NoFocus);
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
