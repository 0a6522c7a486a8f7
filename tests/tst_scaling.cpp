// The window on screens of every size and resolution, X11 and Wayland. Each
// case starts this program again as a child, with the start-up the editor
// itself uses: on a real X server (Xvfb) of the case's size, whose Xft.dpi is
// set the way desktops set it for scaling; or in a headless Wayland
// compositor (weston, and GNOME's mutter) at the case's scale. The child
// opens the window on a fixture and checks it as the user sees it: its size
// on the screen (150 % is 150 %; on Wayland, the window with its title bar
// within the screen), every hex text readable, the icon drawn at the
// screen's resolution; where the window fills the screen has room for, every
// column in view; where it does not, every column scrolled into view and
// clicked, with the file checked.

#include "mainwindow.h"
#include "screenroom.h"
#include "startup.h"
#include "testsupport.h"

#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

using namespace TestSupport;

// The window's size and icon on the X server, as the server has them; its
// size in device-independent pixels into *logical.
static void checkOnX11(MainWindow *window, qreal ratio, QSize *logical)
{
    // Its size on the screen.
    QProcess xwininfo;
    xwininfo.start("xwininfo", { "-id", QString::number(window->winId()) });
    QVERIFY2(xwininfo.waitForFinished(10000) && xwininfo.exitCode() == 0,
        qPrintable(QString::fromLocal8Bit(xwininfo.readAllStandardError())));
    const QString geometry = QString::fromLocal8Bit(xwininfo.readAllStandardOutput());
    const QRegularExpressionMatch width = QRegularExpression("Width: (\\d+)").match(geometry);
    const QRegularExpressionMatch height = QRegularExpression("Height: (\\d+)").match(geometry);
    QVERIFY2(width.hasMatch() && height.hasMatch(), qPrintable(geometry));
    const QStringList size = qEnvironmentVariable("EXPECTED_SIZE").split('x');
    *logical = QSize(size.value(0).toInt(), size.value(1).toInt());
    QCOMPARE(window->size(), *logical);
    QCOMPARE(QSize(width.captured(1).toInt(), height.captured(1).toInt()),
        QSize(qRound(logical->width() * ratio), qRound(logical->height() * ratio)));
    // The icon is drawn for the screen, not scaled up from 1x, and the X
    // server has it at the sizes window managers and docks use, in device
    // pixels.
    QCOMPARE(window->windowIcon().pixmap(QSize(32, 32)).devicePixelRatio(), ratio);
    QProcess xprop;
    xprop.start("xprop", { "-id", QString::number(window->winId()), "_NET_WM_ICON" });
    QVERIFY(xprop.waitForFinished(10000));
    QStringList icons;
    QRegularExpressionMatchIterator found =
        QRegularExpression("Icon \\((\\d+ x \\d+)\\)")
            .globalMatch(QString::fromLocal8Bit(xprop.readAllStandardOutput()));
    while (found.hasNext())
        icons << found.next().captured(1);
    // (The largest picture is 128 pixels: an icon is never drawn larger.)
    for (int side : { 16, 32, 64, 128 }) {
        const int pixels = std::min(qRound(side * ratio), 128);
        QVERIFY2(icons.contains(QString("%1 x %1").arg(pixels)),
            qPrintable("_NET_WM_ICON holds " + icons.join(", ")));
    }
}

// The window's place on sway's screen, its title bar and borders included,
// as sway's tree has it; empty until sway has placed it.
static QRect swayFrame()
{
    QProcess swaymsg;
    swaymsg.start("swaymsg", { "-t", "get_tree", "--raw" });
    if (!swaymsg.waitForFinished(10000))
        return {};
    const auto rectOf = [](const QJsonValue &value) {
        const QJsonObject rect = value.toObject();
        return QRect(
            rect["x"].toInt(), rect["y"].toInt(), rect["width"].toInt(), rect["height"].toInt());
    };
    // A floating window and a tiled one alike: the title bar sits above the
    // container's rectangle, which holds the borders and the window.
    std::function<QRect(const QJsonObject &)> find = [&](const QJsonObject &node) -> QRect {
        if (node["pid"].toInt() == int(QCoreApplication::applicationPid())) {
            const QRect body = rectOf(node["rect"]);
            const int title = rectOf(node["deco_rect"]).height();
            return body.adjusted(0, -title, 0, 0);
        }
        for (const char *children : { "nodes", "floating_nodes" }) {
            for (const auto &child : node[children].toArray()) {
                const QRect found = find(child.toObject());
                if (!found.isEmpty())
                    return found;
            }
        }
        return {};
    };
    return find(QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).object());
}

