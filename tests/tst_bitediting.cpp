// Editing through the real window: clicks on check boxes and typed cell text,
// with the file read back from disk after every edit.

#include "checkbytes.h"
#include "mainwindow.h"
#include "testsupport.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestSupport;

// Drives the main window as a user would, by clicking boxes, pressing space or typing into cells,
// and compares both the grid and the file on disk with bytes worked out beforehand. A typical test
// writes f.bin, opens a window on it, makes an edit and reads the file back. Grid rows stand for
// ten-byte blocks; columns 0 to 9 show the bytes as hex, and columns 10 to 73 hold the 64 data
// bits, so bit = column - 10. Some tests also capture the debug output, which shows how many edits
// and saves a single action caused. The capture starts after the window is open, so that loading
// adds nothing to it.
static const QString slotSignature = "void MainWindow::cellChanged(int, int)";
static const QString setBitSignature = "void MainWindow::setBlockBit(int, int, bool)";
// The signatures are matched as text, so a changed parameter type in the traced functions breaks
// the comparisons. The arguments follow after a space, as in "... 0 10" for row 0, column 10.
static const QString checkSignature = "void MainWindow::calcCRC(QByteArray, int)";

// Eight zero data bytes with their correct check bytes. The first check byte is the inverted XOR
// of the data, hence FF here. Blocks built from it show no mark in the grid until a test spoils
// them.
static QByteArray zeroBlock() { return QByteArray::fromHex("0000000000000000ff00"); }

static QByteArray repeated(const QByteArray &block, int times)
{
    QByteArray bytes;
    for (int i = 0; i < times; ++i)
        bytes += block;
    return bytes;
}

// Matches by prefix because the traced lines carry arguments after the signature.
static int count(const QStringList &lines, const QString &prefix)
{
    int n = 0;
    for (const QString &line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

// Types text into a cell through the grid's own editor and commits it.
static void typeIntoCell(QTableWidget *table, int row, int col, const QString &text)
{
    QTableWidgetItem *item = table->item(row, col);
    table->scrollToItem(item);
    table->editItem(item);
    // The editor is found through the keyboard focus, which it takes when it opens. The cast gives
    // null if the focus went elsewhere, and the check below stops before the pointer is used.
    auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    QVERIFY(editor);
    // With the old text selected, typing replaces it: "FF" typed over "80" gives "FF", not a
    // mixture of both.
    editor->selectAll();
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents(); // the delegate commits through a queued call
    // Callers read the file and the trace straight after this helper, so it has to wait until the
    // window has caught up with the edit.
    QVERIFY(waitForSync(table->window()));
}

class TestBitEditing : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test and each data row, so a temporary directory that could
    // not be created fails there instead of as a puzzling file error later.
    void init() { QVERIFY(dir.isValid()); }

    void tickAndClear_data();
    void tickAndClear();
    void keyboardToggle();
    void editsKeepEverythingElse();
    void wrongCheckBytesStayUntilEdited();
    void wrongCheckBytesAreMarked();
    void traceOfOneEdit_data();
    void traceOfOneEdit();
    void ownUpdatesAreNotEdits();
    void hexCellTextIsNotData_data();
    void hexCellTextIsNotData();
    void bitCellTextEdit();
    void shortFiles_data();
    void shortFiles();
    void noFileOpen();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    // One directory serves the whole run and is removed with the object. Tests share the name
    // f.bin, so each one that uses it must write its own content first.
    QTemporaryDir dir;
};

void TestBitEditing::tickAndClear_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("col");
    QTest::addColumn<QByteArray>("ticked");

    // Bit 0 is the top bit of byte 0, so the data becomes 80 and the first check byte FF ^ 80 =
    // 7F. Bit 63 is the low bit of byte 7, and bit 15 the low bit of byte 1.
    QTest::newRow("bit 0 of block 0") << 0 << 10 << QByteArray::fromHex("80000000000000007f02");
    QTest::newRow("bit 63 of block 39") << 39 << 73 << QByteArray::fromHex("0000000000000001fe40");
    QTest::newRow("bit 15 of block 7") << 7 << 25 << QByteArray::fromHex("0001000000000000fe01");
}

