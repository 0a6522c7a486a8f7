// Start-up as the user meets it: the real "Open file" dialog answered with a
// fixture, then the window, its grid and the load trace.

#include "blockgrid.h"
#include "editsession.h"
#include "mainwindow.h"
#include "mounts.h"
#include "terminationwatcher.h"
#include "testsupport.h"

#include <QAbstractItemDelegate>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyleFactory>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

static const QColor grey(228, 228, 228, 255);

static QByteArray fixture450()
{
    QByteArray bytes;
    bytes += validBlock(QByteArray::fromHex("8000000000000000")); // only bit 0
    bytes += validBlock(QByteArray::fromHex("0000000000000001")); // only bit 63
    bytes += QByteArray::fromHex("00000000000000001234"); // wrong check bytes, kept as they are
    for (int row = 3; row < 40; ++row)
        bytes += validBlock(QByteArray::number(row * 1234567, 16).left(8));
    bytes += QByteArray(50, '\xA5');
    return bytes;
}

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(dir.isValid()); }

    void windowForm();
    void windowIcon_data();
    void windowIcon();
    void grid_data();
    void grid();
    void loadTrace();
    void fileOver2GiB();
    void cancelledDialog();
    void dialogThatRefusesThePath();
    void longPathKeepsTheReasonInView();
    void nothingWrittenAtStart();
    void hexTextsAreReadable();
    void wrongCheckByteReadable_data();
    void wrongCheckByteReadable();
    void stripesFollowTheTheme_data() { wrongCheckByteReadable_data(); }
    void stripesFollowTheTheme();
    void expectedValueByKeyboard();
    void slowSyncShownAndWaitedFor_data();
    void slowSyncShownAndWaitedFor();
    void fastSaveShowsNoSavingMessage();
    void terminatedWhileWaitingForTheLock_data();
    void terminatedWhileWaitingForTheLock();
    void hexFontInNarrowColumns_data();
    void hexFontInNarrowColumns();
    void readOnlyFileIsShown();
    void unreadablePathIsReported_data();
    void unreadablePathIsReported();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

void TestMainWindow::windowForm()
{
    writeFile(path("f.bin"), fixture450());
    auto window = openWindow(path("f.bin"));
    QCOMPARE(window->windowTitle(), QString("MainWindow"));
    // 1900 x 700 where the screen has the room (the scaling test shows it),
    // the screen's room where it has not, frame and all: offscreen, 800 x 600
    // less the frame that platform gives every window.
    const QSize frame = window->frameGeometry().size() - window->size();
    const QSize size =
        QSize(1900, 700).boundedTo(window->screen()->availableGeometry().size() - frame);
    QVERIFY2(frame.width() > 0 && frame.height() > 0, "the offscreen platform's frame is gone");
    QCOMPARE(window->size(), size);
    QCOMPARE(window->minimumSize(), size);
    QCOMPARE(window->maximumSize(), size);
    QVERIFY(window->menuBar()->actions().isEmpty());
    QVERIFY(statusText(window.get()).isEmpty());

    QTableWidget *table = gridOf(window.get());
    QCOMPARE(table->columnCount(), 74);
    QStringList labels;
    for (int col = 0; col < table->columnCount(); ++col) {
        labels << table->horizontalHeaderItem(col)->text();
        QCOMPARE(table->columnWidth(col), 25);
    }
    QStringList expected { "1", "2", "3", "4", "5", "6", "7", "8", "C", "C2" };
    for (int group = 0; group < 8; ++group)
        expected << "1"
                 << "2"
                 << "3"
                 << "4"
                 << "5"
                 << "6"
                 << "7"
                 << "8";
    QCOMPARE(labels, expected);
    QVERIFY(table->verticalHeader()->isVisible());
    // Every cell can be scrolled into view, the last one too.
    table->scrollToItem(table->item(39, 73));
    QVERIFY(table->viewport()->rect().contains(table->visualItemRect(table->item(39, 73))));
    QCOMPARE(table->model()->headerData(39, Qt::Vertical).toString(), QString("40"));
}

void TestMainWindow::windowIcon_data()
{
    // Every size kept beside the SVG, and whether the window takes it.
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("inWindow");
    for (int size : { 16, 22, 24, 32, 48, 64, 128, 256 })
        QTest::addRow("%d px", size) << size << (size != 22 && size != 256);
}