// The window's place on KWin's screen, its title bar and borders included,
// as KWin has it: a script of its own, run over the session bus, prints the
// frame of each window to KWin's log. Empty until KWin has placed it.
static QRect kwinFrame()
{
    static int asked = 0;
    const QString mark =
        QString("blockedit-frame-%1-%2").arg(QCoreApplication::applicationPid()).arg(++asked);
    QTemporaryDir dir;
    const QString script = dir.filePath("frame.js");
    // (KWin 5 lists its clients; KWin 6 its windows, with frames of reals.)
    writeFile(script,
        QString("var windows = workspace.windowList ? workspace.windowList() : "
                "workspace.clientList();\n"
                "for (var i = 0; i < windows.length; ++i) {\n"
                "    var f = windows[i].frameGeometry;\n"
                "    print('%1 ' + windows[i].pid + ' ' + f.x + ' ' + f.y + ' ' + f.width + ' ' "
                "+ f.height);\n"
                "}\n"
                "print('%1 end');\n")
            .arg(mark)
            .toUtf8());
    const auto kwin = [](const QString &path, const QString &method, const QStringList &arguments) {
        QProcess gdbus;
        gdbus.start("gdbus",
            QStringList { "call", "--session", "--dest", "org.kde.KWin", "--object-path", path,
                "--method", method }
                + arguments);
        gdbus.waitForFinished(10000);
        return gdbus.exitCode() == 0 ? QString::fromLocal8Bit(gdbus.readAllStandardOutput())
                                     : QString();
    };
    const QString loaded =
        kwin("/Scripting", "org.kde.kwin.Scripting.loadScript", { script, mark });
    const QString id = QString(loaded).remove(QRegularExpression("[^0-9]"));
    if (id.isEmpty())
        return {};
    // (Each script's object is /Scripting/ScriptN in KWin 6, /N in KWin 5.)
    if (kwin("/Scripting/Script" + id, "org.kde.kwin.Script.run", {}).isNull())
        kwin("/" + id, "org.kde.kwin.Script.run", {});
    QFile log(qEnvironmentVariable("BLOCKEDIT_KWIN_LOG"));
    for (QDeadlineTimer deadline(5000); !deadline.hasExpired(); QTest::qWait(20)) {
        if (!log.open(QIODevice::ReadOnly))
            return {};
        const QStringList lines = QString::fromLocal8Bit(log.readAll()).split('\n');
        log.close();
        if (!lines.filter(mark + " end").isEmpty()) {
            for (const QString &line : lines) {
                const QStringList words = line.mid(line.indexOf(mark)).split(' ');
                if (line.contains(mark) && words.size() == 6
                    && words.at(1).toLongLong() == QCoreApplication::applicationPid()) {
                    // Whole pixels, the frame's edges rounded outwards.
                    const QRectF frame(words.at(2).toDouble(), words.at(3).toDouble(),
                        words.at(4).toDouble(), words.at(5).toDouble());
                    return frame.toAlignedRect();
                }
            }
            return {};
        }
    }
    return {};
}

// Run in the child: the window at the resolution the parent chose.
class ScaledWindow : public QObject
{
    Q_OBJECT

private slots:
    void window();
    void movedToASmallerScreen();
};

