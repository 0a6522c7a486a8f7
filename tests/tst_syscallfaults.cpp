// Real I/O errors, one system call at a time. Run with libsyscallfaults.so
// preloaded: it makes the N-th open, read, write, pwrite, lseek, fstat,
// fcntl (the lock), fdatasync or close on the block file fail, and models a
// power cut. The sweep goes over every such call of one load and one edit
// through the real window, and over every kind of fault, and checks each
// time that no data was lost, that an edit that was not saved says so, and
// that an edit shown as saved would survive a power cut. A second sweep does
// the same for the reload that follows another program's change.

#include "blockfile.h"
#include "editsession.h"
#include "filefollower.h"
#include "mainwindow.h"
#include "testsupport.h"

#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestSupport;

namespace {

const SyscallFaults faults;

void arm(const QString &path, const QString &plan)
{
    faults.arm(QFile::encodeName(path).constData(), plan.toLatin1().constData());
}

QStringList disarm() { return QString::fromLatin1(faults.disarm()).split(' ', Qt::SkipEmptyParts); }

// What the file would hold after a power cut now.
QByteArray durable()
{
    size_t size = 0;
    const char *bytes = faults.durable(&size);
    return QByteArray(bytes, int(size));
}

// Forty blocks of data with correct check bytes, none of them zero, and a
// tail of somebody else's.
QByteArray fixture()
{
    QByteArray bytes;
    for (int row = 0; row < 40; ++row)
        bytes +=
            validBlock(QByteArray::number(0x1234567u + quint32(row) * 0x9E3779B9u, 16).left(8));
    return bytes + QByteArray(50, '\x5A');
}

// The edit of the sweep and the one after it, with the fault gone.
// A write cut short once moves the first 200 bytes and misses the edit; cut
// short twice and then failing, it moves 300 and takes the edit along.
const int editRow = 25, editCol = 20;
const int nextRow = 5, nextCol = 30;

} // namespace

class TestSyscallFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { QVERIFY(dir.isValid()); }

    void readStopsEarly();
    void sweep();
    void reloadSweep();
    void twoFaultsInARow();
    void tornSaveOfAShortFile();
    void otherFilesInTheFolderAreNotRead();
    void pathSwappedForDeviceBeforeOpen();
    void slowSync();
    void failedSaveAsksBeforeClosing_data();
    void failedSaveAsksBeforeClosing();
    void failedSaveOnTheirChangeShowsIt();

private:
    QTemporaryDir dir;
};

void TestSyscallFaults::initTestCase()
{
    if (!faults.loaded())
        QSKIP("libsyscallfaults.so is not preloaded (LD_PRELOAD)");
}

void TestSyscallFaults::readStopsEarly()
{
    // The disk gives the first 100 bytes, then fails: what was read is shown,
    // and the file is never written.
    const QString file = dir.filePath("failing.bin");
    const QByteArray original = fixture();
    writeFile(file, original);

    Blocks::BlockFile blockFile;
    arm(file, "read#1:short,read#2:short,read#3:eio"); // 200, 100, then EIO
    const Blocks::BlockFile::Result loaded = blockFile.load(file);
    disarm();
    QCOMPARE(loaded.status, Blocks::BlockFile::Status::ReadFailed);
    QCOMPARE(loaded.error, QString("Input/output error"));
    QCOMPARE(blockFile.bytes(), original.left(300));
    QCOMPARE(blockFile.save({ { 0, 0, true } }).status, Blocks::BlockFile::Status::ReadFailed);
    QCOMPARE(readFile(file), original);

    // Through the window: ten blocks shown, thirty empty rows, a message that
    // stays, and an edit of row 16 writes nothing.
    TraceCapture trace;
    arm(file, "read#1:short,read#2:short,read#3:short,read#4:eio"); // 200, 100, 50 bytes
    auto window = openWindow(file);
    disarm();
    QCOMPARE(trace.debugLines.value(1), QString("350"));
    QTableWidget *table = gridOf(window.get());
    verifyGrid(table, original.left(350));
    const QString message =
        "Could not read " + file + ": Input/output error: changes will not be saved";
    QCOMPARE(statusText(window.get()), message);
    clickBox(table, 16, 10);
    QCOMPARE(statusText(window.get()), message);
    QCOMPARE(readFile(file), original);
}

