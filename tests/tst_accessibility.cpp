// The grid as a screen reader gets it, through the toolkit's accessibility
// API: what each cell and header says it is, what acting on a box does to
// the file and announces, and the window's messages announced. Events are
// recorded with QtTest's own recorder.

#include "announcer.h"
#include "editsession.h"
#include "gridaccessible.h"
#include "mainwindow.h"
#include "testsupport.h"

#include <QAccessible>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest/qtestaccessible.h>
#include <QtTest>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <private/qguiapplication_p.h>
#include <utility>

using namespace TestSupport;

// The cell an event is about, or null. Cells have no object of their own;
// an event about an object may be about one long gone (the file dialog).
static QAccessibleInterface *cellOf(QAccessibleEvent *event)
{
    QAccessibleInterface *about = event->object() ? nullptr : event->accessibleInterface();
    return about && about->tableCellInterface() ? about : nullptr;
}

// The recorded events of type about the cell named name (a state change
// counts only if it is of the checked state).
static int countOf(QAccessible::Event type, const QString &name)
{
    int count = 0;
    for (QAccessibleEvent *event : QTestAccessibility::events()) {
        QAccessibleInterface *about = cellOf(event);
        if (event->type() != type || !about || about->text(QAccessible::Name) != name)
            continue;
        if (type == QAccessible::StateChanged
            && !static_cast<QAccessibleStateChangeEvent *>(event)->changedStates().checked)
            continue;
        ++count;
    }
    return count;
}

// Events about the grid's cells, of any kind but focus and selection.
static QStringList cellEvents()
{
    QStringList seen;
    for (QAccessibleEvent *event : QTestAccessibility::events()) {
        QAccessibleInterface *about = cellOf(event);
        if (!about)
            continue;
        if (event->type() == QAccessible::Focus || event->type() == QAccessible::Selection
            || event->type() == QAccessible::SelectionAdd
            || event->type() == QAccessible::SelectionRemove)
            continue;
        seen << QString("%1 %2").arg(event->type()).arg(about->text(QAccessible::Name));
    }
    return seen;
}

// QTestAccessibility::clearEvents() forgets the recorded events without
// deleting them.
// The messages announced since the events were last cleared.
static QStringList announcements()
{
    QStringList heard;
    for (QAccessibleEvent *event : QTestAccessibility::events()) {
        QAccessibleInterface *about = event->accessibleInterface();
        if (event->type() == QAccessible::ObjectShow && about
            && about->role() == QAccessible::Notification)
            heard << about->text(QAccessible::Name);
    }
    return heard;
}

static void clearEvents()
{
    qDeleteAll(QTestAccessibility::events());
    QTestAccessibility::clearEvents();
}

static QPlatformAccessibility *platformAccessibility()
{
    return QGuiApplicationPrivate::platformIntegration()->accessibility();
}

class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void cells_data();
    void cells();
    void everyChildIsWhereTheTableSays();
    void toggle_data();
    void toggle();
    void screenReaderStartedLater();
    void openingAnnouncesNothing();
    void mendedCheckByteSaysSo();
    void messagesAreAnnounced();
    void eachMessageKeepsItsWords();
    void busyWriterHeardOnce();
    void interfacesDieWithTheGrid();
    void destroyedGridForgotten();
    void otherTablesKeepTheToolkitsInterface();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    static QByteArray fixture();
    QTemporaryDir dir;
};

// Block 1: only bit 1 of byte 1 set; block 3: byte 2 is A7; block 6: its
// parity check byte is wrong (it should be 00); the rest zero.
QByteArray TestAccessibility::fixture()
{
    QByteArray bytes;
    for (int row = 0; row < 40; ++row) {
        QByteArray block = validBlock(QByteArray(8, '\0'));
        if (row == 0)
            block = validBlock(QByteArray::fromHex("8000000000000000"));
        if (row == 2)
            block = validBlock(QByteArray::fromHex("00A7000000000000"));
        if (row == 5)
            block[9] = char(0x5A);
        bytes += block;
    }
    return bytes;
}

void TestAccessibility::initTestCase()
{
    // As a screen reader turns it on, without the bus it would come over:
    // the events go to the recorder instead.
    QTestAccessibility::initialize();
    QVERIFY2(platformAccessibility(), "this platform has no accessibility (the test runs on X11)");
    platformAccessibility()->setActive(true);
    QVERIFY(QAccessible::isActive());
}

