// How the program meets the desktop session, settled before the application
// object exists: which windowing platform to use where the user chose none,
// and scaling for high-resolution screens. The program and the tests that
// start it as a desktop would both go through here.
#pragma once

namespace Startup {

// Prepares the application object that argc and argv will create:
//  - sizes are device-independent pixels, scaled to the screen's resolution
//    (Xft.dpi on X11, the output's scale on Wayland) by the exact factor,
//    150 % included, pictures too;
//  - in a session that offers only a Wayland display (WAYLAND_DISPLAY set,
//    DISPLAY not, no platform chosen with -platform or QT_QPA_PLATFORM, no X
//    display named with -display), the
//    program runs natively on Wayland. Where both are offered it stays on
//    X11, as Qt 5 does.
void prepare(int argc, char *argv[]);

} // namespace Startup