void ScaledWindow::window()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("f.bin");
    QByteArray bytes;
    for (int row = 0; row < 40; ++row)
        bytes += validBlock(QByteArray::number(row * 7654321, 16).left(8));
    writeFile(file, bytes);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());

    // (Where the toolkit may draw at either of two scales, both are given.)
    const QStringList ratios = qEnvironmentVariable("EXPECTED_RATIO").split(' ');
    const qreal ratio = window->devicePixelRatioF();
    QVERIFY2(ratios.contains(QString::number(ratio)),
        qPrintable(QString("drawn at %1, not at %2").arg(ratio).arg(ratios.join(" or "))));
    QSize logical;
    if (QGuiApplication::platformName() == "xcb") {
        checkOnX11(window.get(), ratio, &logical);
        if (QTest::currentTestFailed())
            return;
    } else {
        // On Wayland the window takes the room the compositor's screen has,
        // frame and all, as the compositor gives it to the test. Where the
        // compositor draws the title bar (sway, KWin), it is asked where it
        // put the window and its frame; elsewhere the toolkit draws it.
        const QStringList room = qEnvironmentVariable("EXPECTED_ROOM").split('x');
        const QSize screen(room.value(0).toInt(), room.value(1).toInt());
        QRect framed;
        const bool sway = qEnvironmentVariableIsSet("SWAYSOCK");
        if (sway || qEnvironmentVariableIsSet("BLOCKEDIT_KWIN_LOG")) {
            const auto frameOf = sway ? swayFrame : kwinFrame;
            framed = frameOf();
            for (QDeadlineTimer deadline(5000); framed.isEmpty() && !deadline.hasExpired();) {
                QTest::qWait(50);
                framed = frameOf();
            }
            QVERIFY2(!framed.isEmpty(),
                sway ? "sway's tree has no window of this process"
                     : "KWin's script found no window of this process");
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(window->frameGeometry().size() != window->size(), 5000);
            framed = QRect(QPoint(0, 0), window->frameGeometry().size()); // where is not told
        }
        const QSize frame = framed.size() - window->size();
        const QString overlap = QString("a window of %1x%2 at %3,%4 with its frame on a screen of "
                                        "%5x%6")
                                    .arg(framed.width())
                                    .arg(framed.height())
                                    .arg(framed.x())
                                    .arg(framed.y())
                                    .arg(screen.width())
                                    .arg(screen.height());
        qInfo("%s; the window %dx%d%s", qPrintable(overlap), window->width(), window->height(),
            window->isMaximized() ? ", maximized" : "");
        QVERIFY2(QRect(QPoint(0, 0), screen).contains(framed), qPrintable(overlap));
        logical = QSize(1900, 700).boundedTo(screen - frame);
        if (window->isMaximized()) {
            // Fitted by the compositor, which may keep a panel of its own
            // out of the room (weston): as wide as the screen lets it be,
            // and on a turned screen taller than 700.
            QCOMPARE(window->width(), screen.width() - frame.width());
            const QString high = QString("%1 high on a screen %2 high");
            QVERIFY2(window->height() <= screen.height() - frame.height()
                    && window->height() >= screen.height() / 2,
                qPrintable(high.arg(window->height()).arg(screen.height())));
            logical = window->size();
        } else {
            QCOMPARE(window->size(), logical);
        }
    }
    QCOMPARE(table->columnWidth(9), 25);

    const QStringList elided = elidedHexTexts(table);
    QVERIFY2(elided.isEmpty(), qPrintable("elided: " + elided.join(", ")));

    if (logical == QSize(1900, 700)) {
        // Laid out as at 96 dpi, in device-independent pixels, every column
        // in view.
        QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
        QCOMPARE(table->rowAt(table->viewport()->height() - 1), 21);
        QVERIFY(table->horizontalHeader()->sectionViewportPosition(73) + 25
            <= table->viewport()->width());
        return;
    }
    // A smaller screen: the grid scrolls, and every box of the last block
    // can be reached and clicked.
    QByteArray model = bytes;
    for (int col = 10; col < 74; ++col) {
        QTableWidgetItem *box = table->item(39, col);
        table->scrollToItem(box);
        QVERIFY2(table->viewport()->rect().contains(table->visualItemRect(box)),
            qPrintable(QString("column %1 cannot be brought into view").arg(col)));
        const bool wasSet = box->checkState() == Qt::Checked;
        clickBox(table, 39, col);
        model = expectedAfterEdit(model, 39, col - 10, !wasSet);
    }
    QCOMPARE(readFile(file).toHex(' '), model.toHex(' '));
}

// Where sway has the screen of that name, in its logical pixels.
static QRect swayOutput(const QString &name)
{
    QProcess swaymsg;
    swaymsg.start("swaymsg", { "-t", "get_outputs", "--raw" });
    if (!swaymsg.waitForFinished(10000))
        return {};
    for (const auto &value : QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).array()) {
        const QJsonObject output = value.toObject();
        const QJsonObject rect = output["rect"].toObject();
        if (output["name"].toString() == name)
            return QRect(rect["x"].toInt(), rect["y"].toInt(), rect["width"].toInt(),
                rect["height"].toInt());
    }
    return {};
}