void TestAccessibility::init()
{
    platformAccessibility()->setActive(true);
    clearEvents();
}

void TestAccessibility::cleanupTestCase()
{
    clearEvents();
    QTestAccessibility::cleanup();
}

void TestAccessibility::cells_data()
{
    // Row -1: a column header; column -1: a row header.
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("col");
    QTest::addColumn<QAccessible::Role>("role");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    const QAccessible::Role box = QAccessible::CheckBox;
    const QAccessible::Role cell = QAccessible::Cell;
    QTest::newRow("first bit of the first block")
        << 0 << 10 << box << true << "Block 1, byte 1, bit 1"
        << "Byte 1: 80. Check bytes: 7F 02";
    QTest::newRow("next bit") << 0 << 11 << box << false << "Block 1, byte 1, bit 2"
                              << "Byte 1: 80. Check bytes: 7F 02";
    QTest::newRow("first bit of byte 2") << 2 << 18 << box << true << "Block 3, byte 2, bit 1"
                                         << "Byte 2: A7. Check bytes: 58 01";
    QTest::newRow("last bit of the last block")
        << 39 << 73 << box << false << "Block 40, byte 8, bit 8"
        << "Byte 8: 00. Check bytes: FF 00";
    // A byte says its value once: the headers say which byte it is.
    QTest::newRow("hex cell") << 2 << 1 << cell << false << "A7"
                              << "";
    QTest::newRow("check byte that matches") << 2 << 8 << cell << false << "58"
                                             << "";
    QTest::newRow("wrong check byte") << 5 << 9 << cell << false << "5A"
                                      << "Wrong check byte. Expected 00";
    QTest::newRow("column header of a byte")
        << -1 << 1 << QAccessible::ColumnHeader << false << "Byte 2"
        << "";
    QTest::newRow("column header of a check byte")
        << -1 << 9 << QAccessible::ColumnHeader << false << "Check byte C2"
        << "";
    QTest::newRow("column header of a bit")
        << -1 << 19 << QAccessible::ColumnHeader << false << "Byte 2, bit 2"
        << "";
    QTest::newRow("row header") << 4 << -1 << QAccessible::RowHeader << false << "Block 5"
                                << "";
}

void TestAccessibility::cells()
{
    QFETCH(int, row);
    QFETCH(int, col);
    QFETCH(QAccessible::Role, role);
    QFETCH(bool, checked);
    QFETCH(QString, name);
    QFETCH(QString, description);

    writeFile(path("f.bin"), fixture());
    auto window = openWindow(path("f.bin"));
    QAccessibleInterface *grid = QAccessible::queryAccessibleInterface(gridOf(window.get()));
    QVERIFY(grid && grid->tableInterface());
    QAccessibleInterface *cell = grid->child((row + 1) * 75 + col + 1);
    QVERIFY(cell);
    QCOMPARE(cell->role(), role);
    QCOMPARE(cell->text(QAccessible::Name), name);
    QCOMPARE(cell->text(QAccessible::Description), description);
    QCOMPARE(bool(cell->state().checkable), role == QAccessible::CheckBox);
    QCOMPARE(bool(cell->state().checked), checked);
    QCOMPARE(cell->parent(), grid);
    if (row < 0 || col < 0) {
        QVERIFY(!cell->tableCellInterface());
        return;
    }
    QCOMPARE(grid->tableInterface()->cellAt(row, col), cell);
    QCOMPARE(cell->tableCellInterface()->rowIndex(), row);
    QCOMPARE(cell->tableCellInterface()->columnIndex(), col);
    QCOMPARE(cell->tableCellInterface()->rowHeaderCells().value(0)->text(QAccessible::Name),
        QString("Block %1").arg(row + 1));
    QCOMPARE(cell->tableCellInterface()->rowHeaderCells().value(0)->role(), QAccessible::RowHeader);
    QCOMPARE(cell->tableCellInterface()->columnHeaderCells().value(0)->role(),
        QAccessible::ColumnHeader);
    const QStringList actions = cell->actionInterface()->actionNames();
    QCOMPARE(actions,
        role == QAccessible::CheckBox ? QStringList { QAccessibleActionInterface::toggleAction() }
                                      : QStringList());
}

