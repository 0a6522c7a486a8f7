#include "startup.h"

#include <QGuiApplication>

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

    if (*chosenPlatform(argc, argv) != '\0')
        return;
    // -display names an X server, and an X11 session is X11, even where a
    // Wayland display is offered too (Qt 6 would prefer that one).
    const QByteArray session = qgetenv("XDG_SESSION_TYPE");
    if (optionValue(argc, argv, "-display") || (session == "x11" && isSet("DISPLAY")))
        qputenv("QT_QPA_PLATFORM", "xcb");
    else if (isSet("WAYLAND_DISPLAY") && (session == "wayland" || !isSet("DISPLAY")))
        qputenv("QT_QPA_PLATFORM", "wayland");
}

} // namespace Startup