// Run in the child, in a sway session of two screens: the window opens on
// the first, which holds 1900 by 700, and is moved to the second, which
// does not, as sway moves it at the user's word. There it fits again.
void ScaledWindow::movedToASmallerScreen()
{
    if (!qEnvironmentVariableIsSet("SWAYSOCK"))
        QSKIP("for a sway session of two screens");
    QTemporaryDir dir;
    const QString file = dir.filePath("f.bin");
    writeFile(file, QByteArray(400, '\0'));
    auto window = openWindow(file);
    QRect framed = swayFrame();
    for (QDeadlineTimer deadline(5000); framed.isEmpty() && !deadline.hasExpired();) {
        QTest::qWait(50);
        framed = swayFrame();
    }
    QVERIFY2(!framed.isEmpty(), "sway's tree has no window of this process");
    QCOMPARE(window->size(), QSize(1900, 700));

    const QRect second = swayOutput("HEADLESS-2");
    QVERIFY2(!second.isEmpty(), "sway has no second screen");
    // (Moved to another screen, sway centres it there, across both; a user
    // drags it onto the screen, its corner at the screen's own.)
    const QString move = QString("[pid=%1] move absolute position %2 %3")
                             .arg(QCoreApplication::applicationPid())
                             .arg(second.x())
                             .arg(second.y());
    QCOMPARE(QProcess::execute("swaymsg", { move }), 0);
    QTRY_COMPARE_WITH_TIMEOUT(window->screen()->geometry().topLeft(), second.topLeft(), 5000);
    // Given its time to fit, the window with its frame lies on that screen.
    for (QDeadlineTimer deadline(5000); !second.contains(framed) && !deadline.hasExpired();) {
        QTest::qWait(50);
        framed = swayFrame();
    }
    const QString seen = QString::asprintf("a window of %dx%d at %d,%d with its frame on a screen "
                                           "of %dx%d at %d,%d; the window %dx%d",
        framed.width(), framed.height(), framed.x(), framed.y(), second.width(), second.height(),
        second.x(), second.y(), window->width(), window->height());
    qInfo("%s", qPrintable(seen));
    QVERIFY2(second.contains(framed), qPrintable(seen));

    // Back on the first screen, it is 1900 by 700 again.
    const QString back =
        QString("[pid=%1] move absolute position 0 0").arg(QCoreApplication::applicationPid());
    QCOMPARE(QProcess::execute("swaymsg", { back }), 0);
    QTRY_COMPARE_WITH_TIMEOUT(window->screen()->geometry().topLeft(), QPoint(0, 0), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(window->size(), QSize(1900, 700), 5000);
}

// The environment of a child: none of the caller's displays or scaling, the
// scale factor given if any.
static QProcessEnvironment childEnvironment(const QByteArray &scaleFactor)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "QT_SCALE_FACTOR",
             "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_FONT_DPI",
             "QT_ENABLE_HIGHDPI_SCALING", "QT_SCALE_FACTOR_ROUNDING_POLICY",
             "QT_WAYLAND_DISABLE_WINDOWDECORATION" })
        environment.remove(name);
    if (!scaleFactor.isEmpty())
        environment.insert("QT_SCALE_FACTOR", QString::fromLatin1(scaleFactor));
    return environment;
}

// Runs the child's test and fails with its verdicts.
static void runChild(const QProcessEnvironment &environment, const QString &program,
    const QStringList &arguments, QString *output = nullptr)
{
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, arguments);
    QVERIFY2(child.waitForFinished(90000), "the child did not finish within 90 s");
    // The child's trace is long: its verdicts, and what kept it from
    // running, are what tell.
    QStringList verdicts;
    const QRegularExpression verdict(
        "^(FAIL|QFATAL|   (Actual|Expected|Loc)|wayland_session:|with_xvfb:|Xvfb )");
    const QString said = QString::fromLocal8Bit(child.readAll());
    if (output)
        *output = said;
    for (const QString &line : said.split('\n')) {
        if (verdict.match(line).hasMatch())
            verdicts << line;
    }
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
        qPrintable(verdicts.join('\n')));
}