void TestMainWindow::windowIcon()
{
    QFETCH(int, size);
    QFETCH(bool, inWindow);
    const QString kept = QString(BLOCKEDIT_DATA_DIR "/icons/%1.png").arg(size);
    QVERIFY2(QFileInfo::exists(kept), qPrintable(kept + " is missing"));
    const QImage image = QImage(kept).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), QSize(size, size));

    // The window's icon is those pictures, with no SVG drawn at run time.
    if (inWindow) {
        writeFile(path("f.bin"), fixture450());
        auto window = openWindow(path("f.bin"));
        const QIcon icon = window->windowIcon();
        // (A pixmap keeps its alpha premultiplied.)
        const auto premultiplied = QImage::Format_ARGB32_Premultiplied;
        QCOMPARE(icon.pixmap(QSize(size, size)).toImage().convertToFormat(premultiplied),
            image.convertToFormat(premultiplied));
    }

    // And they are the SVG as it stands, drawn again now. (Debian 12's and
    // 13's renderers write the very same bytes; a later one may shade an
    // edge a little differently, never a shape.)
    const QString svg = QStringLiteral(BLOCKEDIT_DATA_DIR "/io.github.blockedit.blockedit.svg");
    QTemporaryDir dir;
    QProcess render;
    render.start("rsvg-convert",
        { "--width", QString::number(size), "--height", QString::number(size), svg, "--output",
            dir.filePath("now.png") });
    if (!render.waitForStarted())
        QSKIP("rsvg-convert is not installed (Debian package librsvg2-bin)");
    QVERIFY(render.waitForFinished(30000));
    QVERIFY2(render.exitCode() == 0, render.readAllStandardError().constData());
    const QImage now = QImage(dir.filePath("now.png")).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(now.size(), image.size());
    int unlike = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const QRgb a = image.pixel(x, y);
            const QRgb b = now.pixel(x, y);
            const int most =
                std::max({ std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                    std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b)) });
            unlike += most > 8;
        }
    }
    const QString seen =
        QString("%1 of %2 pixels differ from the SVG drawn now: run tools/icons.sh")
            .arg(unlike)
            .arg(size * size);
    QVERIFY2(unlike == 0, qPrintable(seen));
}

void TestMainWindow::grid_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("450 bytes") << fixture450();
    QTest::newRow("45 bytes: short block, then empty rows") << fixture450().left(45);
    QTest::newRow("empty file") << QByteArray();
}

void TestMainWindow::grid()
{
    QFETCH(QByteArray, content);
    writeFile(path("f.bin"), content);
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());

    QCOMPARE(table->rowCount(), 40);
    for (int row = 0; row < 40; ++row) {
        const QByteArray block = content.mid(row * 10, 10);
        for (int col = 0; col < 10; ++col) {
            const QTableWidgetItem *item = table->item(row, col);
            QCOMPARE(item->text(), expectedHex(block, col));
            QVERIFY(!item->data(Qt::CheckStateRole).isValid());
            QVERIFY(!item->data(Qt::BackgroundRole).isValid());
        }
        for (int bit = 0; bit < 64; ++bit) {
            const QTableWidgetItem *item = table->item(row, 10 + bit);
            const bool set = bitAt(block, 0, bit);
            QVERIFY(item->text().isEmpty());
            QCOMPARE(item->data(Qt::CheckStateRole).toInt(),
                set ? int(Qt::Checked) : int(Qt::Unchecked));
            // Grey on the first, third, fifth and seventh group of eight.
            const QVariant background = item->data(Qt::BackgroundRole);
            if (bit / 8 % 2 == 0)
                QCOMPARE(background.value<QColor>(), grey);
            else
                QVERIFY(!background.isValid());
        }
    }
}

void TestMainWindow::loadTrace()
{
    const QByteArray content = fixture450();
    writeFile(path("f.bin"), content);
    TraceCapture trace;
    auto window = openWindow(path("f.bin"));

    QStringList expected { '"' + path("f.bin") + '"', "450" };
    for (int row = 0; row < 40; ++row)
        expected << '"' + QString::fromLatin1(content.mid(row * 10, 10).toHex()) + '"';
    QCOMPARE(trace.debugLines, expected);
    QCOMPARE(expected.at(2), QString("\"80000000000000007f02\""));

    // Spot checks from the user's side: bit index 0 is column 10, bit 63 column 73.
    QTableWidget *table = gridOf(window.get());
    QCOMPARE(table->item(0, 0)->text(), QString("80"));
    QCOMPARE(table->item(0, 10)->checkState(), Qt::Checked);
    QCOMPARE(table->item(1, 7)->text(), QString("01"));
    QCOMPARE(table->item(1, 73)->checkState(), Qt::Checked);
    QCOMPARE(table->item(2, 8)->text(), QString("12"));
    QCOMPARE(table->item(2, 9)->text(), QString("34"));
}

