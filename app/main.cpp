// Entry point: one application, one window, the event loop until it closes.

#include "mainwindow.h"
#include "startup.h"

#include <QApplication>
#include <QVector>

#include <cstdio>
#include <cstdlib>
#include <utility>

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
        qPrintable(reason.section(QLatin1Char('\n'), 0, 0).trimmed()));
    std::_Exit(EXIT_FAILURE);
}

static void releaseStartupMessages()
{
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage &held : std::as_const(heldMessages))
        previousHandler(held.type, QMessageLogContext(), held.text);
    heldMessages.clear();
}

int main(int argc, char *argv[])
{
    Startup::prepare(argc, argv);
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