// Runs the child with the arguments given in a Wayland session (the
// compositor and its screens as wayland_session.sh takes them), and gives
// what it printed.
static void printedInSession(
    const QStringList &session, const QStringList &arguments, QString *printed)
{
    QProcess child;
    child.setProcessEnvironment(childEnvironment(QByteArray()));
    child.start("bash",
        QStringList { BLOCKEDIT_TESTS_DIR "/wayland_session.sh" } + session
            + QStringList { "--", QCoreApplication::applicationFilePath() } + arguments);
    QVERIFY2(child.waitForFinished(60000), "the child did not finish within 60 s");
    *printed = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
    QVERIFY2(child.exitCode() == 0,
        qPrintable(*printed + QString::fromLocal8Bit(child.readAllStandardError())));
}

// Run by CTest: starts the server and a child for each resolution.
class TestScaling : public QObject
{
    Q_OBJECT

private slots:
    void scaledWindow_data();
    void scaledWindow();
    void waylandWindow_data();
    void waylandWindow();
    void waylandFramedByCompositor_data();
    void waylandFramedByCompositor();
    void waylandScreens();
    void waylandMovedToASmallerScreen();
    void waylandModesListed();
    void offscreen();

private:
    void windowInSession();
};

void TestScaling::scaledWindow_data()
{
    // The screen in device pixels, its Xft.dpi, QT_SCALE_FACTOR if any; the
    // scale the window must get and its size in device-independent pixels.
    // Xft.dpi 0 sets none: the server gives only its screen's size, at
    // 100 dpi (Xvfb's own default).
    QTest::addColumn<QString>("screen");
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QByteArray>("scaleFactor");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QString>("size");
    const QString big = "6000x2200";
    QTest::newRow("96 dpi: as it always was") << big << 96 << QByteArray() << 1.0 << "1900x700";
    QTest::newRow("120 dpi (125 %)") << big << 120 << QByteArray() << 1.25 << "1900x700";
    QTest::newRow("144 dpi (150 %)") << big << 144 << QByteArray() << 1.5 << "1900x700";
    QTest::newRow("168 dpi (175 %)") << big << 168 << QByteArray() << 1.75 << "1900x700";
    QTest::newRow("192 dpi (200 %)") << big << 192 << QByteArray() << 2.0 << "1900x700";
    QTest::newRow("288 dpi (300 %)") << big << 288 << QByteArray() << 3.0 << "1900x700";
    QTest::newRow("no Xft.dpi on a 100-dpi screen")
        << big << 0 << QByteArray() << 1.0 << "1900x700";
    QTest::newRow("96 dpi, QT_SCALE_FACTOR=2") << big << 96 << QByteArray("2") << 2.0 << "1900x700";
    // Screens that cannot hold the window: it takes the screen.
    QTest::newRow("1920x1080 at 150 %") << "1920x1080" << 144 << QByteArray() << 1.5 << "1280x700";
    QTest::newRow("1366x768 at 100 %") << "1366x768" << 96 << QByteArray() << 1.0 << "1366x700";
    QTest::newRow("1280x800 at 200 %") << "1280x800" << 192 << QByteArray() << 2.0 << "640x400";
}

void TestScaling::scaledWindow()
{
    QFETCH(QString, screen);
    QFETCH(int, dpi);
    QFETCH(QByteArray, scaleFactor);
    QFETCH(double, ratio);
    QFETCH(QString, size);

    // What desktops do for scaling on X11: Xft.dpi in the server's resources,
    // set before the window starts. Another resource stands beside it, as
    // desktops set several. The server is the tests' own (with_xvfb.sh).
    const QString resources = dpi > 0 ? QString("Xft.dpi:\t%1\nXft.antialias:\t1\n").arg(dpi)
                                      : QString("Xft.antialias:\t1\n");
    QProcessEnvironment environment = childEnvironment(scaleFactor);
    environment.insert("EXPECTED_RATIO", QString::number(ratio));
    environment.insert("EXPECTED_SIZE", size);
    const QString withXvfb = QStringLiteral(BLOCKEDIT_TESTS_DIR "/with_xvfb.sh");
    const QString setResourcesThenRun =
        QStringLiteral("xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER \"$0\" "
                       "|| { echo 'FAIL: xprop failed (Debian package x11-utils)'; exit 1; }; "
                       "exec \"$@\"");
    runChild(environment, "bash",
        { withXvfb, "--screen", screen, "sh", "-c", setResourcesThenRun, resources,
            QCoreApplication::applicationFilePath(), "--child", "window" });
}