void TestMainWindow::fileOver2GiB()
{
    // Sparse, so it costs no disk; the grid shows its first 400 bytes and the
    // trace its whole length.
    const QByteArray head = fixture450().left(400);
    {
        QFile big(path("big.bin"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(qint64(3) << 30));
        QCOMPARE(big.write(head), qint64(head.size()));
    }
    TraceCapture trace;
    auto window = openWindow(path("big.bin"));
    QCOMPARE(trace.debugLines.value(1), QString("3221225472"));
    QCOMPARE(trace.debugLines.value(2), QString("\"80000000000000007f02\""));
    verifyGrid(gridOf(window.get()), head);
    QVERIFY(statusText(window.get()).isEmpty());
}

void TestMainWindow::cancelledDialog()
{
    TraceCapture trace;
    auto window = openWindow(QString());
    QTableWidget *table = gridOf(window.get());
    QCOMPARE(table->rowCount(), 40);
    for (int row = 0; row < 40; ++row) {
        for (int col = 0; col < 10; ++col)
            QVERIFY(table->item(row, col)->text().isEmpty());
        for (int col = 10; col < 74; ++col)
            QCOMPARE(table->item(row, col)->checkState(), Qt::Unchecked);
    }
    QStringList expected { "\"\"", "0" };
    for (int row = 0; row < 40; ++row)
        expected << "\"\"";
    QCOMPARE(trace.debugLines, expected);
    QVERIFY(statusText(window.get()).isEmpty());
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(window->screen()->availableGeometry().contains(window->frameGeometry()));
}

void TestMainWindow::dialogThatRefusesThePath()
{
    // The dialog cannot take a name in a folder that does not exist: it
    // shows its own box. The test helper closes it and says what it read,
    // instead of waiting for the test's time limit.
    QElapsedTimer took;
    took.start();
    answerFileDialog(path("no such folder/f.bin"));
    MainWindow window;
    const QString trouble = takeDialogTrouble();
    QVERIFY2(trouble.startsWith("the file dialog showed a box: ") && trouble.contains("f.bin"),
        qPrintable(trouble));
    QVERIFY2(took.elapsed() < 10000, qPrintable(QString::number(took.elapsed())));
}

void TestMainWindow::longPathKeepsTheReasonInView()
{
    // A path of some 300 characters, naming a FIFO: the message says what
    // happened to blocks.bin, and the whole path is in the status bar's
    // tooltip and its accessible description.
    QString folder = dir.path();
    for (int i = 0; i < 5; ++i)
        folder += "/a-rather-long-folder-name-of-the-kind-people-use-" + QString::number(i);
    QVERIFY(QDir().mkpath(folder));
    const QString file = folder + "/blocks.bin";
    QVERIFY(file.size() > 250);
    QCOMPARE(mkfifo(QFile::encodeName(file).constData(), 0644), 0);
    auto window = openWindow(file);
    // The message names the file; the whole path is in the tooltip and the
    // accessible description.
    const QString message = "Could not open " + file + ": not a regular file";
    const QString brief = "Could not open blocks.bin: not a regular file";
    QCOMPARE(statusText(window.get()), message);
    QCOMPARE(window->statusBar()->toolTip(), message);
    QCOMPARE(window->statusBar()->accessibleDescription(), message);
    QCOMPARE(window->statusBar()->accessibleName(), brief);
    QCOMPARE(shownStatusText(window.get()), brief);
    // It fits a window 960 pixels wide (1920 at 200 %) whole.
    QVERIFY2(window->statusBar()->fontMetrics().horizontalAdvance(brief) < 900,
        qPrintable(QString::number(window->statusBar()->fontMetrics().horizontalAdvance(brief))));
}

void TestMainWindow::nothingWrittenAtStart()
{
    const QByteArray content = fixture450();
    writeFile(path("f.bin"), content);
    QFile file(path("f.bin"));
    const QDateTime past = QDateTime::currentDateTime().addDays(-3);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(past, QFileDevice::FileModificationTime));
    file.close();
    const QDateTime before = QFileInfo(path("f.bin")).lastModified();

    auto window = openWindow(path("f.bin"));
    window.reset();

    QCOMPARE(readFile(path("f.bin")), content);
    QCOMPARE(QFileInfo(path("f.bin")).lastModified(), before);
}

void TestMainWindow::hexTextsAreReadable()
{
    writeFile(path("f.bin"), fixture450());
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());
    QCOMPARE(table->columnWidth(0), 25);
    const QStringList elided = elidedHexTexts(table);
    QVERIFY2(elided.isEmpty(), qPrintable("elided: " + elided.join(", ")));
}

void TestMainWindow::hexFontInNarrowColumns_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("25 px, the grid's own") << 25;
    QTest::newRow("16 px") << 16;
    QTest::newRow("12 px") << 12;
    QTest::newRow("9 px") << 9;
    QTest::newRow("7 px: no room at all") << 7;
}

void TestMainWindow::hexFontInNarrowColumns()
{
    // However narrow the column, the font is sized for it: it fits, or the
    // smallest size is taken and a warning says why the texts are cut.
    QFETCH(int, width);
    QTableWidget table(1, 1);
    table.horizontalHeader()->setMinimumSectionSize(1);
    table.horizontalHeader()->setDefaultSectionSize(width);
    TraceCapture trace;
    const QFont font = BlockGrid::hexCellFont(&table);
    QVERIFY2(font.pointSizeF() <= table.font().pointSizeF(), qPrintable(font.toString()));

    const int margin =
        table.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &table) + 1;
    const int room = width - 1 - 2 * margin;
    const QFontMetricsF metrics(font, table.viewport());
    qreal widest = 0;
    for (int byte = 0; byte <= 0xFF; ++byte)
        widest = qMax(widest, metrics.horizontalAdvance(BlockGrid::hexText(quint8(byte))));
    if (widest <= room) {
        QVERIFY2(trace.warningLines.isEmpty(), qPrintable(trace.warningLines.join('\n')));
    } else {
        QCOMPARE(font.pointSizeF(), 1.0);
        QCOMPARE(trace.warningLines.size(), 1);
        QVERIFY(trace.warningLines.first().contains("too narrow"));
    }
}