void TestBitEditing::tickAndClear()
{
    QFETCH(int, row);
    QFETCH(int, col);
    QFETCH(QByteArray, ticked);

    const QByteArray original = repeated(zeroBlock(), 40);
    writeFile(path("f.bin"), original);
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());

    clickBox(table, row, col);
    QCOMPARE(table->item(row, col)->checkState(), Qt::Checked);
    QByteArray expected = original;
    const int start = row * 10;
    // Ten bytes replace ten, so offsets after the block stay put. Row 39 starts at 390 and ends
    // exactly at the file's 400 bytes.
    expected.replace(start, 10, ticked);
    QCOMPARE(readFile(path("f.bin")).toHex(' '), expected.toHex(' '));
    verifyGrid(table, expected);

    // The second click must bring back the check bytes as well as the data, for example 7F 02 to
    // FF 00 in the first row.
    clickBox(table, row, col);
    QCOMPARE(table->item(row, col)->checkState(), Qt::Unchecked);
    QCOMPARE(readFile(path("f.bin")).toHex(' '), original.toHex(' '));
    verifyGrid(table, original);
}

void TestBitEditing::keyboardToggle()
{
    writeFile(path("f.bin"), repeated(zeroBlock(), 40));
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());
    table->setFocus();
    // Space acts on the current cell, so it must be set before the key is sent. Column 12 is bit
    // 2, mask 20 in byte 0 of block 3, which starts at offset 30; the check byte becomes FF ^ 20 =
    // DF.
    table->setCurrentCell(3, 12);
    QTest::keyClick(table->viewport(), Qt::Key_Space);
    QVERIFY(waitForSync(window.get()));
    QCOMPARE(readFile(path("f.bin")).mid(30, 10), QByteArray::fromHex("2000000000000000df02"));
}

void TestBitEditing::editsKeepEverythingElse()
{
    // Varied blocks and a 50-byte tail: after each edit the file is exactly
    // the model, tail and untouched blocks included, and never shorter.
    QByteArray original;
    // The product wraps around in 64 bits, which is well defined for unsigned values and gives the
    // same scattered data on each run. Row 0 yields the single character "0", so the size check
    // below also confirms that validBlock filled it up to ten bytes.
    for (int row = 0; row < 40; ++row)
        original +=
            validBlock(QByteArray::number(quint64(row) * 0x9E3779B97F4A7C15ull, 16).left(8));
    original += QByteArray("a tail that belongs to somebody else, 50 bytes lon");
    QCOMPARE(original.size(), 450);
    writeFile(path("f.bin"), original);
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());

    QByteArray expected = original;
    // The first two clicks hit the same byte, bits 0 and 7, so the second must build on the first.
    // Cell 12,40 comes twice with another block edited in between, which has to restore its bit.
    const QList<QPair<int, int>> clicks { { 0, 10 }, { 0, 17 }, { 12, 40 }, { 39, 73 }, { 12, 40 },
        { 20, 55 } };
    for (const auto &click : clicks) {
        const int bit = click.second - 10;
        // Read before the click, since the click itself turns the box over.
        const bool wasSet = table->item(click.first, click.second)->checkState() == Qt::Checked;
        clickBox(table, click.first, click.second);
        // The model carries on from the previous step, so an edit that lost an earlier one would
        // show up in the next comparison.
        expected = expectedAfterEdit(expected, click.first, bit, !wasSet);
        QCOMPARE(readFile(path("f.bin")).toHex(' '), expected.toHex(' '));
    }
    verifyGrid(table, expected);
    QCOMPARE(expected.mid(400), original.mid(400));
}

void TestBitEditing::wrongCheckBytesStayUntilEdited()
{
    QByteArray original = repeated(zeroBlock(), 40);
    original.replace(50, 10, QByteArray::fromHex("0102030405060708abcd")); // should end F7 C7
    writeFile(path("f.bin"), original);
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());

    // Saving an edit in block 4 must not repair block 5, whose check bytes stay wrong both on disk
    // and in the grid.
    clickBox(table, 4, 10); // another block
    QCOMPARE(readFile(path("f.bin")).mid(50, 10).toHex(), QByteArray("0102030405060708abcd"));
    QCOMPARE(table->item(5, 8)->text(), QString("AB"));
    QCOMPARE(table->item(5, 9)->text(), QString("CD"));

    // Editing the block itself recomputes both check bytes from its data. The low bit of the XOR
    // changes, so the first one goes from the expected F7 to F6, not from the stored AB.
    clickBox(table, 5, 73); // bit 63: 08 -> 09
    QCOMPARE(readFile(path("f.bin")).mid(50, 10).toHex(), QByteArray("0102030405060709f687"));
    QCOMPARE(table->item(5, 8)->text(), QString("F6"));
    QCOMPARE(table->item(5, 9)->text(), QString("87"));
}