void TestSyscallFaults::sweep()
{
    const QString file = dir.filePath("sweep.bin");
    const QByteArray original = fixture();
    const bool wasSet = bitAt(original, editRow, editCol - 10);
    const QByteArray edited = expectedAfterEdit(original, editRow, editCol - 10, !wasSet);
    const bool nextWasSet = bitAt(original, nextRow, nextCol - 10);
    const QByteArray both = expectedAfterEdit(edited, nextRow, nextCol - 10, !nextWasSet);

    TraceCapture quiet; // thousands of trace lines: keep them out of the log

    // One run without faults tells which calls a load and an edit make.
    writeFile(file, original);
    arm(file, QString());
    auto window = openWindow(file);
    const int loadCalls = disarm().size();
    arm(file, QString());
    clickBox(gridOf(window.get()), editRow, editCol);
    const QStringList editCalls = disarm();
    window.reset();
    QCOMPARE(readFile(file), edited);
    arm(file, QString());
    window = openWindow(file);
    QStringList calls = disarm();
    window.reset();
    calls += editCalls;
    QVERIFY2(calls.contains("close") && calls.contains("pwrite") && calls.contains("read")
            && calls.contains("fstat") && calls.contains("open") && calls.contains("fdatasync")
            && calls.contains("fcntl"),
        qPrintable(calls.join(' ')));

    const QStringList kinds { "eio", "enospc", "eintr", "enolck", "short", "torn" };
    int runs = 0, notSaved = 0, unreported = 0, lost = 0, notRecovered = 0, notDurable = 0;
    QStringList failures;
    for (int n = 1; n <= calls.size(); ++n) {
        const QString &call = calls.at(n - 1);
        for (const QString &kind : kinds) {
            const bool moves = call == "read" || call == "write" || call == "pwrite";
            if ((kind == "short" || kind == "torn") && !moves)
                continue;
            if (kind == "enolck" && call != "fcntl")
                continue;
            QString plan = QString("%1:%2").arg(n).arg(kind);
            if (kind == "torn") // part of the transfer done, then an error
                plan = QString("%1:short,%2:short,%3:eio").arg(n).arg(n + 1).arg(n + 2);
            const QString where = QString("fault %1 at call %2 (%3)").arg(plan).arg(n).arg(call);
            ++runs;

            writeFile(file, original);
            arm(file, plan);
            window = openWindow(file);
            QTableWidget *table = gridOf(window.get());
            clickBox(table, editRow, editCol);
            const QByteArray afterPowerCut = durable();
            disarm();

            // Every byte before or after the edit, the tail untouched.
            const QByteArray disk = readFile(file);
            bool intact = disk.size() == original.size() && disk.mid(400) == original.mid(400);
            for (int i = 0; intact && i < 400; ++i)
                intact = disk.at(i) == original.at(i) || disk.at(i) == edited.at(i);
            for (int row = 0; intact && row < 40; ++row)
                intact = disk.mid(row * 10, 8) != QByteArray(8, '\0');
            const QString status = statusText(window.get());
            if (!intact) {
                ++lost;
                failures << where + ": data lost: " + disk.toHex(' ');
            }
            // Saved means it would survive a power cut.
            if (status.isEmpty() && afterPowerCut != edited) {
                ++notDurable;
                failures << where
                        + ": shown as saved, but not on the disk: " + afterPowerCut.toHex(' ');
            }
            if (disk != edited) {
                ++notSaved;
                if (status.isEmpty()) {
                    ++unreported;
                    failures << where + ": edit not saved, and nothing says so";
                }
            }
            // An interrupted call is simply made again; only an interrupted
            // close cannot be, and leaves the write in doubt.
            if (kind == "eintr" && call != "close" && (disk != edited || !status.isEmpty()))
                failures << where + ": an interrupted call was not retried: " + status;

            // With the fault gone, the next edit saves everything, unless the
            // load itself failed: then nothing is ever written.
            clickBox(table, nextRow, nextCol);
            const QByteArray after = readFile(file);
            const bool loadFailed =
                status.startsWith("Could not open") || status.startsWith("Could not read");
            const bool recovered = loadFailed
                ? after == original && statusText(window.get()) == status
                : after == both && statusText(window.get()).isEmpty();
            if (!recovered) {
                ++notRecovered;
                failures << where + ": the next edit did not recover: " + statusText(window.get())
                        + " " + after.toHex(' ');
            }
            window.reset();
        }
    }
    std::printf("fault sweep: %d calls (load %d, edit %d: %s) x %d kinds "
                "(short ones only where bytes move) = %d runs; "
                "edit not saved in %d runs (%d unreported), data lost in %d, "
                "not recovered in %d, shown as saved but lost in a power cut in %d\n",
        int(calls.size()), loadCalls, int(editCalls.size()), qPrintable(calls.join(' ')),
        int(kinds.size()), runs, notSaved, unreported, lost, notRecovered, notDurable);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
    QVERIFY(notSaved > 0); // the faults did strike
}