void TestMainWindow::readOnlyFileIsShown()
{
    const QString mountPoint = path("ro");
    QVERIFY(QDir().mkpath(mountPoint));
    QString why;
    if (!mountTmpfs(mountPoint, "size=64k", &why))
        QSKIP(qPrintable(why));
    const QString file = mountPoint + "/f.bin";
    const QByteArray content = fixture450();
    writeFile(file, content);
    QVERIFY2(remount(mountPoint, true, &why), qPrintable(why));

    TraceCapture trace;
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    QCOMPARE(trace.debugLines.value(1), QString("450"));
    QCOMPARE(table->item(0, 0)->text(), QString("80"));
    QCOMPARE(table->item(39, 9)->text(), expectedHex(content.mid(390, 10), 9));
    QCOMPARE(statusText(window.get()), file + " is read-only: changes will not be saved");
    window.reset();
    unmount(mountPoint);
}

void TestMainWindow::unreadablePathIsReported_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("fifo") << QString();
    QTest::newRow("character device") << QString("/dev/zero");
}

void TestMainWindow::unreadablePathIsReported()
{
    QFETCH(QString, target);
    if (target.isEmpty()) {
        target = path("fifo.bin");
        QCOMPARE(mkfifo(QFile::encodeName(target).constData(), 0644), 0);
    }
    auto window = openWindow(target); // returns: a FIFO or device is never read
    QTableWidget *table = gridOf(window.get());
    QCOMPARE(table->rowCount(), 40);
    QVERIFY(table->item(0, 0)->text().isEmpty());
    const QString message = "Could not open " + target + ": not a regular file";
    QCOMPARE(statusText(window.get()), message);

    // An edit keeps it in the grid but never opens what was refused.
    clickBox(table, 0, 10);
    QCOMPARE(table->item(0, 0)->text(), QString("80"));
    QCOMPARE(statusText(window.get()), message);
}

// Contrast ratio of two colours, as the Web Content Accessibility
// Guidelines define it.
static double contrastOf(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &colour) {
        const auto linear = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF())
            + 0.0722 * linear(colour.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The cell's text against its background, from the pixels on screen: the
// best contrast of any pixel and its colour, how many pixels are ink at all
// and how many of those read at 4.5:1, the longest row of ink within the
// cell (an underline), and the share of the cell's inner edge that is ink
// (a frame).
struct Ink
{
    double contrast = 1;
    QColor colour;
    int pixels = 0;
    int glyphPixels = 0, readable = 0; // the glyphs' own ink, not the lines
    int longestRun = 0;
    double framed = 0;
    // Red: the strongest pixel's hue within 20 degrees of red, and
    // saturated.
    bool isRed() const
    {
        const int hue = colour.hslHue();
        return colour.hslSaturationF() > 0.5 && hue >= 0 && (hue <= 20 || hue >= 340);
    }
};

static Ink inkOf(QTableWidget *table, int row, int col)
{
    const QImage image = table->viewport()->grab().toImage();
    const QRect whole = table->visualItemRect(table->item(row, col)) & image.rect();
    const QRect cell = whole.adjusted(2, 2, -2, -2);
    const QColor background = image.pixelColor(cell.topLeft() + QPoint(1, 1));
    const auto isInk = [&](int x, int y) { // as its glyphs' edges are
        return contrastOf(image.pixelColor(x, y), background) >= 2;
    };
    Ink ink;
    for (int y = cell.top(); y <= cell.bottom(); ++y) {
        for (int x = cell.left(); x <= cell.right(); ++x) {
            const double contrast = contrastOf(image.pixelColor(x, y), background);
            if (contrast > ink.contrast) {
                ink.contrast = contrast;
                ink.colour = image.pixelColor(x, y);
            }
            ink.pixels += contrast >= 2 ? 1 : 0;
        }
    }
    // Rows inside the frame's place, which is two pixels in from the edge.
    const QRect inside = whole.adjusted(4, 4, -5, -5);
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        int run = 0, longest = 0, pixels = 0, readable = 0;
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const double contrast = contrastOf(image.pixelColor(x, y), background);
            run = contrast >= 2 ? run + 1 : 0;
            longest = std::max(longest, run);
            pixels += contrast >= 2 ? 1 : 0;
            readable += contrast >= 4.5 ? 1 : 0;
        }
        ink.longestRun = std::max(ink.longestRun, longest);
        if (longest < 10) { // not the underline's row
            ink.glyphPixels += pixels;
            ink.readable += readable;
        }
    }
    // Where the grid draws it: a rectangle two pixels in, stroked one
    // pixel wide (a stroked QRect covers its size plus the pen).
    const QRect frame = whole.adjusted(2, 2, -2, -2);
    int onFrame = 0, edge = 0;
    for (int x = frame.left(); x <= frame.right(); ++x, edge += 2)
        onFrame += (isInk(x, frame.top()) ? 1 : 0) + (isInk(x, frame.bottom()) ? 1 : 0);
    for (int y = frame.top() + 1; y < frame.bottom(); ++y, edge += 2)
        onFrame += (isInk(frame.left(), y) ? 1 : 0) + (isInk(frame.right(), y) ? 1 : 0);
    ink.framed = edge > 0 ? double(onFrame) / edge : 0;
    return ink;
}

