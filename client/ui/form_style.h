#pragma once

#include <QFont>
#include <QIcon>
#include <QList>
#include <QSize>
#include <QStyle>
#include <Qt>
#include <initializer_list>

class QAction;
class QToolButton;
class QWidget;

namespace kolvane::client {

// The forms were laid out for a humanist sans face of 11 px and, in the main window's labels, a
// monospace face. DejaVu Sans and DejaVu Sans Mono are the closest faces every Debian desktop has.
QFont FormFont(int aPixelSize = 11, bool aBold = false);
QFont MonoFont(int aPixelSize, bool aBold);

// A picture: an icon of the freedesktop theme by name, or the style's standard picture where the
// theme lacks it.
struct TPicture {
    const char* Theme;
    QStyle::StandardPixmap Fallback;
};

// The icon theme of the desktop, or Adwaita where the platform names none.
QIcon ThemeIcon(const QString& aName, QStyle::StandardPixmap aFallback);
// The programs' own icon, the same as their desktop entry's.
QIcon AppIcon();

// An image list of aSize x aSize pictures, by index. Each icon keeps its disabled look (greyed out).
QList<QIcon> ImageList(std::initializer_list<QStyle::StandardPixmap> aPictures, int aSize = 24);
QList<QIcon> ImageList(std::initializer_list<TPicture> aPictures, int aSize = 24);

// A flat button that shows and triggers aAction (caption and picture follow the action).
QToolButton* FlatButton(QWidget* aParent, QAction* aAction, Qt::ToolButtonStyle aStyle, QSize aIconSize);

// Moves a top-level form to the centre of its screen.
void CenterOnScreen(QWidget* aForm);

} // namespace kolvane::client