void TestSyscallFaults::reloadSweep()
{
    // Another program rewrites block 5. The window's look at the file and
    // the reload that follows meet a fault at each of their calls in turn. A
    // reload that fails says so and shows what was last read; either way the
    // next edit, the fault gone, keeps the other program's bytes and the
    // edit.
    const QString file = dir.filePath("reload.bin");
    const QByteArray original = fixture();
    QByteArray theirs = original;
    theirs.replace(50, 10, validBlock("theirs"));
    const QString reloaded = file + " was changed by another program: reloaded";
    TraceCapture quiet;

    writeFile(file, original);
    auto window = openWindow(file);
    writeFile(file, theirs); // before arming: the window looks only later
    arm(file, QString());
    QTRY_COMPARE_WITH_TIMEOUT(statusText(window.get()), reloaded, 3000);
    const QStringList calls = disarm();
    QVERIFY2(calls.count("open") == 2 && calls.contains("read"), qPrintable(calls.join(' ')));

    QStringList failures;
    int runs = 0, failedReloads = 0;
    for (int n = 1; n <= calls.size(); ++n) {
        for (const QString &kind : QStringList { "eio", "eintr", "short" }) {
            if (kind == QLatin1String("short") && calls.at(n - 1) != "read")
                continue;
            const QString where =
                QString("%1 at call %2 (%3)").arg(kind).arg(n).arg(calls.at(n - 1));
            ++runs;
            writeFile(file, original);
            window = openWindow(file);
            QTableWidget *table = gridOf(window.get());
            writeFile(file, theirs);
            arm(file, QString("%1:%2").arg(n).arg(kind));
            QTRY_VERIFY_WITH_TIMEOUT(!statusText(window.get()).isEmpty(), 3000);
            disarm();
            const QString status = statusText(window.get());
            const bool failed = status.startsWith("Could not reload " + file + ": ")
                && status.endsWith(": showing what was last read");
            failedReloads += failed ? 1 : 0;
            if (status != reloaded && !failed)
                failures << where + ": " + status;
            verifyGrid(table, failed ? original : theirs);

            clickBox(table, editRow, editCol);
            const QByteArray expected = expectedAfterEdit(theirs, editRow, editCol - 10,
                table->item(editRow, editCol)->checkState() == Qt::Checked);
            if (readFile(file) != expected)
                failures << where + ": the next edit wrote " + readFile(file).toHex(' ');
            const QString next = statusText(window.get());
            if (failed ? !next.endsWith("reloaded, and this change saved on top of it")
                       : !next.isEmpty())
                failures << where + ": after the next edit: " + next;
            window.reset();
        }
    }
    std::printf("reload sweep: %d calls (%s), %d runs, %d reloads failed and said so\n",
        int(calls.size()), qPrintable(calls.join(' ')), runs, failedReloads);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
    QVERIFY(failedReloads > 0); // the faults did strike
}

void TestSyscallFaults::twoFaultsInARow()
{
    // A write torn part way, then the edit that undoes it failing outright,
    // then a healthy save: the disk holds a mix of three images in turn, and
    // each is the window's own. The last save writes everything.
    const QString file = dir.filePath("twice.bin");
    const QByteArray original = fixture();
    writeFile(file, original);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    const bool wasSet = table->item(editRow, editCol)->checkState() == Qt::Checked;

    QSignalSpy told(window->findChild<Blocks::FileFollower *>(), &Blocks::FileFollower::changed);
    arm(file, "pwrite#1:short,pwrite#2:short,pwrite#3:eio,pwrite#4:eio");
    clickBox(table, editRow, editCol); // torn: 200 and 100 bytes, then EIO
    QCOMPARE(statusText(window.get()), "Could not save " + file + ": Input/output error");
    QVERIFY(readFile(file) != original);
    // The watch reports the torn write: it is the window's own, not another
    // program's, and the grid keeps the edit.
    QVERIFY(!told.isEmpty() || told.wait(5000));
    QCOMPARE(statusText(window.get()), "Could not save " + file + ": Input/output error");
    clickBox(table, editRow, editCol); // undone, and that write fails
    QCOMPARE(statusText(window.get()), "Could not save " + file + ": Input/output error");
    clickBox(table, nextRow, nextCol); // healthy
    QVERIFY(statusText(window.get()).isEmpty());
    disarm();
    const bool nextWasSet = bitAt(original, nextRow, nextCol - 10);
    QCOMPARE(readFile(file).toHex(' '),
        expectedAfterEdit(original, nextRow, nextCol - 10, !nextWasSet).toHex(' '));
    QCOMPARE(table->item(editRow, editCol)->checkState() == Qt::Checked, wasSet);
}