void TestAccessibility::everyChildIsWhereTheTableSays()
{
    // The corner and the headers first, then each row's header and cells, as
    // the view numbers them in its focus events; and every cell is named.
    writeFile(path("f.bin"), fixture());
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());
    QAccessibleInterface *grid = QAccessible::queryAccessibleInterface(table);
    QCOMPARE(grid->childCount(), 41 * 75);
    QCOMPARE(grid->child(0)->role(), QAccessible::Pane);
    QCOMPARE(grid->child(11)->text(QAccessible::Name), QString("Byte 1, bit 1"));
    QCOMPARE(grid->child(75)->text(QAccessible::Name), QString("Block 1"));
    QCOMPARE(grid->child(76)->text(QAccessible::Name), QString("80"));
    for (int index = 0; index < grid->childCount(); ++index) {
        QAccessibleInterface *child = grid->child(index);
        QCOMPARE(grid->indexOfChild(child), index);
        if (index > 0)
            QVERIFY2(!child->text(QAccessible::Name).isEmpty(), qPrintable(QString::number(index)));
    }

    // The window starts on the first byte, which is what a screen reader
    // names as the grid gets the focus.
    clearEvents();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    table->setFocus();
    QAccessibleInterface *focus = grid->focusChild();
    QVERIFY(focus);
    QCOMPARE(focus->text(QAccessible::Name), QString("80"));
    QAccessibleEvent focusOnFirstByte(table, QAccessible::Focus);
    focusOnFirstByte.setChild(76);
    QTRY_VERIFY(QTestAccessibility::containsEvent(&focusOnFirstByte));
    table->setCurrentCell(3, 12);
    focus = grid->focusChild();
    QCOMPARE(focus->text(QAccessible::Name), QString("Block 4, byte 1, bit 3"));
    QVERIFY(focus->state().focused);
}

void TestAccessibility::toggle_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("the box's action") << "action";
    QTest::newRow("a click") << "click";
    QTest::newRow("Space") << "space";
}

// Toggles bit 2 of byte 2 of block 3 (clear) the way named.
static void toggleBox(QTableWidget *table, const QString &how)
{
    QAccessibleInterface *grid = QAccessible::queryAccessibleInterface(table);
    if (how == "action") {
        QAccessibleInterface *box = grid->tableInterface()->cellAt(2, 19);
        box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    } else if (how == "click") {
        clickBox(table, 2, 19);
    } else {
        table->setFocus();
        table->setCurrentCell(2, 19);
        QTest::keyClick(table->viewport(), Qt::Key_Space);
    }
    QVERIFY(waitForSync(table->window()));
}

void TestAccessibility::toggle()
{
    // However the box is toggled, the file is edited as a click edits it,
    // and the change of the box is announced once, with the byte and check
    // bytes it leaves; the cells it changed say so too.
    QFETCH(QString, how);
    writeFile(path("f.bin"), fixture());
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());
    QAccessibleInterface *box =
        QAccessible::queryAccessibleInterface(table)->tableInterface()->cellAt(2, 19);
    QVERIFY(!box->state().checked);

    clearEvents();
    TraceCapture trace;
    toggleBox(table, how);

    QCOMPARE(readFile(path("f.bin")), expectedAfterEdit(fixture(), 2, 9, true));
    QVERIFY(box->state().checked);
    QVERIFY(!trace.debugLines.isEmpty());
    QCOMPARE(trace.debugLines.first(), QString("void MainWindow::cellChanged(int, int) 2 19"));
    QVERIFY(statusText(window.get()).isEmpty());

    // A7 with bit 2 set is E7; the check bytes follow: 18 and 00.
    const QString name = "Block 3, byte 2, bit 2";
    QCOMPARE(box->text(QAccessible::Description), QString("Byte 2: E7. Check bytes: 18 00"));
    // The edit runs as the box reports its change: the bytes it changes are
    // announced first, then the box, whose description gives them.
    QCOMPARE(cellEvents(),
        QStringList({ QString("%1 E7").arg(QAccessible::NameChanged),
            QString("%1 18").arg(QAccessible::NameChanged),
            QString("%1 00").arg(QAccessible::NameChanged),
            QString("%1 %2").arg(QAccessible::StateChanged).arg(name),
            QString("%1 %2").arg(QAccessible::DescriptionChanged).arg(name) }));

    // The same way again clears it, and the file is as it was. Saves that
    // went well announce nothing.
    toggleBox(table, how);
    QCOMPARE(readFile(path("f.bin")), fixture());
    QVERIFY(!box->state().checked);
    QCoreApplication::processEvents();
    QCOMPARE(announcements(), QStringList());
}

