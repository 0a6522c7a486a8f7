// The block file without a window: loading, writing back, bit addressing and
// the completion of short blocks.

#include "bits.h"
#include "blockfile.h"
#include "checkbytes.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace Blocks;
using TestSupport::readFile;
using TestSupport::validBlock;
using TestSupport::writeFile;

// Bytes whose every position is distinct from its neighbours, so a block
// taken from the wrong offset cannot pass for the right one.
static QByteArray patternBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + 3) & 0xFF);
    return bytes;
}

static QList<QByteArray> splitBlocks(QByteArray bytes)
{
    QList<QByteArray> blocks;
    for (int row = 0; row < blockCount; ++row)
        blocks.append(takeBlock(bytes));
    return blocks;
}

class TestBlockFile : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(dir.isValid()); }

    void load_data();
    void load();
    void loadCreatesMissingFile();
    void loadEmptyPath();
    void loadRefusesWhatIsNotAFile_data();
    void loadRefusesWhatIsNotAFile();
    void loadReadOnlyFile();

    void saveKeepsTail();
    void saveFailureIsReported_data();
    void saveFailureIsReported();

    void bitAddressing_data();
    void bitAddressing();
    void everyBitHasItsOwnPlace();

    void completeShortBlocks_data();
    void completeShortBlocks();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

void TestBlockFile::load_data()
{
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<int>("fullBlocks");
    QTest::addColumn<int>("shortBlockSize"); // size of the block after the full ones

    QTest::newRow("exactly 400 bytes") << 400 << 40 << 10;
    QTest::newRow("450 bytes: the tail stays out") << 450 << 40 << 10;
    QTest::newRow("45 bytes: a short block, then empty ones") << 45 << 4 << 5;
    QTest::newRow("empty file") << 0 << 0 << 0;
    QTest::newRow("one byte") << 1 << 0 << 1;
    QTest::newRow("399 bytes") << 399 << 39 << 9;
}

void TestBlockFile::load()
{
    QFETCH(int, fileSize);
    QFETCH(int, fullBlocks);
    QFETCH(int, shortBlockSize);

    const QByteArray bytes = patternBytes(fileSize);
    writeFile(path("f.bin"), bytes);

    const ReadResult read = readBlockFile(path("f.bin"));
    QCOMPARE(read.access, ReadResult::Access::ReadWrite);
    QCOMPARE(read.bytes, bytes);

    const QList<QByteArray> blocks = splitBlocks(read.bytes);
    QCOMPARE(blocks.size(), blockCount);
    for (int row = 0; row < blockCount; ++row) {
        const int expectedSize = row < fullBlocks ? 10 : row == fullBlocks ? shortBlockSize : 0;
        QCOMPARE(blocks.at(row), bytes.mid(row * 10, expectedSize));
    }
    QCOMPARE(readFile(path("f.bin")), bytes); // loading writes nothing
}

void TestBlockFile::loadCreatesMissingFile()
{
    const ReadResult read = readBlockFile(path("new.bin"));
    QCOMPARE(read.access, ReadResult::Access::ReadWrite);
    QVERIFY(read.bytes.isEmpty());
    QVERIFY(QFileInfo(path("new.bin")).isFile());
    QCOMPARE(QFileInfo(path("new.bin")).size(), 0);
}

void TestBlockFile::loadEmptyPath()
{
    QTest::ignoreMessage(QtWarningMsg, "QFSFileEngine::open: No file name specified");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("device not open"));
    const ReadResult read = readBlockFile(QString());
    QCOMPARE(read.access, ReadResult::Access::NoFile);
    QVERIFY(read.bytes.isEmpty());
    QVERIFY(read.error.isEmpty());
}

void TestBlockFile::loadRefusesWhatIsNotAFile_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("error");
    QTest::newRow("directory") << QString() << "file to open is a directory";
    QTest::newRow("fifo") << QString("fifo") << "not a regular file";
    QTest::newRow("character device") << QString("/dev/zero") << "not a regular file";
    QTest::newRow("missing directory")
        << QString("no/such/dir/f.bin") << "No such file or directory";
}

void TestBlockFile::loadRefusesWhatIsNotAFile()
{
    QFETCH(QString, target);
    QFETCH(QString, error);
    QString where = target.isEmpty() ? dir.path() : target;
    if (target == "fifo") {
        where = path("fifo");
        QCOMPARE(mkfifo(QFile::encodeName(where).constData(), 0644), 0);
    } else if (!target.startsWith('/') && !target.isEmpty()) {
        where = path(target);
    }

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("device not open"));
    const ReadResult read = readBlockFile(where); // must return, not block on a FIFO
    QCOMPARE(read.access, ReadResult::Access::Unreadable);
    QVERIFY(read.bytes.isEmpty());
    QCOMPARE(read.error, error);
}

void TestBlockFile::loadReadOnlyFile()
{
    // Root may write any file whatever its mode; only a read-only mount
    // refuses it.
    const QString mountPoint = path("ro");
    QVERIFY(QDir().mkpath(mountPoint));
    QString why;
    if (!TestSupport::mountTmpfs(mountPoint, "size=64k", &why))
        QSKIP(qPrintable(why));
    const QString file = mountPoint + "/f.bin";
    writeFile(file, patternBytes(400));
    QVERIFY2(TestSupport::remount(mountPoint, true, &why), qPrintable(why));

    const ReadResult read = readBlockFile(file);
    TestSupport::unmount(mountPoint);
    QCOMPARE(read.access, ReadResult::Access::ReadOnly);
    QCOMPARE(read.bytes, patternBytes(400));
}

