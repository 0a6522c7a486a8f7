// The room a window has on its screen, in device-independent pixels, where
// the toolkit's own figure can be wrong.
#pragma once

#include <QSize>

class QScreen;

namespace ScreenRoom {

// The screen's available size as the user sees it. Mostly Qt's own figure;
// but GNOME's compositor, at a whole scale such as 200 %, lays its screens
// out in device pixels and tells Wayland clients that as their logical size
// (a 1920x1080 screen at 200 % is said to be 1920x1080, where it holds
// 960x540). There the screen's mode and scale, asked of the compositor,
// give the real size.
QSize availableSize(const QScreen *screen);

} // namespace ScreenRoom
