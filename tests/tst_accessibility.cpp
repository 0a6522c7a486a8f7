// The grid as a screen reader gets it, through the toolkit's accessibility
// API: what each cell says it is, and what acting on a box does to the file
// and announces.

#include "mainwindow.h"
#include "testsupport.h"

#include <QAccessible>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <private/qguiapplication_p.h>

using namespace TestSupport;

// The announcements the window makes, as an assistive technology gets them.
struct Announcement
{
    QAccessible::Event type;
    QString name; // of the cell it is about
    bool checked; // a state change of the checked state
};
static QVector<Announcement> announcements;

static void collect(QAccessibleEvent *event)
{
    QAccessibleInterface *about = event->accessibleInterface();
    if (!about)
        return;
    bool checked = false;
    if (event->type() == QAccessible::StateChanged)
        checked = static_cast<QAccessibleStateChangeEvent *>(event)->changedStates().checked;
    announcements.append({ event->type(), about->text(QAccessible::Name), checked });
}

static int countOf(QAccessible::Event type, const QString &name)
{
    int count = 0;
    for (const Announcement &a : qAsConst(announcements))
        count +=
            a.type == type && a.name == name && (type != QAccessible::StateChanged || a.checked);
    return count;
}

class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cells_data();
    void cells();
    void everyChildIsWhereTheTableSays();
    void toggle_data();
    void toggle();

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
    // the events come here instead of going to the bus.
    QAccessible::installUpdateHandler(collect);
    QPlatformAccessibility *platform =
        QGuiApplicationPrivate::platformIntegration()->accessibility();
    QVERIFY2(platform, "this platform has no accessibility (the test runs on X11)");
    platform->setActive(true);
    QVERIFY(QAccessible::isActive());
}

void TestAccessibility::cleanupTestCase() { QAccessible::installUpdateHandler(nullptr); }

void TestAccessibility::cells_data()
{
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
        << "";
    QTest::newRow("next bit") << 0 << 11 << box << false << "Block 1, byte 1, bit 2"
                              << "";
    QTest::newRow("first bit of byte 2") << 2 << 18 << box << true << "Block 3, byte 2, bit 1"
                                         << "";
    QTest::newRow("last bit of byte 2") << 2 << 25 << box << true << "Block 3, byte 2, bit 8"
                                        << "";
    QTest::newRow("last bit of the last block")
        << 39 << 73 << box << false << "Block 40, byte 8, bit 8"
        << "";
    QTest::newRow("hex cell") << 2 << 1 << cell << false << "Block 3, byte 2: A7"
                              << "";
    QTest::newRow("check byte that matches")
        << 2 << 8 << cell << false << "Block 3, check byte C: 58"
        << "";
    QTest::newRow("wrong check byte") << 5 << 9 << cell << false << "Block 6, check byte C2: 5A"
                                      << "Wrong check byte. Expected 00";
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
    QAccessibleInterface *cell = grid->tableInterface()->cellAt(row, col);
    QVERIFY(cell);
    QCOMPARE(cell->role(), role);
    QCOMPARE(cell->text(QAccessible::Name), name);
    QCOMPARE(cell->text(QAccessible::Description), description);
    QCOMPARE(bool(cell->state().checkable), role == QAccessible::CheckBox);
    QCOMPARE(bool(cell->state().checked), checked);
    QCOMPARE(cell->parent(), grid);
    QCOMPARE(cell->tableCellInterface()->rowIndex(), row);
    QCOMPARE(cell->tableCellInterface()->columnIndex(), col);
    const QStringList actions = cell->actionInterface()->actionNames();
    QCOMPARE(actions,
        role == QAccessible::CheckBox ? QStringList { QAccessibleActionInterface::toggleAction() }
                                      : QStringList());
}

void TestAccessibility::everyChildIsWhereTheTableSays()
{
    // Headers first, then each row's header and cells, as the view numbers
    // them in its focus events; and every cell is named.
    writeFile(path("f.bin"), fixture());
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());
    QAccessibleInterface *grid = QAccessible::queryAccessibleInterface(table);
    QCOMPARE(grid->childCount(), 41 * 75);
    QCOMPARE(grid->child(1)->role(), QAccessible::ColumnHeader);
    QCOMPARE(grid->child(11)->text(QAccessible::Name), QString("Byte 1, bit 1"));
    QCOMPARE(grid->child(75)->text(QAccessible::Name), QString("Block 1"));
    QCOMPARE(grid->child(76)->text(QAccessible::Name), QString("Block 1, byte 1: 80"));
    for (int index = 0; index < grid->childCount(); ++index) {
        QAccessibleInterface *child = grid->child(index);
        QCOMPARE(grid->indexOfChild(child), index);
        if (index > 0)
            QVERIFY2(!child->text(QAccessible::Name).isEmpty(), qPrintable(QString::number(index)));
    }

    // The cell with the keyboard focus.
    QApplication::setActiveWindow(window.get());
    table->setFocus();
    table->setCurrentCell(3, 12);
    QAccessibleInterface *focus = grid->focusChild();
    QVERIFY(focus);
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

void TestAccessibility::toggle()
{
    // However the box is toggled, the file is edited as a click edits it,
    // and the change of the box is announced once; the bytes it changed too.
    QFETCH(QString, how);
    writeFile(path("f.bin"), fixture());
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());
    QAccessibleInterface *grid = QAccessible::queryAccessibleInterface(table);
    QAccessibleInterface *box = grid->tableInterface()->cellAt(2, 19); // byte 2, bit 2: clear
    QVERIFY(!box->state().checked);

    announcements.clear();
    TraceCapture trace;
    if (how == "action") {
        box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    } else if (how == "click") {
        clickBox(table, 2, 19);
    } else {
        table->setFocus();
        table->setCurrentCell(2, 19);
        QTest::keyClick(table->viewport(), Qt::Key_Space);
    }

    QCOMPARE(readFile(path("f.bin")), expectedAfterEdit(fixture(), 2, 9, true));
    QVERIFY(box->state().checked);
    QVERIFY(!trace.debugLines.isEmpty());
    QCOMPARE(trace.debugLines.first(), QString("void MainWindow::cellChanged(int, int) 2 19"));
    QVERIFY(statusText(window.get()).isEmpty());

    QCOMPARE(countOf(QAccessible::StateChanged, "Block 3, byte 2, bit 2"), 1);
    int boxChanges = 0;
    for (const Announcement &a : qAsConst(announcements))
        boxChanges += a.type == QAccessible::StateChanged && a.checked;
    QCOMPARE(boxChanges, 1);
    // A7 with bit 2 set is E7; the check bytes follow.
    QCOMPARE(countOf(QAccessible::NameChanged, "Block 3, byte 2: E7"), 1);
    QCOMPARE(countOf(QAccessible::NameChanged, "Block 3, check byte C: 18"), 1);
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