void TestSyscallFaults::tornSaveOfAShortFile()
{
    // A 45-byte file: an edit of block 6 completes blocks 4 to 6 and writes
    // 70 bytes, which a failing disk tears after 52. The file is then longer
    // than it was and shorter than the save: still the window's own doing,
    // so the watch's report of it reloads nothing, and the edit stays.
    const QString file = dir.filePath("short.bin");
    const QByteArray original = fixture().left(45);
    writeFile(file, original);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    const QString failed = "Could not save " + file + ": Input/output error";

    QSignalSpy told(window->findChild<Blocks::FileFollower *>(), &Blocks::FileFollower::changed);
    arm(file, "pwrite#1:short,pwrite#2:short,pwrite#3:eio");
    clickBox(table, 6, 10);
    disarm();
    QCOMPARE(statusText(window.get()), failed);
    QCOMPARE(readFile(file).size(), 52);
    QVERIFY(!told.isEmpty() || told.wait(5000));
    QCOMPARE(statusText(window.get()), failed);
    QCOMPARE(table->item(6, 10)->checkState(), Qt::Checked);

    clickBox(table, 7, 11);
    QVERIFY(statusText(window.get()).isEmpty());
    QCOMPARE(readFile(file).toHex(' '),
        expectedAfterEdit(expectedAfterEdit(original, 6, 0, true), 7, 1, true).toHex(' '));
}

void TestSyscallFaults::otherFilesInTheFolderAreNotRead()
{
    // Files come and go beside the block file, as in a downloads or build
    // folder: the window does not even open the block file. Then the block
    // file itself is written with the bytes it has: one look, no reload.
    const QString file = dir.filePath("quiet.bin");
    writeFile(file, fixture());
    auto window = openWindow(file);
    QSignalSpy told(window->findChild<Blocks::FileFollower *>(), &Blocks::FileFollower::changed);
    arm(file, QString());
    for (int i = 0; i < 20; ++i) {
        const QString other = dir.filePath(QString("other%1").arg(i));
        writeFile(other, "x");
        QVERIFY(QFile::rename(other, other + ".done") && QFile::remove(other + ".done"));
        if (i % 4 == 0)
            QCoreApplication::processEvents();
    }
    writeFile(file, fixture());
    QVERIFY(told.wait(5000));
    QCOMPARE(told.size(), 1);
    QCOMPARE(disarm(), QStringList({ "open", "fstat", "read", "close" }));
}

void TestSyscallFaults::pathSwappedForDeviceBeforeOpen()
{
    // Between the save's look at the path and its open, another program puts
    // a link to /dev/null there. The descriptor's own check refuses it: the
    // edit is not taken for saved, and the file, moved aside, is untouched.
    const QString file = dir.filePath("swapped.bin");
    const QByteArray original = fixture();
    writeFile(file, original);
    auto window = openWindow(file);
    arm(file, "open#1:devswap");
    clickBox(gridOf(window.get()), editRow, editCol);
    disarm();
    QCOMPARE(statusText(window.get()), "Could not save " + file + ": not a regular file");
    QCOMPARE(readFile(file + ".moved"), original);
    QCOMPARE(QFileInfo(file).symLinkTarget(), QString("/dev/null"));
}

void TestSyscallFaults::slowSync()
{
    // A USB stick: the first sync is held until the test lets it go. Ten
    // quick clicks are each drawn within one turn of the event loop while it
    // is held, none of them reported before it is synced, and all reach the
    // disk once it is let go.
    const QString file = dir.filePath("slow.bin");
    QByteArray model = fixture();
    writeFile(file, model);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    auto *session = window->findChild<Blocks::EditSession *>();
    QSignalSpy saved(session, &Blocks::EditSession::saved);
    arm(file, "fdatasync#1:held");
    for (int click = 0; click < 10; ++click) {
        const int row = 3 * click, bit = 7 * click;
        const bool set = !bitAt(model, row, bit);
        clickBox(table, row, 10 + bit, false);
        QCoreApplication::processEvents();
        model = expectedAfterEdit(model, row, bit, set);
        QCOMPARE(table->item(row, 10 + bit)->checkState(), set ? Qt::Checked : Qt::Unchecked);
        QCOMPARE(table->item(row, bit / 8)->text(), expectedHex(model, row * 10 + bit / 8));
        // The sync is still held: the click did not wait for it. (A sync on
        // the window's own thread would have held the click until the gate
        // gave up by itself.)
        if (click == 0)
            QTRY_COMPARE_WITH_TIMEOUT(faults.held(), 1, 10000);
        QCOMPARE(faults.held(), 1);
        QVERIFY(session->isSyncing());
        QCOMPARE(saved.count(), 0);
    }
    faults.release();
    QTRY_VERIFY_WITH_TIMEOUT(!session->isBusy(), 15000);
    disarm();
    QCOMPARE(readFile(file).toHex(' '), model.toHex(' '));
    QCOMPARE(durable().toHex(' '), model.toHex(' '));
    QVERIFY2(statusText(window.get()).isEmpty(), qPrintable(statusText(window.get())));
}

