// The block file without a window: loading, writing back, bit addressing and
// the completion of short blocks.

#include "bits.h"
#include "blockfile.h"
#include "checkbytes.h"
#include "mounts.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(Blocks::BlockFile::Status)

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

using Status = BlockFile::Status;

// The preloaded fault library, whose record of the calls made on a path
// tells whether a save opened it.
static const TestSupport::SyscallFaults faults;

// An edit in every block: its first bit turned over, so that every block
// written differs from the pattern it was read from.
static QList<BlockFile::BitEdit> everyBlock(const QByteArray &bytes)
{
    QList<BlockFile::BitEdit> edits;
    for (int row = 0; row < blockCount; ++row) {
        const bool set = row * blockSize < bytes.size() && (bytes.at(row * blockSize) & 0x80);
        edits.append({ row, 0, !set });
    }
    return edits;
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
    void fileOver2GiB();

    void saveWritesOnlyOverWhatWasRead_data();
    void saveWritesOnlyOverWhatWasRead();
    void saveKeepsEditsOverAnotherProgramsChange_data();
    void saveKeepsEditsOverAnotherProgramsChange();

    void reload_data();
    void reload();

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

    BlockFile file;
    QCOMPARE(file.load(path("f.bin")).status, Status::Ok);
    QCOMPARE(file.length(), qint64(fileSize));
    QCOMPARE(file.bytes(), bytes.left(blockAreaSize));

    const QList<QByteArray> blocks = splitBlocks(file.bytes());
    QCOMPARE(blocks.size(), blockCount);
    for (int row = 0; row < blockCount; ++row) {
        const int expectedSize = row < fullBlocks ? 10 : row == fullBlocks ? shortBlockSize : 0;
        const int start = row * 10;
        QCOMPARE(blocks.at(row), bytes.mid(start, expectedSize));
    }
    QCOMPARE(readFile(path("f.bin")), bytes); // loading writes nothing
}

void TestBlockFile::loadCreatesMissingFile()
{
    BlockFile file;
    QCOMPARE(file.load(path("new.bin")).status, Status::Ok);
    QVERIFY(file.bytes().isEmpty());
    QVERIFY(QFileInfo(path("new.bin")).isFile());
    QCOMPARE(QFileInfo(path("new.bin")).size(), 0);
}

void TestBlockFile::loadEmptyPath()
{
    QTest::ignoreMessage(QtWarningMsg, "QFSFileEngine::open: No file name specified");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("device not open"));
    BlockFile file;
    const BlockFile::Result loaded = file.load(QString());
    QCOMPARE(loaded.status, Status::NoFile);
    QVERIFY(loaded.error.isEmpty());
    QVERIFY(file.bytes().isEmpty());
    QCOMPARE(file.length(), 0);
}

void TestBlockFile::loadRefusesWhatIsNotAFile_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("error");
    QTest::newRow("directory") << QString() << "not a regular file";
    QTest::newRow("fifo") << QString("fifo") << "not a regular file";
    QTest::newRow("/dev/zero: would never end") << QString("/dev/zero") << "not a regular file";
    QTest::newRow("/dev/null: takes any write") << QString("/dev/null") << "not a regular file";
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
    BlockFile file;
    const BlockFile::Result loaded = file.load(where); // must return, not block on a FIFO
    QCOMPARE(loaded.status, Status::OpenFailed);
    QCOMPARE(loaded.error, error);
    QVERIFY(file.bytes().isEmpty());

    // What was never read is never written.
    const BlockFile::Result saved = file.save(everyBlock(patternBytes(400)));
    QCOMPARE(saved.status, Status::OpenFailed);
    QCOMPARE(saved.error, error);
    QVERIFY(!QFileInfo::exists(path("no/such")));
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
    const QString name = mountPoint + "/f.bin";
    writeFile(name, patternBytes(450));
    QVERIFY2(TestSupport::remount(mountPoint, true, &why), qPrintable(why));

    BlockFile file;
    const BlockFile::Result loaded = file.load(name);
    TestSupport::unmount(mountPoint);
    QCOMPARE(loaded.status, Status::ReadOnly);
    QCOMPARE(file.bytes(), patternBytes(400));
    QCOMPARE(file.length(), 450);
}