// The session (the compositor, its screen in device pixels, its scale; as
// wayland_session.sh takes them), QT_SCALE_FACTOR if any; the scales the
// window may be drawn at, and the screen's logical size, which the window
// and its title bar must fit.
static void waylandColumns()
{
    QTest::addColumn<QStringList>("session");
    QTest::addColumn<QByteArray>("scaleFactor");
    QTest::addColumn<QString>("ratios");
    QTest::addColumn<QString>("room");
}

// Compositors whose title bars, if any, the toolkit draws.
void TestScaling::waylandWindow_data()
{
    waylandColumns();
    const QString hd = "1920x1080";
    QTest::newRow("weston, 100 %") << QStringList { "weston", hd, "1" } << QByteArray() << "1"
                                   << "1920x1080";
    QTest::newRow("weston, 200 %") << QStringList { "weston", hd, "2" } << QByteArray() << "2"
                                   << "960x540";
    QTest::newRow("GNOME (mutter), 100 %")
        << QStringList { "mutter", hd, "1" } << QByteArray() << "1"
        << "1920x1080";
    // mutter lays a screen at 200 % out in device pixels, and tells its
    // clients so; turned, its size is turned too.
    QTest::newRow("GNOME (mutter), 200 %")
        << QStringList { "mutter", hd, "2" } << QByteArray() << "2"
        << "960x540";
    QTest::newRow("GNOME (mutter), 200 %, portrait")
        << QStringList { "--turned", "mutter", hd, "2" } << QByteArray() << "2"
        << "540x960";
    QTest::newRow("GNOME (mutter), 200 %, QT_SCALE_FACTOR=1.5")
        << QStringList { "mutter", hd, "2" } << QByteArray("1.5") << "3"
        << "640x360";
    // GNOME's fractional scaling: toolkits that cannot draw at 150 % draw at
    // 200 % and the compositor scales down.
    QTest::newRow("GNOME (mutter), 150 %")
        << QStringList { "mutter", hd, "1.5" } << QByteArray() << "1.5 2"
        << "1280x720";
}

// Compositors that draw the title bar and borders themselves, which no
// client is told of.
void TestScaling::waylandFramedByCompositor_data()
{
    waylandColumns();
    const QString hd = "1920x1080";
    // sway: a window that cannot have 1900 by 700 with them is fitted by
    // sway (tiled), one that can floats whole on the screen.
    QTest::newRow("sway, 100 %") << QStringList { "sway", hd, "1" } << QByteArray() << "1"
                                 << "1920x1080";
    QTest::newRow("sway, 150 %") << QStringList { "sway", hd, "1.5" } << QByteArray() << "1.5 2"
                                 << "1280x720";
    QTest::newRow("sway, 200 %") << QStringList { "sway", hd, "2" } << QByteArray() << "2"
                                 << "960x540";
    // KWin too, with Breeze's title bar; its screen at 150 % is drawn at
    // 200 % by toolkits that cannot draw at 150 %.
    QTest::newRow("KDE (KWin), 100 %")
        << QStringList { "kwin_wayland", hd, "1" } << QByteArray() << "1"
        << "1920x1080";
    QTest::newRow("KDE (KWin), 150 %")
        << QStringList { "kwin_wayland", hd, "1.5" } << QByteArray() << "1.5 2"
        << "1280x720";
    QTest::newRow("KDE (KWin), 200 %")
        << QStringList { "kwin_wayland", hd, "2" } << QByteArray() << "2"
        << "960x540";
}

void TestScaling::waylandWindow() { windowInSession(); }

void TestScaling::waylandFramedByCompositor() { windowInSession(); }