void TestSyscallFaults::failedSaveAsksBeforeClosing_data()
{
    // The fault, the message, and whether the user then closes without the
    // change (Discard) or keeps the window (Cancel) and clicks again.
    QTest::addColumn<QString>("plan");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("discard");
    QTest::newRow("disk full, kept") << "pwrite#1:enospc"
                                     << "No space left on device" << false;
    QTest::newRow("disk full, discarded") << "pwrite#1:enospc"
                                          << "No space left on device" << true;
    QTest::newRow("the sync fails, kept") << "fdatasync#1:eio"
                                          << "Input/output error" << false;
}

void TestSyscallFaults::failedSaveAsksBeforeClosing()
{
    // After a failed save the grid shows a tick that is not on the disk: the
    // window does not close it away without a question, and the next click
    // saves it with its own.
    QFETCH(QString, plan);
    QFETCH(QString, error);
    QFETCH(bool, discard);
    const QString file = dir.filePath("full.bin");
    QByteArray model = fixture();
    writeFile(file, model);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    auto *session = window->findChild<Blocks::EditSession *>();

    arm(file, qPrintable(plan));
    const bool set = !bitAt(model, 2, 2);
    clickBox(table, 2, 12);
    QTRY_VERIFY_WITH_TIMEOUT(!session->isBusy(), 10000);
    disarm();
    QCOMPARE(statusText(window.get()), "Could not save " + file + ": " + error);
    QCOMPARE(table->item(2, 12)->checkState(), set ? Qt::Checked : Qt::Unchecked);
    QVERIFY(session->hasUnsavedEdits());

    QVERIFY(!window->close());
    QVERIFY(!window->close()); // asked once
    const QList<QMessageBox *> boxes = window->findChildren<QMessageBox *>();
    QCOMPARE(boxes.size(), 1);
    QMessageBox *box = boxes.first();
    QCOMPARE(box->text(),
        "Your latest changes to full.bin could not be saved. If you close now, they are lost.");
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
    if (discard) {
        box->button(QMessageBox::Discard)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 5000);
        QCOMPARE(readFile(file), model);
        return;
    }
    box->button(QMessageBox::Cancel)->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->findChildren<QMessageBox *>().isEmpty(), 5000);
    QVERIFY(window->isVisible());

    model = expectedAfterEdit(model, 2, 2, set);
    model = expectedAfterEdit(model, 7, 40, !bitAt(model, 7, 40));
    clickBox(table, 7, 50);
    QTRY_VERIFY_WITH_TIMEOUT(!session->isBusy(), 10000);
    QCOMPARE(readFile(file).toHex(' '), model.toHex(' '));
    QVERIFY(!session->hasUnsavedEdits());
    QVERIFY(window->close());
}

void TestSyscallFaults::failedSaveOnTheirChangeShowsIt()
{
    // Another program rewrote a block; before the window has heard of it,
    // a click's save takes their bytes under the lock and its write fails.
    // The grid shows their block with the tick, not the block it had.
    const QString file = dir.filePath("theirs-full.bin");
    QByteArray model = fixture();
    writeFile(file, model);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    auto *session = window->findChild<Blocks::EditSession *>();

    model.replace(50, 10, validBlock("theirs"));
    writeFile(file, model); // not yet heard of: no event loop ran since
    arm(file, "pwrite#1:enospc");
    const bool set = !bitAt(model, 2, 2);
    clickBox(table, 2, 12, false);
    QTRY_VERIFY_WITH_TIMEOUT(!session->isBusy(), 10000);
    disarm();
    QCOMPARE(statusText(window.get()), "Could not save " + file + ": No space left on device");
    QCOMPARE(readFile(file).toHex(' '), model.toHex(' '));
    verifyGrid(table, expectedAfterEdit(model, 2, 2, set));
}

QTEST_MAIN(TestSyscallFaults)
#include "tst_syscallfaults.moc"