// A style and a palette for the application while it lives (the row's
// colours: base, text, highlight, highlighted text, inactive highlight).
struct Look
{
    Look(const QString &style, const QStringList &colours)
        : styleBefore(QApplication::style()->objectName())
        , before(QApplication::palette())
    {
        if (!style.isEmpty()) {
            installed = QStyleFactory::keys().contains(style);
            if (!installed)
                return;
            QApplication::setStyle(style);
        }
        QPalette palette = QApplication::style()->standardPalette();
        if (!colours.isEmpty()) {
            for (const auto &role :
                { QPalette::Window, QPalette::Base, QPalette::AlternateBase, QPalette::Button })
                palette.setColor(role, QColor(colours.at(0)));
            for (const auto &role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
                palette.setColor(role, QColor(colours.at(1)));
            palette.setColor(QPalette::Highlight, QColor(colours.at(2)));
            palette.setColor(QPalette::HighlightedText, QColor(colours.at(3)));
            palette.setColor(QPalette::Inactive, QPalette::Highlight, QColor(colours.at(4)));
        }
        QApplication::setPalette(palette);
    }
    ~Look()
    {
        QApplication::setStyle(styleBefore);
        QApplication::setPalette(before);
    }
    Look(const Look &) = delete;
    Look &operator=(const Look &) = delete;
    QString styleBefore;
    QPalette before;
    bool installed = true;
};

void TestMainWindow::wrongCheckByteReadable_data()
{
    // Base, text, highlight and highlighted text of the palettes people use,
    // set as palettes, and the highlight of a window without the focus; then
    // the real styles, with their own palettes and drawing, where they are
    // installed (adwaita-qt).
    QTest::addColumn<QString>("style");
    QTest::addColumn<QStringList>("colours");
    QTest::newRow("Qt's light look") << QString() << QStringList();
    QTest::newRow("Breeze Dark") << QString()
                                 << QStringList { "#1b1e20", "#fcfcfc", "#3daee9", "#fcfcfc",
                                        "#1f485e" };
    QTest::newRow("Adwaita-Dark") << QString()
                                  << QStringList { "#2d2d2d", "#eeeeec", "#15539e", "#ffffff",
                                         "#15539e" };
    QTest::newRow("high contrast, inverse")
        << QString() << QStringList { "#000000", "#ffffff", "#ffffff", "#000000", "#ffffff" };
    for (const char *style :
        { "Adwaita", "Adwaita-Dark", "Adwaita-HighContrast", "Adwaita-HighContrastInverse" })
        QTest::addRow("the %s style", style) << QString(style) << QStringList();
}

void TestMainWindow::wrongCheckByteReadable()
{
    // Block 6's parity byte, 5A, is wrong; block 7's, also 5A, is right.
    // The wrong one is readable on its cell in every palette, as the
    // current cell too, and tells itself from the right one without colour.
    QFETCH(QString, style);
    QFETCH(QStringList, colours);
    const Look look(style, colours);
    if (!look.installed)
        QSKIP(qPrintable(style + " is not installed (Debian package adwaita-qt)"));
    QByteArray bytes;
    for (int row = 0; row < 40; ++row)
        bytes += validBlock(QByteArray(8, '\0'));
    bytes[59] = char(0x5A);
    bytes.replace(60, 10, validBlock(QByteArray::fromHex("0100010000010001")));
    QCOMPARE(bytes.mid(68, 2).toHex(), QByteArray("ff5a"));
    writeFile(path("marks.bin"), bytes);
    auto window = openWindow(path("marks.bin"));
    QTableWidget *table = gridOf(window.get());
    QCOMPARE(table->item(5, 9)->text(), table->item(6, 9)->text());

    const Ink wrong = inkOf(table, 5, 9), right = inkOf(table, 6, 9);
    QVERIFY2(wrong.contrast >= 4.5, qPrintable(QString::number(wrong.contrast)));
    qInfo("mark: %s, %d of %d glyph pixels at 4.5:1, underline %d px, frame %.0f %%; right: %s, "
          "underline %d px, frame %.0f %%",
        qPrintable(wrong.colour.name()), wrong.readable, wrong.glyphPixels, wrong.longestRun,
        100 * wrong.framed, qPrintable(right.colour.name()), right.longestRun, 100 * right.framed);
    // In red, in strokes that read, not in one dark pixel: a glyph's strokes
    // are mostly edges, blended with the cell.
    QVERIFY2(wrong.isRed(), qPrintable(wrong.colour.name()));
    QVERIFY2(wrong.readable * 2 >= wrong.glyphPixels,
        qPrintable(QStringLiteral("%1 of %2").arg(wrong.readable).arg(wrong.glyphPixels)));
    // Underlined and framed, each; a right check byte neither, nor red.
    QVERIFY2(wrong.longestRun >= 10 && right.longestRun < 10,
        qPrintable(QStringLiteral("%1 and %2").arg(wrong.longestRun).arg(right.longestRun)));
    QVERIFY2(wrong.framed > 0.9 && right.framed < 0.2,
        qPrintable(QStringLiteral("%1 and %2").arg(wrong.framed).arg(right.framed)));
    QVERIFY2(!right.isRed(), qPrintable(right.colour.name()));
    table->setCurrentCell(5, 9);
    const Ink current = inkOf(table, 5, 9);
    QVERIFY2(current.contrast >= 4.5, qPrintable(QString::number(current.contrast)));

    // The same while another window has the focus: the cells are painted in
    // the palette's inactive colours then.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other, 5000));
    QTRY_VERIFY_WITH_TIMEOUT(!window->isActiveWindow(), 5000);
    const Ink unfocused = inkOf(table, 5, 9);
    QVERIFY2(unfocused.contrast >= 4.5,
        qPrintable(QString::number(unfocused.contrast) + " with another window focused"));
    qInfo("the mark at %.2f:1, as the current cell %.2f:1, unfocused %.2f:1", wrong.contrast,
        current.contrast, unfocused.contrast);
    window.reset();
}

void TestMainWindow::stripesFollowTheTheme()
{
    // The grey groups set the bits of neighbouring bytes apart: RGB 228 on
    // a light base; on a dark one a shade as distinct from the base as 228
    // is from white, not a bright stripe. On every stripe a ticked and an
    // unticked box read at 3:1 at least, as a control's state must.
    QFETCH(QString, style);
    QFETCH(QStringList, colours);
    const Look look(style, colours);
    if (!look.installed)
        QSKIP(qPrintable(style + " is not installed (Debian package adwaita-qt)"));
    QByteArray bytes;
    for (int row = 0; row < 40; ++row)
        bytes += validBlock(QByteArray::fromHex("8000000000000000")); // bit 0 ticked
    writeFile(path("stripes.bin"), bytes);
    auto window = openWindow(path("stripes.bin"));
    QTableWidget *table = gridOf(window.get());
    table->setCurrentCell(1, 0); // no box is the current cell

    const QImage image = table->viewport()->grab().toImage();
    const auto cellColour = [&](int column) {
        const QRect cell = table->visualItemRect(table->item(0, column));
        return image.pixelColor(cell.topLeft() + QPoint(1, 1));
    };
    const QColor stripe = cellColour(BlockGrid::firstBitColumn);
    const QColor plain = cellColour(BlockGrid::firstBitColumn + 8);
    const bool dark = QApplication::palette().color(QPalette::Base).lightness() < 128;
    const double apart = contrastOf(QColor(228, 228, 228), Qt::white);
    if (!dark)
        QCOMPARE(stripe, QColor(228, 228, 228));
    const QString apartText = QStringLiteral("stripe %1 on base %2: %3:1")
                                  .arg(stripe.name(), plain.name())
                                  .arg(contrastOf(stripe, plain));
    QVERIFY2(contrastOf(stripe, plain) >= apart * 0.97 && contrastOf(stripe, plain) < 2,
        qPrintable(apartText));
    // The unticked box's edge is the style's own; it reads on a stripe
    // about as well as on a plain cell.
    const Ink ticked = inkOf(table, 0, BlockGrid::firstBitColumn);
    const Ink unticked = inkOf(table, 0, BlockGrid::firstBitColumn + 1);
    const Ink untickedOnPlain = inkOf(table, 0, BlockGrid::firstBitColumn + 9);
    qInfo("stripe %s on %s: a ticked box at %.2f:1, an unticked one at %.2f:1 (%.2f:1 off the "
          "stripe)",
        qPrintable(stripe.name()), qPrintable(plain.name()), ticked.contrast, unticked.contrast,
        untickedOnPlain.contrast);
    QVERIFY2(ticked.contrast >= 3, qPrintable(QString::number(ticked.contrast)));
    const QString untickedText = QStringLiteral("unticked %1:1, off the stripe %2:1")
                                     .arg(unticked.contrast)
                                     .arg(untickedOnPlain.contrast);
    QVERIFY2(unticked.contrast >= std::min(3.0, 0.75 * untickedOnPlain.contrast),
        qPrintable(untickedText));
}

void TestMainWindow::expectedValueByKeyboard()
{
    // The keyboard moves onto block 6's wrong parity byte: its expected
    // value shows beside the message of a failed save, which stays.
    QByteArray bytes;
    for (int row = 0; row < 40; ++row)
        bytes += validBlock(QByteArray(8, '\0'));
    bytes[59] = char(0x5A);
    const QString file = path("hint.bin");
    writeFile(file, bytes);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    auto *hint = window->statusBar()->findChild<QLabel *>();
    QVERIFY(hint);
    QVERIFY(QFile::remove(file) && QDir().mkdir(file)); // the next save fails
    clickBox(table, 0, 10);
    const QString failed = "Could not save " + file + ": not a regular file";
    QCOMPARE(statusText(window.get()), failed);

    table->setFocus();
    table->setCurrentCell(5, 7);
    QVERIFY(!hint->isVisible());
    QTest::keyClick(table, Qt::Key_Right); // C: right
    QVERIFY(!hint->isVisible());
    QTest::keyClick(table, Qt::Key_Right); // C2: wrong
    QCOMPARE(hint->text(), QString("Block 6: check byte C2 is 5A, expected 00"));
    QVERIFY(hint->isVisible());
    QCOMPARE(statusText(window.get()), failed);
    QCOMPARE(shownStatusText(window.get()), "Could not save hint.bin: not a regular file");
    QTest::keyClick(table, Qt::Key_Right); // a box
    QVERIFY(!hint->isVisible());

    // The whole message, path and all, by keyboard: Ctrl+Tab leaves the
    // grid for the status bar, which shows it in the selection's colours for
    // as long as it has the focus, and Ctrl+C copies it.
    QStatusBar *bar = window->statusBar();
    const QColor highlight = bar->palette().color(QPalette::Highlight);
    QVERIFY(bar->palette().color(QPalette::Window) != highlight);
    QTest::keyClick(table, Qt::Key_Tab, Qt::ControlModifier);
    const QWidget *focus = QApplication::focusWidget();
    const QString focused = focus ? focus->metaObject()->className() : "nothing";
    QVERIFY2(bar->hasFocus(), qPrintable("focus is on " + focused));
    QCOMPARE(shownStatusText(window.get()), failed);
    QCOMPARE(bar->palette().color(QPalette::Window), highlight);
    QVERIFY(bar->autoFillBackground());
    QTest::keyClick(bar, Qt::Key_Shift); // a key pressed and let go: still shown
    QCOMPARE(shownStatusText(window.get()), failed);
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(bar, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), failed);
    QTest::keyClick(bar, Qt::Key_Tab, Qt::ShiftModifier | Qt::ControlModifier);
    QVERIFY(table->hasFocus());
    QCOMPARE(shownStatusText(window.get()), "Could not save hint.bin: not a regular file");
    QVERIFY(bar->palette().color(QPalette::Window) != highlight);
    QVERIFY(QDir().rmdir(file));