void TestBitEditing::wrongCheckBytesAreMarked()
{
    // Block 3 has a wrong C (F7 expected), block 17 a wrong C2 (C7 expected).
    QByteArray original = repeated(zeroBlock(), 40);
    // Just one check byte is wrong in each of the two blocks, so a mark on its neighbour would
    // count as an error.
    original.replace(30, 10, QByteArray::fromHex("0102030405060708aac7"));
    original.replace(170, 10, QByteArray::fromHex("0102030405060708f700"));
    writeFile(path("f.bin"), original);
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());

    const auto marks = [table] {
        QStringList found;
        for (int row = 0; row < 40; ++row) {
            for (int col = 0; col < 74; ++col) {
                const QTableWidgetItem *item = table->item(row, col);
                const QVariant colour = item->data(Qt::ForegroundRole);
                // Either a colour or a tooltip is enough to list the cell, so a mark that was only
                // half removed is still found. An untouched cell has an invalid colour value and
                // an empty tooltip.
                if (colour.isValid() || !item->toolTip().isEmpty())
                    found << QString("%1,%2 %3 %4")
                                 .arg(row)
                                 .arg(col)
                                 .arg(colour.value<QColor>().name(), item->toolTip());
            }
        }
        return found;
    };
    QCOMPARE(marks(), QStringList({ "3,8 #cc0000 Expected F7", "17,9 #cc0000 Expected C7" }));
    QCOMPARE(table->item(3, 8)->text(), QString("AA")); // the stored value is still shown

    // An edit in block 3 corrects its check bytes and clears its mark, while the mark in block 17
    // has to remain until that block is edited too.
    clickBox(table, 3, 73);
    QCOMPARE(marks(), QStringList({ "17,9 #cc0000 Expected C7" }));
    clickBox(table, 17, 10);
    QVERIFY(marks().isEmpty());
}

void TestBitEditing::traceOfOneEdit_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("col");
    QTest::addColumn<QStringList>("expected");

    // The third line gives row, byte, position within the byte and the old character. Bit arrays
    // print the lowest bit first, so 80 reads 0000 0001, and the number closing that line matches
    // the count of set bits. A lone 80 is not valid UTF-8 and therefore appears as U+FFFD. The
    // last line shows the new data with the old check bytes FF 00, because it is traced before
    // they are recomputed.
    QTest::newRow("zero byte becomes 80")
        << zeroBlock() << 0 << 10
        << QStringList { slotSignature + " 0 10", setBitSignature + " 0 0 true",
               QString("0 0 7 ") + QChar(0), "QBitArray(0000 0000)",
               "QBitArray(0000 0001) false false 1", "c01 10 0",
               QString("\"") + QChar(0xFFFD) + "\"", "c02 10",
               checkSignature + " \"8000000000000000ff00\" 0" };
    // Column 25 is bit 15, position 0 of byte 1, which turns 40 into 41. The block starts with the
    // check bytes that suit 41, so they look right in the last line although they have not been
    // recomputed yet.
    QTest::newRow("@ becomes A") << QByteArray::fromHex("0040000000000000be01") << 6 << 25
                                 << QStringList { slotSignature + " 6 25",
                                        setBitSignature + " 6 15 true", "6 1 0 @",
                                        "QBitArray(0000 0010)",
                                        "QBitArray(1000 0010) false false 2", "c01 10 1", "\"A\"",
                                        "c02 10", checkSignature + " \"0041000000000000be01\" 6" };
    QTest::newRow("byte cleared to zero: no text line")
        << QByteArray::fromHex("0000000000000001fe40") << 2 << 73
        << QStringList { slotSignature + " 2 73", setBitSignature + " 2 63 false",
               QString("2 7 0 ") + QChar(1), "QBitArray(1000 0000)",
               "QBitArray(0000 0000) false false 0", "c01 10 7", "c02 10",
               checkSignature + " \"0000000000000000fe40\" 2" };
}