void TestBlockFile::fileOver2GiB()
{
    // Sparse: three gibibytes that cost no disk. The first 400 bytes are
    // blocks, the last ten bytes somebody else's.
    const qint64 length = qint64(3) << 30;
    const QByteArray head = patternBytes(400);
    const QByteArray last = "last bytes";
    {
        QFile big(path("big.bin"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(length));
        QCOMPARE(big.write(head), qint64(head.size()));
        QVERIFY(big.seek(length - last.size()));
        QCOMPARE(big.write(last), qint64(last.size()));
    }

    BlockFile file;
    QCOMPARE(file.load(path("big.bin")).status, Status::Ok);
    QCOMPARE(file.length(), length);
    QCOMPARE(file.bytes(), head);

    const QList<BlockFile::BitEdit> edits = everyBlock(head);
    QCOMPARE(file.save(edits).status, Status::Ok);
    QFile big(path("big.bin"));
    QVERIFY(big.open(QIODevice::ReadOnly));
    QCOMPARE(big.size(), length);
    QCOMPARE(big.read(400), Blocks::withEdits(head, edits));
    QVERIFY(big.seek(length - last.size()));
    QCOMPARE(big.readAll(), last);
}

void TestBlockFile::saveWritesOnlyOverWhatWasRead_data()
{
    // What another program does to the file between the load and the save,
    // and what the file must then hold: the blocks written, or the other
    // program's bytes left exactly as it left them.
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("error");

    QTest::newRow("nothing") << 450 << "" << Status::Ok << "";
    QTest::newRow("a short file, nothing") << 45 << "" << Status::Ok << "";
    QTest::newRow("saved twice") << 450 << "save" << Status::Ok << "";
    QTest::newRow("bytes past 400 rewritten") << 450 << "tail" << Status::Ok << "";
    QTest::newRow("block 5 rewritten") << 450 << "block5" << Status::Rebased << "";
    QTest::newRow("truncated to 0 bytes") << 450 << "truncate" << Status::Changed << "";
    QTest::newRow("a short file extended") << 45 << "extend" << Status::Changed << "";
    QTest::newRow("removed: written anew") << 450 << "remove" << Status::Ok << "";
    QTest::newRow("replaced by a FIFO")
        << 450 << "fifo" << Status::SaveFailed << "not a regular file";
    QTest::newRow("replaced by a directory")
        << 450 << "directory" << Status::SaveFailed << "not a regular file";
    QTest::newRow("replaced by a link to /dev/null")
        << 450 << "devnull" << Status::SaveFailed << "not a regular file";
    QTest::newRow("directory removed")
        << 450 << "rmdir" << Status::SaveFailed << "No such file or directory";
}

void TestBlockFile::saveWritesOnlyOverWhatWasRead()
{
    QFETCH(int, fileSize);
    QFETCH(QString, meanwhile);
    QFETCH(Status, status);
    QFETCH(QString, error);

    const QString home = path("home");
    QVERIFY(QDir(home).removeRecursively() && QDir().mkpath(home)); // rows may leave a FIFO
    const QString name = home + "/f.bin";
    const QByteArray original = patternBytes(fileSize);
    writeFile(name, original);
    BlockFile file;
    QCOMPARE(file.load(name).status, Status::Ok);

    QByteArray theirs = original; // the file as the other program leaves it
    if (meanwhile == "save") {
        QCOMPARE(file.save(everyBlock(original)).status, Status::Ok);
    } else if (meanwhile == "tail") {
        theirs.replace(420, 5, "THEIR");
    } else if (meanwhile == "block5") {
        theirs.replace(50, 10, "0123456789");
    } else if (meanwhile == "truncate") {
        theirs.clear();
    } else if (meanwhile == "extend") {
        theirs += QByteArray(55, 'x');
    } else if (meanwhile == "remove") {
        QVERIFY(QFile::remove(name));
    } else if (meanwhile == "fifo") {
        if (!faults.loaded())
            QSKIP("libsyscallfaults.so is not preloaded: its record of calls tells an open");
        QVERIFY(QFile::remove(name));
        QCOMPARE(mkfifo(QFile::encodeName(name).constData(), 0644), 0);
    } else if (meanwhile == "directory") {
        QVERIFY(QFile::remove(name));
        QVERIFY(QDir().mkpath(name));
    } else if (meanwhile == "devnull") {
        QVERIFY(QFile::remove(name));
        QVERIFY(QFile::link("/dev/null", name));
    } else if (meanwhile == "rmdir") {
        QVERIFY(QDir(home).removeRecursively());
        for (int i = 0; i < blockCount; ++i) // each lost write still warns
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("device not open"));
    }
    if (theirs != original)
        writeFile(name, theirs);

    // An edit in every block: each is written, on the other program's bytes
    // where it changed them.
    const QList<BlockFile::BitEdit> edits = everyBlock(original);
    if (faults.loaded())
        faults.arm(QFile::encodeName(name).constData(), "");
    const BlockFile::Result saved = file.save(edits);
    const QString calls = faults.loaded() ? QString::fromLatin1(faults.disarm()) : QString();
    QCOMPARE(saved.status, status);
    QCOMPARE(saved.error, error);
    // Opening a FIFO could block, or take a reader's place: the save never
    // does. A save that writes opens the path, as the record shows.
    if (meanwhile == "fifo")
        QVERIFY2(!calls.split(' ').contains("open"), qPrintable("the FIFO was opened: " + calls));
    if (faults.loaded() && (status == Status::Ok || status == Status::Rebased))
        QVERIFY2(calls.split(' ').contains("open"), qPrintable(calls));

    const QFileInfo info(name);
    if (meanwhile == "fifo" || meanwhile == "devnull" || meanwhile == "rmdir"
        || meanwhile == "directory") {
        QVERIFY(!info.isFile() || info.isSymLink());
        return;
    }
    QByteArray expected = meanwhile == "remove" ? QByteArray() : theirs;
    if (status == Status::Ok || status == Status::Rebased)
        expected.replace(0, blockAreaSize,
            Blocks::withEdits(
                status == Status::Ok ? original.left(blockAreaSize) : theirs.left(blockAreaSize),
                edits));
    QCOMPARE(readFile(name).toHex(' '), expected.toHex(' '));

    // A refusal reads the file as the other program left it, and the next
    // save builds on that.
    if (status == Status::Changed) {
        QCOMPARE(file.bytes(), theirs.left(blockAreaSize));
        QCOMPARE(file.length(), qint64(theirs.size()));
        QCOMPARE(file.save(edits).status, Status::Ok);
        QCOMPARE(readFile(name).left(blockAreaSize),
            Blocks::withEdits(theirs.left(blockAreaSize), edits));
    }
}