void TestAccessibility::screenReaderStartedLater()
{
    // The window is made with nobody listening; a screen reader starts; the
    // very first toggle of a box is announced.
    platformAccessibility()->setActive(false);
    writeFile(path("f.bin"), fixture());
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());
    platformAccessibility()->setActive(true);
    clearEvents();
    toggleBox(table, "space");
    QCOMPARE(countOf(QAccessible::StateChanged, "Block 3, byte 2, bit 2"), 1);
}

void TestAccessibility::openingAnnouncesNothing()
{
    // Filling the grid places 2,960 cells: none of them is a change.
    writeFile(path("f.bin"), fixture());
    auto window = openWindow(path("f.bin"));
    const QStringList events = cellEvents();
    QVERIFY2(events.isEmpty(), qPrintable(events.join(", ")));
}

void TestAccessibility::mendedCheckByteSaysSo()
{
    // Block 6's parity check byte is wrong; an edit of the block recomputes
    // it, and its "wrong check byte" description goes, which is announced.
    writeFile(path("f.bin"), fixture());
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());
    QAccessibleInterface *checkByte =
        QAccessible::queryAccessibleInterface(table)->tableInterface()->cellAt(5, 9);
    QCOMPARE(checkByte->text(QAccessible::Description), QString("Wrong check byte. Expected 00"));
    clearEvents();
    clickBox(table, 5, 10);
    QCOMPARE(checkByte->text(QAccessible::Name), QString("02"));
    QCOMPARE(checkByte->text(QAccessible::Description), QString());
    QCOMPARE(countOf(QAccessible::DescriptionChanged, "02"), 1);
}

void TestAccessibility::messagesAreAnnounced()
{
    // A save that fails: its message appears as a notification, which screen
    // readers speak wherever the focus is, and is the status bar's name.
    const QString file = path("gone.bin");
    writeFile(file, fixture());
    auto window = openWindow(file);
    QVERIFY(QFile::remove(file) && QDir().mkdir(file)); // a folder where the file was
    clearEvents();
    clickBox(gridOf(window.get()), 0, 10);
    const QString message = "Could not save gone.bin: not a regular file";
    QCOMPARE(statusText(window.get()), "Could not save " + file + ": not a regular file");
    QCoreApplication::processEvents(); // announced once the edit is over
    int announced = 0, checkedBefore = 0;
    for (QAccessibleEvent *event : QTestAccessibility::events()) {
        QAccessibleInterface *about = event->accessibleInterface();
        if (event->type() == QAccessible::ObjectShow && about
            && about->role() == QAccessible::Notification)
            announced += about->text(QAccessible::Name) == message ? 1 : 0;
        if (event->type() == QAccessible::StateChanged && !announced)
            ++checkedBefore;
    }
    QCOMPARE(announced, 1);
    QCOMPARE(checkedBefore, 1); // the box's new state is heard first
    QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(window->statusBar());
    QCOMPARE(bar->role(), QAccessible::StatusBar);
    QCOMPARE(bar->text(QAccessible::Name), message);

    // The next save fails the same way: news again, heard again.
    clearEvents();
    clickBox(gridOf(window.get()), 0, 11);
    QCoreApplication::processEvents();
    QCOMPARE(announcements(), QStringList { message });
    QVERIFY(QDir().rmdir(file));
}

void TestAccessibility::eachMessageKeepsItsWords()
{
    // A screen reader reads a notification a little after it appears, and
    // a second message may have come by then: each still says its own.
    QWidget owner;
    Announcer announcer(&owner);
    clearEvents();
    announcer.announce("first");
    announcer.announce("second");
    QCoreApplication::processEvents();
    QCOMPARE(announcements(), QStringList({ "first", "second" }));
}