// The window of the row's session fits its screen, from its first frame on.
void TestScaling::windowInSession()
{
    QFETCH(QStringList, session);
    QFETCH(QByteArray, scaleFactor);
    QFETCH(QString, ratios);
    QFETCH(QString, room);
    const QString &compositor = session.at(session.size() - 3);
    if (QStandardPaths::findExecutable(compositor).isEmpty()) {
        const QString package = compositor == "kwin_wayland" ? "kwin-wayland" : compositor;
        QSKIP(qPrintable(compositor + " missing (Debian package " + package + ")"));
    }
#ifndef BLOCKEDIT_WAYLAND_SCREENS
    if (compositor == "mutter")
        QSKIP("built without the Wayland client header (libwayland-dev): the window takes "
              "GNOME's screen size from Qt");
#endif

    // (The session script gives the child its Wayland display.) Its
    // requests are traced: every size it gives its window, from the first
    // frame on, must fit the screen.
    QProcessEnvironment environment = childEnvironment(scaleFactor);
    environment.insert("EXPECTED_RATIO", ratios);
    environment.insert("EXPECTED_ROOM", room);
    environment.insert("WAYLAND_DEBUG", "client");
    const QString script = BLOCKEDIT_TESTS_DIR "/wayland_session.sh";
    QString said;
    runChild(environment, "bash",
        QStringList { script } + session
            + QStringList { "--", QCoreApplication::applicationFilePath(), "--child", "window" },
        &said);
    if (QTest::currentTestFailed())
        return;
    // (In the compositor's own units: QT_SCALE_FACTOR makes the window's
    // pixels larger than those.)
    const double factor = scaleFactor.isEmpty() ? 1.0 : scaleFactor.toDouble();
    const QStringList screen = room.split('x');
    // The file dialog before it is the toolkit's own (Qt's default size):
    // only the main window's surface counts. Surfaces are known by their
    // toplevel's title; their numbers are used again once destroyed. (The
    // trace writes an object as interface@id, or since libwayland 1.23 as
    // interface#id.)
    const QRegularExpression toplevel(
        R"(xdg_surface[@#](\d+)\.get_toplevel\(new id xdg_toplevel[@#](\d+)\))");
    const QRegularExpression title(R"re(xdg_toplevel[@#](\d+)\.set_title\("(.*)"\))re");
    const QRegularExpression geometry(
        R"(xdg_surface[@#](\d+)\.set_window_geometry\(-?\d+, -?\d+, (\d+), (\d+)\))");
    QHash<QString, QString> surfaceOf; // by toplevel
    QSet<QString> dialogs; // surfaces
    QStringList given;
    for (const QString &line : said.split('\n')) {
        const QRegularExpressionMatch made = toplevel.match(line);
        const QRegularExpressionMatch named = title.match(line);
        const QRegularExpressionMatch sized = geometry.match(line);
        if (made.hasMatch()) {
            surfaceOf.insert(made.captured(2), made.captured(1));
            dialogs.remove(made.captured(1));
        } else if (named.hasMatch()) {
            if (named.captured(2) == "Open file")
                dialogs.insert(surfaceOf.value(named.captured(1)));
        } else if (sized.hasMatch() && !dialogs.contains(sized.captured(1))) {
            given << sized.captured(2) + 'x' + sized.captured(3);
            QVERIFY2(sized.captured(2).toInt() <= qRound(screen.value(0).toInt() * factor)
                    && sized.captured(3).toInt() <= qRound(screen.value(1).toInt() * factor),
                qPrintable("the window's sizes, in order: " + given.join(", ")));
        }
    }
    QVERIFY2(!given.isEmpty(), "the child's Wayland requests were not traced");
}

// Two screens of GNOME's, the first at 100 %, the second at 200 % beside it
// (laid out in device pixels, and said to be as large as its mode): each
// screen's room is its own, whichever the window is on.
void TestScaling::waylandScreens()
{
    if (QStandardPaths::findExecutable("mutter").isEmpty())
        QSKIP("mutter missing (Debian package mutter)");
#ifndef BLOCKEDIT_WAYLAND_SCREENS
    QSKIP("built without the Wayland client header (libwayland-dev): the window takes GNOME's "
          "screen size from Qt");
#endif
    QString said;
    printedInSession(
        { "--second", "1920x1080@2", "mutter", "1280x1024", "1" }, { "--rooms" }, &said);
    if (QTest::currentTestFailed())
        return;
    QStringList rooms = said.split('\n');
    rooms.sort();
    QCOMPARE(rooms, QStringList({ "0,0 1280x1024", "1280,0 960x540" }));
}