void TestBitEditing::traceOfOneEdit()
{
    QFETCH(QByteArray, block);
    QFETCH(int, row);
    QFETCH(int, col);
    QFETCH(QStringList, expected);

    QByteArray original = repeated(zeroBlock(), 40);
    const int start = row * 10;
    original.replace(start, 10, block);
    writeFile(path("f.bin"), original);
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());

    TraceCapture trace;
    clickBox(table, row, col);
    // Comparing the whole list fixes the order of the lines and rejects extra ones, such as those
    // of a second edit set off by the first.
    QCOMPARE(trace.debugLines, expected);
    QVERIFY(trace.warningLines.isEmpty());
}

void TestBitEditing::ownUpdatesAreNotEdits()
{
    writeFile(path("f.bin"), repeated(zeroBlock(), 40));
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());
    TraceCapture trace;
    for (int i = 0; i < 3; ++i) {
        // Cleared for each click so that the counts belong to that click alone.
        trace.clear();
        clickBox(table, 10 + i, 20 + i);
        // The window changes cells itself when it refreshes the hex bytes. If those changes came
        // back as edits, the counts would rise above one.
        QCOMPARE(count(trace.debugLines, slotSignature), 1);
        QCOMPARE(count(trace.debugLines, setBitSignature), 1);
        QCOMPARE(count(trace.debugLines, checkSignature), 1); // and so one save
    }
}

void TestBitEditing::hexCellTextIsNotData_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("col");
    QTest::addColumn<QString>("shown");
    QTest::newRow("data byte") << 1 << 0 << "80";
    QTest::newRow("check byte C") << 1 << 8 << "7F";
    QTest::newRow("check byte C2") << 1 << 9 << "02";
    // Block 4 has just four bytes in this file, so its column 7 has no byte behind it and shows an
    // empty cell.
    QTest::newRow("missing byte stays empty") << 4 << 7 << "";
}

void TestBitEditing::hexCellTextIsNotData()
{
    QFETCH(int, row);
    QFETCH(int, col);
    QFETCH(QString, shown);

    const QByteArray original = zeroBlock() + QByteArray::fromHex("80000000000000007f02")
        + repeated(zeroBlock(), 2) + QByteArray::fromHex("01020304");
    writeFile(path("f.bin"), original);
    QFile file(path("f.bin"));
    QVERIFY(file.open(QIODevice::ReadWrite));
    // The file is dated a day back so that even a rewrite with identical bytes would show as a new
    // modification time.
    const QDateTime past = QDateTime::currentDateTime().addDays(-1);
    QVERIFY(file.setFileTime(past, QFileDevice::FileModificationTime));
    file.close();
    // Read back from the disk because the file system may store the time less precisely than it
    // was set.
    const QDateTime before = QFileInfo(path("f.bin")).lastModified();

    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());
    TraceCapture trace;
    typeIntoCell(table, row, col, "FF");

    // The slot runs once but setBlockBit does not follow, and putting the old text back causes no
    // second line.
    QCOMPARE(
        trace.debugLines, QStringList { QString("%1 %2 %3").arg(slotSignature).arg(row).arg(col) });
    QCOMPARE(table->item(row, col)->text(), shown);
    QCOMPARE(readFile(path("f.bin")), original);
    QCOMPARE(QFileInfo(path("f.bin")).lastModified(), before);
}

