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
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // 150 % is 150 %: Qt 5 would round it up to 200 %.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    if (*chosenPlatform(argc, argv) == '\0' && isSet("WAYLAND_DISPLAY") && !isSet("DISPLAY")
        && !optionValue(argc, argv, "-display"))
        qputenv("QT_QPA_PLATFORM", "wayland");
}

} // namespace Startup