// Two screens of sway's, the second at 200 % right of one at 100 %: the
// window moved from the first to the second fits there, and back on the
// first it is 1900 by 700 again.
void TestScaling::waylandMovedToASmallerScreen()
{
    if (QStandardPaths::findExecutable("sway").isEmpty())
        QSKIP("sway missing (Debian package sway)");
    const QString script = BLOCKEDIT_TESTS_DIR "/wayland_session.sh";
    runChild(childEnvironment(QByteArray()), "bash",
        { script, "--second", "1920x1080@2", "sway", "1920x1080", "1", "--",
            QCoreApplication::applicationFilePath(), "--child", "movedToASmallerScreen" });
}

// A compositor that lists every mode its screen has, as on real hardware,
// the one in use neither first nor last: the room is that of the mode in
// use. (GNOME's screen at 200 %, as Qt has it; its modes and scale as a
// server of the test's own lists them.)
void TestScaling::waylandModesListed()
{
    if (QStandardPaths::findExecutable("mutter").isEmpty())
        QSKIP("mutter missing (Debian package mutter)");
#ifndef BLOCKEDIT_LISTED_MODES
    QSKIP("built without the Wayland headers (libwayland-dev): the window takes GNOME's screen "
          "size from Qt");
#endif
    QString said;
    printedInSession({ "mutter", "1920x1080", "2" },
        { "--listed-modes", "2560x1440", "*1920x1080", "1280x720" }, &said);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(said, QString("960x540"));
}

// The offscreen platform, which the benchmarks use, at 100 % with either
// toolkit, as the bare program they are measured against is.
void TestScaling::offscreen()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("QT_FONT_DPI");
    environment.remove("QT_SCALE_FACTOR");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), { "--ratio" });
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(QString::fromLatin1(child.readAllStandardOutput()).trimmed(), QString("1"));
}

int main(int argc, char *argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        // The child's own test run, started as the editor starts.
        argv[1] = argv[0];
        --argc;
        ++argv;
        Startup::prepare(argc, argv);
        QApplication app(argc, argv);
        ScaledWindow test;
        return QTest::qExec(&test, argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "--rooms") == 0) {
        // Started as the editor starts: each screen's place and the room the
        // window has on it.
        Startup::prepare(argc, argv);
        QGuiApplication app(argc, argv);
        for (const QScreen *screen : QGuiApplication::screens()) {
            const QRect at = screen->geometry();
            const QSize room = ScreenRoom::availableSize(screen);
            std::printf("%d,%d %dx%d\n", at.x(), at.y(), room.width(), room.height());
        }
        return 0;
    }
#ifdef BLOCKEDIT_LISTED_MODES
    if (argc > 1 && std::strcmp(argv[1], "--listed-modes") == 0) {
        // Started as the editor starts, on the session's compositor: the
        // room of its screen, as the test's own server lists the modes
        // given (the one in use *WxH) at 200 %.
        QStringList modes;
        for (int i = 2; i < argc; ++i)
            modes << QString::fromLocal8Bit(argv[i]);
        argc = 1;
        Startup::prepare(argc, argv);
        QGuiApplication app(argc, argv);
        QProcess server;
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString socket = "blockedit-listed-modes";
        server.start(BLOCKEDIT_LISTED_MODES, QStringList { socket, "2" } + modes);
        if (!server.waitForReadyRead(10000)) {
            std::fprintf(stderr, "the test's Wayland server did not start\n");
            return 1;
        }
        qputenv("WAYLAND_DISPLAY", socket.toLocal8Bit());
        const QSize room = ScreenRoom::availableSize(QGuiApplication::primaryScreen());
        std::printf("%dx%d\n", room.width(), room.height());
        server.kill();
        server.waitForFinished(5000);
        return 0;
    }
#endif
    if (argc > 1 && std::strcmp(argv[1], "--ratio") == 0) {
        // Started as the editor starts: the screen's scale, and nothing else.
        Startup::prepare(argc, argv);
        QGuiApplication app(argc, argv);
        std::printf("%g\n", app.devicePixelRatio());
        return 0;
    }
    QApplication app(argc, argv);
    TestScaling test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_scaling.moc"
