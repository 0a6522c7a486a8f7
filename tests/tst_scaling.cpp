// The window on high-resolution X11 screens. Each case starts this program
// again as a child on a real X server (Xvfb) whose Xft.dpi is set the way
// desktops set it for scaling, with the start-up the editor itself uses.
// The child opens the window on a fixture and checks it as the user sees
// it: its size on the screen in device pixels, every column in view, the
// rows that fit, and every hex text readable.

#include "mainwindow.h"
#include "startup.h"
#include "testsupport.h"

#include <QHeaderView>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

using namespace TestSupport;

// Run in the child: the window at the resolution the parent chose.
class ScaledWindow : public QObject
{
    Q_OBJECT

private slots:
    void window();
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

    // Its size on the screen, as the X server has it.
    QProcess xwininfo;
    xwininfo.start("xwininfo", { "-id", QString::number(window->winId()) });
    QVERIFY2(xwininfo.waitForFinished(10000) && xwininfo.exitCode() == 0,
        qPrintable(QString::fromLocal8Bit(xwininfo.readAllStandardError())));
    const QString geometry = QString::fromLocal8Bit(xwininfo.readAllStandardOutput());
    const QRegularExpressionMatch width = QRegularExpression("Width: (\\d+)").match(geometry);
    const QRegularExpressionMatch height = QRegularExpression("Height: (\\d+)").match(geometry);
    QVERIFY2(width.hasMatch() && height.hasMatch(), qPrintable(geometry));
    const int ratio = qEnvironmentVariableIntValue("EXPECTED_RATIO");
    QCOMPARE(window->devicePixelRatioF(), qreal(ratio));
    QCOMPARE(
        QSize(width.captured(1).toInt(), height.captured(1).toInt()), QSize(1900, 700) * ratio);

    // Laid out as at 96 dpi, in device-independent pixels.
    QCOMPARE(window->size(), QSize(1900, 700));
    QCOMPARE(table->columnWidth(9), 25);
    QCOMPARE(table->horizontalScrollBar()->maximum(), 0); // every column in view
    const int lastRow = table->rowAt(table->viewport()->height() - 1);
    QCOMPARE(lastRow, qEnvironmentVariableIntValue("EXPECTED_LAST_ROW"));
    QVERIFY(
        table->horizontalHeader()->sectionViewportPosition(73) + 25 <= table->viewport()->width());

    const QStringList elided = elidedHexTexts(table);
    QVERIFY2(elided.isEmpty(), qPrintable("elided: " + elided.join(", ")));
}

// Run by CTest: starts the server and a child for each resolution.
class TestScaling : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void scaledWindow_data();
    void scaledWindow();

private:
    QProcess xvfb;
    QString display;
};

void TestScaling::initTestCase()
{
    // Xvfb picks a free display and writes its number once it takes clients;
    // it keeps its resources between the children.
    xvfb.start("Xvfb",
        { "-displayfd", "1", "-noreset", "-screen", "0", "4000x1600x24", "-nolisten", "tcp" });
    QVERIFY2(xvfb.waitForStarted(), "Xvfb missing (Debian package xvfb)");
    QTRY_VERIFY_WITH_TIMEOUT(xvfb.canReadLine(), 30000);
    display = ":" + QString::fromLatin1(xvfb.readLine()).trimmed();
}

void TestScaling::cleanupTestCase()
{
    xvfb.terminate();
    xvfb.waitForFinished();
}

void TestScaling::scaledWindow_data()
{
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QByteArray>("scaleFactor");
    QTest::addColumn<int>("ratio");
    QTest::newRow("96 dpi: as it always was") << 96 << QByteArray() << 1;
    // Qt rounds 1.5 up: the 96-dpi window at twice the size, 72-dpi fonts.
    QTest::newRow("144 dpi") << 144 << QByteArray() << 2;
    QTest::newRow("192 dpi (200 %)") << 192 << QByteArray() << 2;
    QTest::newRow("288 dpi (300 %)") << 288 << QByteArray() << 3;
    QTest::newRow("96 dpi, QT_SCALE_FACTOR=2") << 96 << QByteArray("2") << 2;
}

void TestScaling::scaledWindow()
{
    QFETCH(int, dpi);
    QFETCH(QByteArray, scaleFactor);
    QFETCH(int, ratio);

    // What desktops do for scaling on X11: Xft.dpi in the server's resources.
    QProcess xprop;
    xprop.start("xprop",
        { "-display", display, "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
            QString("Xft.dpi:\t%1\n").arg(dpi) });
    QVERIFY2(xprop.waitForFinished(10000) && xprop.exitCode() == 0,
        "xprop failed (Debian package x11-utils)");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name :
        { "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
            "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_FONT_DPI", "QT_ENABLE_HIGHDPI_SCALING" })
        environment.remove(name);
    environment.insert("DISPLAY", display);
    if (!scaleFactor.isEmpty())
        environment.insert("QT_SCALE_FACTOR", QString::fromLatin1(scaleFactor));
    environment.insert("EXPECTED_RATIO", QString::number(ratio));
    // The last row in view at 96 dpi, with the style's own row height.
    environment.insert("EXPECTED_LAST_ROW", "21");
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), { "--child" });
    QVERIFY(child.waitForFinished(60000));
    // The child's trace is long: its verdicts are what tell.
    QStringList verdicts;
    for (const QString &line : QString::fromLocal8Bit(child.readAll()).split('\n')) {
        if (QRegularExpression("^(FAIL|QFATAL|   (Actual|Expected|Loc))").match(line).hasMatch())
            verdicts << line;
    }
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
        qPrintable(verdicts.join('\n')));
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
    QApplication app(argc, argv);
    TestScaling test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_scaling.moc"