    // With no message, the keyboard stays in the grid.
    clickBox(table, 0, 10);
    QCOMPARE(statusText(window.get()), QString());
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Tab, Qt::ControlModifier);
    QVERIFY(!bar->hasFocus());
}

void TestMainWindow::slowSyncShownAndWaitedFor_data()
{
    // When the window is first closed (before or after "Saving …" shows),
    // how the user answers a second close while the sync still runs (not
    // at all, Cancel, Close Now, or the question left open), and how the
    // sync ends.
    QTest::addColumn<bool>("closedAtOnce");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("syncError");
    QTest::newRow("closed once, then the sync ends") << false << QString() << 0;
    QTest::newRow("closed at once, then the sync ends") << true << QString() << 0;
    QTest::newRow("closed once, then the sync fails") << false << QString() << EIO;
    QTest::newRow("closed again, cancelled, then the sync ends") << false << "cancel" << 0;
    QTest::newRow("closed again, left open, then the sync ends") << false << "open" << 0;
    QTest::newRow("closed again, closed now") << false << "close now" << 0;
}

void TestMainWindow::slowSyncShownAndWaitedFor()
{
    // A save whose sync the test holds: the tick is drawn at once, the
    // status says the file is being saved once that takes long, and closing
    // the window waits for the sync, without freezing, and then closes; or,
    // closed again and told to, closes at once, leaving the sync to finish.
    QFETCH(bool, closedAtOnce);
    QFETCH(QString, answer);
    QFETCH(int, syncError);
    const QString file = path("sync.bin");
    const QByteArray original = fixture450();
    writeFile(file, original);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    auto *session = window->findChild<Blocks::EditSession *>();
    QSignalSpy syncingLong(session, &Blocks::EditSession::syncingLong);
    std::promise<void> gate; // let go at the latest as the test ends, before the window
    auto letGo = qScopeGuard([&gate] { gate.set_value(); });
    const std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> synced { false };
    session->setSyncFunction([opened, &synced, syncError](int fd) {
        opened.wait_for(std::chrono::seconds(20)); // bounded: never hangs the test
        const int error = syncError ? syncError : Blocks::syncAndClose(fd);
        if (syncError)
            ::close(fd);
        synced = true;
        return error;
    });

    const bool set = !bitAt(original, 0, 0);
    const QByteArray edited = expectedAfterEdit(original, 0, 0, set);
    QElapsedTimer sinceTheClick;
    sinceTheClick.start();
    clickBox(table, 0, 10, false);
    QCOMPARE(table->item(0, 10)->checkState(), set ? Qt::Checked : Qt::Unchecked);
    QVERIFY(session->isSyncing());
    const QString closesOnce =
        "Saving " + file + " to the disk: this window closes once the changes are there";
    if (closedAtOnce) {
        QVERIFY(!window->close());
        QCOMPARE(statusText(window.get()), closesOnce);
    }
    // A sync is told as slow only after half a second, and then the window
    // says so, unless it has said that it closes once the sync is over.
    QVERIFY(syncingLong.wait(5000));
    QVERIFY2(sinceTheClick.elapsed() >= 450,
        qPrintable(QStringLiteral("told after %1 ms").arg(sinceTheClick.elapsed())));
    QCOMPARE(statusText(window.get()),
        closedAtOnce ? closesOnce : "Saving " + file + " to the disk\u2026");
    QVERIFY(!window->close());
    QVERIFY(window->isVisible());
    QCOMPARE(statusText(window.get()), closesOnce);

    QPointer<QMessageBox> box;
    if (!answer.isEmpty()) {
        QVERIFY(!window->close());
        QVERIFY(!window->close()); // a third close asks no second time
        const QList<QMessageBox *> boxes = window->findChildren<QMessageBox *>();
        QCOMPARE(boxes.size(), 1);
        box = boxes.first();
        QVERIFY(box->isVisible());
        QCOMPARE(box->text(),
            "sync.bin is still being written to the disk. If you close now, the system finishes "
            "writing what it has; changes made since are lost.");
        QCOMPARE(box->detailedText(), file);
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel)); // Enter keeps it open
        QCOMPARE(statusText(window.get()), closesOnce);
        if (answer == "close now") {
            QCOMPARE(box->button(QMessageBox::Discard)->text(), QString("Close Now"));
            box->button(QMessageBox::Discard)->click();
            QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 5000);
            QVERIFY(!synced);
            window.reset(); // the session goes too, without waiting for its sync
            QVERIFY(!synced);
            letGo.dismiss();
            gate.set_value();
            QTRY_VERIFY_WITH_TIMEOUT(synced, 5000);
            QCOMPARE(readFile(file).toHex(' '), edited.toHex(' '));
            return;
        }
        if (answer == "cancel") {
            box->button(QMessageBox::Cancel)->click();
            QTRY_VERIFY_WITH_TIMEOUT(box.isNull(), 5000);
            QVERIFY(window->isVisible());
        }
    }

    letGo.dismiss();
    gate.set_value();
    if (syncError) {
        // Not saved: the window stays, says so, and asks before it closes.
        QTRY_VERIFY_WITH_TIMEOUT(!session->isBusy(), 5000);
        QCoreApplication::processEvents();
        QVERIFY(window->isVisible());
        QCOMPARE(statusText(window.get()), "Could not save " + file + ": Input/output error");
        QVERIFY(!window->close());
        QCOMPARE(window->findChildren<QMessageBox *>().size(), 1);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(box.isNull() || !box->isVisible(), 5000); // answered by the sync
    QCOMPARE(readFile(file).toHex(' '), edited.toHex(' '));
}