void TestBlockFile::saveKeepsEditsOverAnotherProgramsChange_data()
{
    // Another program changes the file after the load; the save carries two
    // edits (bit 0 of block 3 set, bit 63 of block 4 cleared). Where the
    // file still holds both blocks whole, its bytes are kept and the edits
    // saved on top, check bytes recomputed; otherwise nothing is written.
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<Status>("status");

    QTest::newRow("block 5 rewritten") << 450 << "block5" << Status::Rebased;
    QTest::newRow("the edited block rewritten") << 450 << "block3" << Status::Rebased;
    QTest::newRow("a short file extended") << 45 << "extend" << Status::Rebased;
    QTest::newRow("truncated to 45 bytes") << 450 << "truncate45" << Status::Changed;
    QTest::newRow("truncated to 0 bytes") << 450 << "truncate" << Status::Changed;
}

void TestBlockFile::saveKeepsEditsOverAnotherProgramsChange()
{
    QFETCH(int, fileSize);
    QFETCH(QString, meanwhile);
    QFETCH(Status, status);

    const QString name = path(meanwhile + ".bin");
    const QByteArray original = patternBytes(fileSize);
    writeFile(name, original);
    BlockFile file;
    QCOMPARE(file.load(name).status, Status::Ok);

    QByteArray theirs = original;
    if (meanwhile == "block5")
        theirs.replace(50, 10, "0123456789");
    else if (meanwhile == "block3")
        theirs.replace(30, 10, "0123456789");
    else if (meanwhile == "extend")
        theirs += QByteArray(55, 'x');
    else if (meanwhile == "truncate45")
        theirs.truncate(45);
    else if (meanwhile == "truncate")
        theirs.clear();
    writeFile(name, theirs);

    const QList<BlockFile::BitEdit> edits { { 3, 0, true }, { 4, 63, false } };
    const BlockFile::Result saved = file.save(edits);
    QCOMPARE(saved.status, status);

    QByteArray expected = theirs;
    if (status == Status::Rebased) {
        expected = TestSupport::expectedAfterEdit(expected, 3, 0, true);
        expected = TestSupport::expectedAfterEdit(expected, 4, 63, false);
    }
    QCOMPARE(readFile(name).toHex(' '), expected.toHex(' '));
    QCOMPARE(file.bytes().toHex(' '), expected.left(blockAreaSize).toHex(' '));
    QVERIFY(file.isUnchanged());
}

void TestBlockFile::reload_data()
{
    // What another program did to the file, the reload's outcome, and
    // whether the bytes are then theirs (or still the ones last known).
    QTest::addColumn<QString>("change");
    QTest::addColumn<Status>("status");
    QTest::addColumn<bool>("theirs");
    QTest::newRow("rewritten") << "rewrite" << Status::Ok << true;
    // Nothing to read and nothing lost: no failure, and the next save
    // writes the file anew.
    QTest::newRow("removed") << "remove" << Status::Ok << false;
    QTest::newRow("replaced by a folder") << "folder" << Status::OpenFailed << false;
}

void TestBlockFile::reload()
{
    QFETCH(QString, change);
    QFETCH(Status, status);
    QFETCH(bool, theirs);
    const QString name = dir.filePath("reload-" + change);
    const QByteArray original = QByteArray(400, 'o');
    writeFile(name, original);
    BlockFile file;
    QCOMPARE(file.load(name).status, Status::Ok);
    const QByteArray written(400, 't');
    if (change == "rewrite") {
        writeFile(name, written);
        QVERIFY(!file.isUnchanged());
    } else {
        QVERIFY(QFile::remove(name));
        QVERIFY(file.isUnchanged()); // nothing there to reload
        if (change == "folder")
            QVERIFY(QDir().mkdir(name));
    }
    QCOMPARE(file.reload().status, status);
    QCOMPARE(file.bytes(), theirs ? written : original);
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