void TestBitEditing::bitCellTextEdit()
{
    // A bit cell's text is no data, but committing it reports a change with
    // the box as it stands: the byte stays, the check bytes are recomputed
    // (here they were wrong) and the file is written.
    QByteArray original = repeated(zeroBlock(), 40);
    // Byte 03 has bits 6 and 7 set, and its first check byte should be FF ^ 03 = FC instead of AA.
    original.replace(20, 10, QByteArray::fromHex("0300000000000000aaaa"));
    writeFile(path("f.bin"), original);
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());

    TraceCapture trace;
    typeIntoCell(table, 2, 17, "x"); // bit 7: set
    QCOMPARE(trace.debugLines.value(1), setBitSignature + " 2 7 true");
    QCOMPARE(table->item(2, 17)->text(), QString("x"));
    QCOMPARE(table->item(2, 17)->checkState(), Qt::Checked);
    QByteArray expected = original;
    expected.replace(20, 10, QByteArray::fromHex("0300000000000000fc00"));
    QCOMPARE(readFile(path("f.bin")).toHex(' '), expected.toHex(' '));
    verifyGrid(table, expected);

    trace.clear();
    typeIntoCell(table, 2, 17, "x"); // same text again: no change, no edit
    QVERIFY(trace.debugLines.isEmpty());
}

void TestBitEditing::shortFiles_data()
{
    QTest::addColumn<QByteArray>("original");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("col");
    QTest::addColumn<int>("grownSize");

    // The four full blocks carry wrong check bytes on purpose: their XOR is 88, which calls for
    // 77. Being complete, they must stay as they are when a later block is edited.
    const QByteArray bytes45 = repeated(QByteArray::fromHex("11223344556677880000"), 4)
        + QByteArray::fromHex("a1a2a3a4a5");
    // A file that is too short grows to the end of the edited block, (row + 1) * 10 bytes: 50 for
    // block 4 and 110 for block 10.
    QTest::newRow("empty file, block 4") << QByteArray() << 4 << 10 << 50;
    QTest::newRow("empty file, block 10") << QByteArray() << 10 << 73 << 110;
    // Column 60 is bit 50, in byte 6, while the short block ends after byte 4. The edit therefore
    // sets a bit in a byte the file does not have yet.
    QTest::newRow("45 bytes, block 4 (the short one)") << bytes45 << 4 << 60 << 50;
    QTest::newRow("45 bytes, block 10") << bytes45 << 10 << 11 << 110;
    QTest::newRow("45 bytes, block 2: stays 45 bytes") << bytes45 << 2 << 10 << 45;
}

void TestBitEditing::shortFiles()
{
    QFETCH(QByteArray, original);
    QFETCH(int, row);
    QFETCH(int, col);
    QFETCH(int, grownSize);

    writeFile(path("f.bin"), original);
    auto window = openWindow(path("f.bin"));
    QTableWidget *table = gridOf(window.get());

    clickBox(table, row, col);
    // The click can be taken as setting the bit, since it starts clear in each row: missing bytes
    // count as 00, and the 11 in block 2 has its top bit clear.
    const QByteArray expected = expectedAfterEdit(original, row, col - 10, true);
    const QByteArray written = readFile(path("f.bin"));
    QCOMPARE(written.size(), grownSize);
    QCOMPARE(written.toHex(' '), expected.toHex(' '));
    verifyGrid(table, expected);
    // Blocks in front of the edited one are filled in as valid zero blocks, not as ten plain zero
    // bytes.
    if (original.isEmpty())
        QCOMPARE(written.left(10).toHex(' '), QByteArray("00 00 00 00 00 00 00 00 ff 00"));

    // Clearing the bit does not shrink the file again, so the model starts from the grown bytes
    // and not from the original.
    clickBox(table, row, col); // and back: the completed blocks stay
    QCOMPARE(readFile(path("f.bin")).toHex(' '),
        expectedAfterEdit(expected, row, col - 10, false).toHex(' '));
}

void TestBitEditing::noFileOpen()
{
    auto window = openWindow(QString());
    QTableWidget *table = gridOf(window.get());
    TraceCapture trace;
    clickBox(table, 0, 10);
    QCOMPARE(statusText(window.get()), QString("No file is open: changes are not saved"));
    // The edit still takes effect in the grid, check byte included, even though nothing can be
    // saved.
    QCOMPARE(table->item(0, 0)->text(), QString("80"));
    QCOMPARE(table->item(0, 8)->text(), QString("7F"));
    // The toolkit still warns for the open and for each of the forty writes.
    QCOMPARE(trace.warningLines.size(), 41);
}

// The tests need widgets and a focus, so the main function has to create a full QApplication. The
// moc file is included after it because the Q_OBJECT class is declared in this source file and not
// in a header.
QTEST_MAIN(TestBitEditing)
#include "tst_bitediting.moc"