void TestMainWindow::fastSaveShowsNoSavingMessage()
{
    // A save that syncs at once never says "Saving …", not even later: by
    // the time it is reported, the half-second clock that would say so is
    // stopped.
    const QString file = path("fast.bin");
    writeFile(file, fixture450());
    auto window = openWindow(file);
    auto *session = window->findChild<Blocks::EditSession *>();
    const auto *slowSync = session->findChild<QTimer *>(QStringLiteral("slowSync"));
    QVERIFY(slowSync);
    // Fast by construction, whatever else the machine is doing.
    session->setSyncFunction([](int fd) { return ::close(fd) == 0 ? 0 : errno; });
    clickBox(gridOf(window.get()), 3, 13);
    QVERIFY(!session->isSyncing());
    QVERIFY(!slowSync->isActive());
    QCOMPARE(statusText(window.get()), QString());
}

void TestMainWindow::terminatedWhileWaitingForTheLock_data()
{
    // Whether another program lets its lock go during the window's last try.
    QTest::addColumn<bool>("letGo");
    QTest::newRow("the lock let go: saved") << true;
    QTest::newRow("the lock kept: said not to be saved") << false;
}

void TestMainWindow::terminatedWhileWaitingForTheLock()
{
    // SIGTERM (a logout under Qt 6, kill, systemctl --user stop) while a
    // tick waits for another program's lock: the window makes one last try,
    // bounded, then closes, saying on the error stream what was not saved.
    QFETCH(bool, letGo);
    const QString file = path("terminated.bin");
    const QByteArray original = fixture450();
    writeFile(file, original);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    auto *session = window->findChild<Blocks::EditSession *>();
    TerminationWatcher watcher;
    QVERIFY(watcher.isWatching());
    QObject::connect(&watcher, &TerminationWatcher::terminated, window.get(),
        [&window, letGo] { window->endSession(letGo ? 5000 : 300); });

    LockHolder holder(file);
    QVERIFY(holder.isLocked());
    const bool set = !bitAt(original, 1, 1);
    clickBox(table, 1, 11, false);
    QTRY_VERIFY_WITH_TIMEOUT(session->isWaiting(), 5000);
    if (!letGo)
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("the latest changes to .*terminated.bin were not saved"));
    QCOMPARE(::raise(SIGTERM), 0);
    if (letGo)
        holder.release(); // before the event loop hears of the signal
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 10000);
    QCOMPARE(readFile(file).toHex(' '),
        (letGo ? expectedAfterEdit(original, 1, 1, set) : original).toHex(' '));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
