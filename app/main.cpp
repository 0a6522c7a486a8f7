// Entry point: one application, one window, the event loop until it closes.

#include "mainwindow.h"
#include "startup.h"
#include "terminationwatcher.h"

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
    QByteArray category;
    QString text;
};
static QtMessageHandler previousHandler = nullptr;
static QVector<HeldMessage> heldMessages;

// The reason a window cannot be opened: what the platform plugin said last
// before the toolkit gave up loading it (category qt.qpa.plugin), not a
// remark made earlier (Qt 6 remarks on a locale that is not UTF-8), nor the
// fatal page that follows.
static QString failureReason(const QString &fatal)
{
    if (heldMessages.isEmpty())
        return fatal;
    for (int i = 0; i < heldMessages.size(); ++i) {
        if (heldMessages.at(i).category == "qt.qpa.plugin")
            return heldMessages.at(i > 0 ? i - 1 : 0).text;
    }
    return heldMessages.first().text;
}

static void holdStartupMessage(
    QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtFatalMsg) {
        heldMessages.append({ type, QByteArray(context.category), message });
        return;
    }
    const QString reason = failureReason(message);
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
    // SIGTERM ends the window as a logout that allows no questions does.
    TerminationWatcher termination;
    QObject::connect(
        &termination, &TerminationWatcher::terminated, &window, [&window] { window.endSession(); });
    window.show();
    return QApplication::exec();
}
