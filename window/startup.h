// How the program meets the desktop session, settled before the application
// object exists: which windowing platform to use where the user chose none,
// and scaling for high-resolution screens. The program and the tests that
// start it as a desktop would both go through here.
#pragma once

namespace Startup {

// Prepares the application object that argc and argv will create:
//  - sizes are device-independent pixels, scaled to the screen's resolution
//    (Xft.dpi on X11, the output's scale on Wayland) by the exact factor,
//    150 % included, pictures too; an X server without Xft.dpi is 96 dpi,
//    whatever size it gives for its screen, and so is the offscreen
//    platform;
//  - where no platform is chosen with -platform or QT_QPA_PLATFORM: an X
//    display named with -display means X11; so does an X11 session
//    (XDG_SESSION_TYPE) with its display. A Wayland session, or one that
//    offers only a Wayland display (WAYLAND_DISPLAY set, DISPLAY not), means
//    Wayland. Offered both with no session type, the toolkit decides: Qt 5
//    stays on X11, Qt 6 takes Wayland.
void prepare(int argc, char *argv[]);

} // namespace Startup
