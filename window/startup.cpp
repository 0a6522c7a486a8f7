#include "startup.h"

#include <QGuiApplication>

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <memory>
#include <xcb/xcb.h>
#endif

#include <cstdlib>
#include <cstring>

namespace Startup {

// Qt takes its own options with one dash or two.
static bool isOption(const char *argument, const char *name)
{
    if (std::strncmp(argument, "--", 2) == 0)
        ++argument;
    return std::strcmp(argument, name) == 0;
}

static const char *optionValue(int argc, char *argv[], const char *name)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (isOption(argv[i], name))
            return argv[i + 1];
    }
    return nullptr;
}

static bool isSet(const char *variable)
{
    const char *value = std::getenv(variable);
    return value && *value;
}

// The platform the user asked for: -platform NAME on the command line, or
// QT_QPA_PLATFORM, which may name a fallback list. Empty when neither is given.
static const char *chosenPlatform(int argc, char *argv[])
{
    if (const char *platform = optionValue(argc, argv, "-platform"))
        return platform;
    return isSet("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
}

// Where no platform is chosen, the session decides.
static void choosePlatform(int argc, char *argv[])
{
    // -display names an X server, and an X11 session is X11, even where a
    // Wayland display is offered too (Qt 6 would prefer that one).
    const QByteArray session = qgetenv("XDG_SESSION_TYPE");
    if (optionValue(argc, argv, "-display") || (session == "x11" && isSet("DISPLAY")))
        qputenv("QT_QPA_PLATFORM", "xcb");
    else if (isSet("WAYLAND_DISPLAY") && (session == "wayland" || !isSet("DISPLAY")))
        qputenv("QT_QPA_PLATFORM", "wayland");
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// Whether the X server's resources set Xft.dpi, which is how desktops that
// scale say so on X11. Read from the server the toolkit is about to use; a
// server that cannot be reached sets nothing.
static bool xServerSetsDpi(const char *display)
{
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display, &screenNumber), &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()))
        return false;
    xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && screen.rem > 0; ++i)
        xcb_screen_next(&screen);
    if (screen.rem == 0)
        return false;
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection.get(), false,
        screen.data->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection.get(), cookie, nullptr), &std::free);
    if (!reply)
        return false;
    const QByteArray resources(static_cast<const char *>(xcb_get_property_value(reply.get())),
        xcb_get_property_value_length(reply.get()));
    for (const QByteArray &line : resources.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed() == "Xft.dpi")
            return line.mid(colon + 1).trimmed().toInt() > 0;
    }
    return false;
}

// The platform Qt 5 will load: the first of a chosen list (without its
// options), or X11, its default.
static QByteArray platformToLoad(int argc, char *argv[])
{
    const QByteArray chosen = chosenPlatform(argc, argv);
    if (chosen.isEmpty())
        return "xcb";
    return chosen.split(';').first().split(':').first();
}
#endif

void prepare(int argc, char *argv[])
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 always does both.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#endif
    // 150 % is 150 %: Qt 5 would round it up to 200 %.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    if (*chosenPlatform(argc, argv) == '\0')
        choosePlatform(argc, argv);

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // An X server that says nothing of its resolution is taken at 96 dpi, as
    // Qt 6 and GTK take it. Qt 5 would scale by the size the server gives
    // for its screen, which is made up more often than not (Xvfb says 100 dpi,
    // and the window came out at 104 %). So is the offscreen platform, which
    // Qt 5 makes 100 dpi too, where Qt 6 makes it 96.
    if (isSet("QT_FONT_DPI"))
        return;
    const QByteArray platform = platformToLoad(argc, argv);
    const char *display = optionValue(argc, argv, "-display");
    if (platform == "offscreen"
        || (platform == "xcb" && !xServerSetsDpi(display ? display : std::getenv("DISPLAY"))))
        qputenv("QT_FONT_DPI", "96");
#endif
}

} // namespace Startup