void TestAccessibility::busyWriterHeardOnce()
{
    // Another program keeps the file open and writes block 21 every 30 ms:
    // the window shows each change it settles on, about once a second. A
    // screen reader hears of it once, and again only after the user has
    // done something, and a reload tells only of the cells that changed.
    const QString file = path("busy.bin");
    QByteArray bytes = fixture();
    writeFile(file, bytes);
    auto window = openWindow(file);
    auto *session = window->findChild<Blocks::EditSession *>();
    QVERIFY(session);
    QSignalSpy reloads(session, &Blocks::EditSession::reloaded);
    QFile writer(file);
    QVERIFY(writer.open(QIODevice::ReadWrite));
    int round = 0;
    QTimer busy;
    connect(&busy, &QTimer::timeout, &writer, [&] {
        writer.seek(200);
        writer.write(validBlock(QByteArray::number(++round)));
        writer.flush();
    });
    clearEvents();
    busy.start(30);
    QTRY_VERIFY_WITH_TIMEOUT(reloads.size() >= 3, 10000);
    busy.stop();
    QTRY_VERIFY_WITH_TIMEOUT(session->file().bytes() == readFile(file).left(400), 5000);
    const QString reloaded = "busy.bin was changed by another program: reloaded";
    QCOMPARE(announcements(), QStringList { reloaded });
    const QStringList cells = cellEvents();
    QVERIFY2(cells.size() <= 3 * reloads.size() * (10 + 64), qPrintable(cells.join(", ")));

    // The user's own action, and then another change: heard again, after it.
    clickBox(gridOf(window.get()), 0, 12);
    QTRY_COMPARE_WITH_TIMEOUT(statusText(window.get()), QString(), 5000);
    writer.seek(300);
    writer.write(validBlock("last"));
    writer.close();
    QTRY_COMPARE_WITH_TIMEOUT(announcements().count(reloaded), 2, 5000);
    QCOMPARE(announcements().last(), reloaded);
}

void TestAccessibility::interfacesDieWithTheGrid()
{
    writeFile(path("f.bin"), fixture());
    auto window = openWindow(path("f.bin"));
    QAccessibleInterface *grid = QAccessible::queryAccessibleInterface(gridOf(window.get()));
    QList<QAccessible::Id> ids { QAccessible::uniqueId(grid) };
    for (int index : { 0, 1, 75, 76, 76 + 10, 41 * 75 - 1 })
        ids << QAccessible::uniqueId(grid->child(index));
    for (QAccessible::Id id : std::as_const(ids))
        QVERIFY(QAccessible::accessibleInterface(id));
    window.reset();
    for (QAccessible::Id id : std::as_const(ids))
        QVERIFY2(!QAccessible::accessibleInterface(id), qPrintable(QString::number(id)));
}

void TestAccessibility::destroyedGridForgotten()
{
    // A table made where a block grid was destroyed, at the very same
    // address, is the toolkit's table: the grid was forgotten with it.
    alignas(QTableWidget) unsigned char place[sizeof(QTableWidget)];
    auto *grid = new (place) QTableWidget(1, 11);
    BlockGrid::installAccessibility(grid);
    grid->setItem(0, 10, new QTableWidgetItem("t"));
    QCOMPARE(QAccessible::queryAccessibleInterface(grid)->tableInterface()->cellAt(0, 10)->text(
                 QAccessible::Name),
        QString("Block 1, byte 1, bit 1"));
    grid->~QTableWidget();
    auto *other = new (place) QTableWidget(1, 11);
    QCOMPARE(static_cast<void *>(other), static_cast<void *>(place));
    other->setItem(0, 10, new QTableWidgetItem("t"));
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(other);
    QVERIFY(table && table->tableInterface());
    QCOMPARE(table->tableInterface()->cellAt(0, 10)->text(QAccessible::Name), QString("t"));
    other->~QTableWidget();
}

void TestAccessibility::otherTablesKeepTheToolkitsInterface()
{
    // Only the block grid is described as block grid: any other table is
    // the toolkit's, its cells named by their text.
    QTableWidget other(1, 11);
    other.setItem(0, 10, new QTableWidgetItem("t"));
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(&other);
    QVERIFY(table && table->tableInterface());
    QCOMPARE(table->tableInterface()->cellAt(0, 10)->text(QAccessible::Name), QString("t"));
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
