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

// An image list of aSize x aSize pictures: one icon of the current style per standard picture, by
// index.
QList<QIcon> ImageList(std::initializer_list<QStyle::StandardPixmap> aPictures, int aSize = 24);

// A flat button that shows and triggers aAction (caption and picture follow the action).
QToolButton* FlatButton(QWidget* aParent, QAction* aAction, Qt::ToolButtonStyle aStyle, QSize aIconSize);

// Moves a top-level form to the centre of its screen.
void CenterOnScreen(QWidget* aForm);

} // namespace kolvane::client
