// Entry point: one application, one window, the event loop until it closes.

#include "mainwindow.h"

#include <QApplication>
#include <QVector>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The windowing plugin the toolkit will load: -platform on the command line
// wins over QT_QPA_PLATFORM; without either it is X11 (xcb) here.
static const char *platformName(int argc, char *argv[])
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0)
            return argv[i + 1];
    }
    const char *fromEnvironment = std::getenv("QT_QPA_PLATFORM");
    return fromEnvironment && *fromEnvironment ? fromEnvironment : "xcb";
}

static bool isSet(const char *variable)
{
    const char *value = std::getenv(variable);
    return value && *value;
}

// Without a display the toolkit aborts with several lines about plugins;
// say in one line what is missing instead.
static const char *missingDisplay(const char *platform)
{
    if (std::strncmp(platform, "xcb", 3) == 0 && !isSet("DISPLAY"))
        return "DISPLAY is not set";
    if (std::strncmp(platform, "wayland", 7) == 0 && !isSet("WAYLAND_DISPLAY"))
        return "WAYLAND_DISPLAY is not set";
    return nullptr;
}

// While the application object connects to the display, hold back the
// toolkit's messages: if it cannot connect, one line says so instead of a
// page about plugins followed by an abort. Otherwise they are passed on.
struct HeldMessage
{
    QtMsgType type;
    QString text;
};
static QtMessageHandler previousHandler = nullptr;
static QVector<HeldMessage> heldMessages;

static void holdStartupMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtFatalMsg) {
        heldMessages.append({ type, message });
        return;
    }
    const QString reason = heldMessages.isEmpty() ? message : heldMessages.first().text;
    std::fprintf(stderr, "blockedit: cannot open a window: %s\n",
        qPrintable(reason.section(QLatin1Char('\n'), 0, 0)));
    std::_Exit(EXIT_FAILURE);
}

static void releaseStartupMessages()
{
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage &held : qAsConst(heldMessages))
        previousHandler(held.type, QMessageLogContext(), held.text);
    heldMessages.clear();
}

int main(int argc, char *argv[])
{
    if (const char *missing = missingDisplay(platformName(argc, argv))) {
        std::fprintf(stderr,
            "blockedit: cannot open a window: %s (run it in a desktop session or under xvfb-run)\n",
            missing);
        return EXIT_FAILURE;
    }

    previousHandler = qInstallMessageHandler(holdStartupMessage);
    QApplication app(argc, argv);
    releaseStartupMessages();
    // The class of the window on X11 (WM_CLASS), whatever name the program
    // was started under; the desktop entry's StartupWMClass gives the same.
    QCoreApplication::setApplicationName(QStringLiteral("blockedit"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BLOCKEDIT_VERSION));
    // The desktop entry and the AppStream metainfo carry the same name.
    QGuiApplication::setDesktopFileName(QStringLiteral(BLOCKEDIT_APP_ID));

    MainWindow window;
    window.show();
    return QApplication::exec();
}
