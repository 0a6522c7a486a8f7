// The program's icon, for its windows.
#pragma once

#include <QIcon>

// The icon rendered at the sizes X11 takes, from the program's resources.
// No picture is read until the platform asks for one: X11 does, once per
// size, when the window is made; Wayland and the offscreen platform never do.
QIcon programIcon();