void TestBlockFile::saveKeepsTail()
{
    const QByteArray original = patternBytes(450);
    writeFile(path("f.bin"), original);
    QList<QByteArray> blocks = splitBlocks(original);
    for (QByteArray &block : blocks)
        block = validBlock(block.left(8));

    QString error;
    QVERIFY(writeBlockFile(path("f.bin"), blocks, &error));
    QVERIFY(error.isEmpty());
    const QByteArray written = readFile(path("f.bin"));
    QCOMPARE(written.size(), 450);
    QCOMPARE(written.left(400), blocks.join(QByteArray()));
    QCOMPARE(written.mid(400), original.mid(400));
}

void TestBlockFile::saveFailureIsReported_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("error");
    QTest::newRow("directory missing") << "no/such/dir/f.bin"
                                       << "No such file or directory";
    QTest::newRow("full device") << "/dev/full"
                                 << "No space left on device";
}

void TestBlockFile::saveFailureIsReported()
{
    QFETCH(QString, target);
    QFETCH(QString, error);
    const QString where = target.startsWith('/') ? target : path(target);
    const QList<QByteArray> blocks = splitBlocks(patternBytes(400));
    if (!QFileInfo(where).exists()) {
        // The open fails; every block write still reaches the toolkit and warns.
        for (int i = 0; i < blockCount; ++i)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("device not open"));
    }
    QString reason;
    QVERIFY(!writeBlockFile(where, blocks, &reason));
    QCOMPARE(reason, error);
}

void TestBlockFile::bitAddressing_data()
{
    QTest::addColumn<int>("bit");
    QTest::addColumn<int>("byteIndex");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("mask");
    QTest::newRow("0: top bit of byte 0") << 0 << 0 << 7 << 0x80;
    QTest::newRow("7: low bit of byte 0") << 7 << 0 << 0 << 0x01;
    QTest::newRow("8: top bit of byte 1") << 8 << 1 << 7 << 0x80;
    QTest::newRow("13") << 13 << 1 << 2 << 0x04;
    QTest::newRow("63: low bit of byte 7") << 63 << 7 << 0 << 0x01;
}

void TestBlockFile::bitAddressing()
{
    QFETCH(int, bit);
    QFETCH(int, byteIndex);
    QFETCH(int, position);
    QFETCH(int, mask);
    QCOMPARE(byteIndexOfBit(bit), byteIndex);
    QCOMPARE(bitPositionOfBit(bit), position);
    QCOMPARE(int(maskOfBit(bit)), mask);
    QCOMPARE(int(maskOfBit(bit)), 1 << position);
}

void TestBlockFile::everyBitHasItsOwnPlace()
{
    // A block with exactly one data bit set reads that bit and no other.
    for (int bit = 0; bit < bitCount; ++bit) {
        QByteArray block(10, '\0');
        block[bit / 8] = char(0x80 >> (bit % 8));
        for (int other = 0; other < bitCount; ++other)
            QCOMPARE(testBlockBit(block, other), other == bit);
    }
    QVERIFY(!isDataBit(-1));
    QVERIFY(!isDataBit(64));
    QVERIFY(!testBlockBit(QByteArray(), 0)); // a missing byte reads as 00
}

void TestBlockFile::completeShortBlocks_data()
{
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<int>("lastRow");
    QTest::addColumn<QList<int>>("completed");

    QTest::newRow("empty file, edit in block 2") << 0 << 2 << QList<int> { 0, 1, 2 };
    QTest::newRow("45 bytes, edit in block 2") << 45 << 2 << QList<int> {};
    QTest::newRow("45 bytes, edit in block 4") << 45 << 4 << QList<int> { 4 };
    QTest::newRow("45 bytes, edit in block 6") << 45 << 6 << QList<int> { 4, 5, 6 };
    QTest::newRow("49 bytes: stale check byte is recomputed") << 49 << 4 << QList<int> { 4 };
    QTest::newRow("400 bytes") << 400 << 39 << QList<int> {};
}

void TestBlockFile::completeShortBlocks()
{
    QFETCH(int, fileSize);
    QFETCH(int, lastRow);
    QFETCH(QList<int>, completed);

    const QList<QByteArray> before = splitBlocks(patternBytes(fileSize));
    QList<QByteArray> blocks = before;
    QCOMPARE(Blocks::completeShortBlocks(blocks, lastRow), completed);
    for (int row = 0; row < blockCount; ++row) {
        if (completed.contains(row))
            QCOMPARE(blocks.at(row), validBlock(before.at(row).left(8)));
        else
            QCOMPARE(blocks.at(row), before.at(row));
    }
    if (fileSize == 0)
        QCOMPARE(blocks.at(0).toHex(' '), QByteArray("00 00 00 00 00 00 00 00 ff 00"));
}

QTEST_GUILESS_MAIN(TestBlockFile)
#include "tst_blockfile.moc"
