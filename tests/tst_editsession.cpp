// The edit session without a window: edits that meet another program's lock
// wait for it however long it is held, and reach the disk the moment it is
// let go, on top of whatever that program wrote meanwhile. The lock is held
// by the test itself, on a descriptor of its own (an open-file-description
// lock excludes every other open of the file, in this process too), and let
// go when the test says: nothing here waits on a clock.

#include "editsession.h"
#include "layout.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

using namespace TestSupport;
using Blocks::BlockFile;
using Blocks::EditSession;
using Status = BlockFile::Status;

Q_DECLARE_METATYPE(BlockFile::Status)

namespace {

QByteArray fixture()
{
    QByteArray bytes;
    for (int row = 0; row < Blocks::blockCount; ++row)
        bytes += validBlock(QByteArray::number(row * 2654435761u, 16).left(8));
    return bytes;
}

QList<QByteArray> blocksOf(const QByteArray &bytes)
{
    QList<QByteArray> blocks;
    for (int row = 0; row < Blocks::blockCount; ++row)
        blocks.append(bytes.mid(row * Blocks::blockSize, Blocks::blockSize));
    return blocks;
}

// What a watcher of the file sees: its closes after writing, and the
// closes after reading alone, which are the session's looks at the lock
// while it waits (it looks through a read-only descriptor). Waits count
// looks, not time, so they hold on a busy machine.
class FileWatcher
{
public:
    explicit FileWatcher(const QString &path)
        : inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        watching = inotify >= 0
            && ::inotify_add_watch(
                   inotify, QFile::encodeName(path).constData(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)
                >= 0;
    }
    ~FileWatcher()
    {
        if (inotify >= 0)
            ::close(inotify);
    }
    FileWatcher(const FileWatcher &) = delete;
    FileWatcher &operator=(const FileWatcher &) = delete;

    bool isWatching() const { return watching; }
    // Closes after writing since the last call.
    int closesAfterWriting()
    {
        take();
        return std::exchange(written, 0);
    }
    // Runs the event loop until the file has been opened and closed for
    // reading alone count more times, within a bound for them all.
    bool waitForLooks(int count, int timeoutMs = 5000)
    {
        take();
        const int target = looks + count;
        QDeadlineTimer deadline(timeoutMs);
        while (looks < target && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            take();
        }
        return looks >= target;
    }

private:
    void take()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(inotify, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                written += (event->mask & IN_CLOSE_WRITE) ? 1 : 0;
                looks += (event->mask & IN_CLOSE_NOWRITE) ? 1 : 0;
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

    int inotify;
    bool watching = false;
    int written = 0;
    int looks = 0;
};

// Holds a save's sync until the test lets it go, and lets it go at the end
// whatever happens, so that nothing waits for ever.
class SyncGate
{
public:
    SyncGate()
        : opened(gate.get_future().share())
        , held(holding.get_future().share())
    {
    }
    ~SyncGate() { open(); }
    SyncGate(const SyncGate &) = delete;
    SyncGate &operator=(const SyncGate &) = delete;

    // The first sync waits for open(), then fails with firstError if that
    // is not 0; the rest run at once.
    EditSession::SyncFunction function(int firstError)
    {
        return [this, firstError, opened = opened](int fd) {
            if (calls++ > 0)
                return Blocks::syncAndClose(fd);
            holding.set_value();
            opened.wait_for(std::chrono::seconds(20)); // bounded: never hangs the test
            if (firstError == 0)
                return Blocks::syncAndClose(fd);
            ::close(fd);
            return firstError;
        };
    }
    // The first save is written, and its sync waits: false if it did not
    // come within five seconds.
    bool isHolding() const
    {
        return held.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }
    void open()
    {
        if (!isOpen)
            gate.set_value();
        isOpen = true;
    }

private:
    std::promise<void> gate;
    std::shared_future<void> opened;
    std::promise<void> holding;
    std::shared_future<void> held;
    std::atomic<int> calls { 0 };
    bool isOpen = false;
};

} // namespace

class TestEditSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void waitsForTheLock_data();
    void waitsForTheLock();
    void toldEachLongWait();
    void savedSoonAfterTheRelease();
    void changeNoticedDuringASync();
    void changedGivesTheEditsUp();
    void changeNoticedDuringAWait();
    void syncOnItsOwnThread_data();
    void syncOnItsOwnThread();
    void lockWaitDisturbsNoWatcher();
    void syncThatNeverEnds();

private:
    QTemporaryDir dir;
};

void TestEditSession::initTestCase()
{
    QVERIFY(dir.isValid());
    // Five seconds: a slow disk's sync, before anyone is told.
    QCOMPARE(EditSession().lockPatience(), 5000);
}

void TestEditSession::waitsForTheLock_data()
{
    // What the holder writes before it lets go (empty: nothing), the patience,
    // and what the file must hold after the edits to bits 0 and 3 of block
    // 2 (the second made during the wait) and bit 63 of block 39.
    QTest::addColumn<QByteArray>("theirs");
    QTest::addColumn<int>("patienceMs");
    QTest::addColumn<Status>("outcome");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray original = fixture();
    auto edited = [&](QByteArray file) {
        file = expectedAfterEdit(file, 2, 0, !bitAt(original, 2, 0));
        file = expectedAfterEdit(file, 2, 3, !bitAt(original, 2, 3));
        return expectedAfterEdit(file, 39, 63, !bitAt(original, 39, 63));
    };
    const QByteArray mine = edited(original);
    QTest::newRow("held briefly, nothing written") << QByteArray() << 5000 << Status::Ok << mine;
    QTest::newRow("held past the patience") << QByteArray() << 0 << Status::Ok << mine;

    QByteArray otherBlock = original;
    otherBlock.replace(70, 10, validBlock("theirs"));
    QTest::newRow("their change in another block")
        << otherBlock << 5000 << Status::Rebased << edited(otherBlock);
    const QByteArray otherBit = expectedAfterEdit(original, 2, 5, !bitAt(original, 2, 5));
    QTest::newRow("their change in another bit of the byte")
        << otherBit << 5000 << Status::Rebased << edited(otherBit);
    QTest::newRow("they made the very same changes") << mine << 0 << Status::AlreadyThere << mine;
    // The last block ends the file: still whole, so the edit is made there.
    QByteArray lastBlock = original;
    lastBlock.replace(390, 10, validBlock("last"));
    QTest::newRow("their change in the last block")
        << lastBlock << 5000 << Status::Rebased << edited(lastBlock);
    // The edited blocks are no longer whole: nothing is written, not even
    // the check bytes that a block cut short lacks.
    QTest::newRow("they cut the file short")
        << original.left(25) << 5000 << Status::Changed << original.left(25);
    QTest::newRow("they cut the last block's check bytes")
        << original.left(398) << 5000 << Status::Changed << original.left(398);
}

void TestEditSession::waitsForTheLock()
{
    QFETCH(QByteArray, theirs);
    QFETCH(int, patienceMs);
    QFETCH(Status, outcome);
    QFETCH(QByteArray, expected);
    const QString file = dir.filePath(QString(QTest::currentDataTag()).replace(' ', '-'));
    const QByteArray original = fixture();
    writeFile(file, original);

    EditSession session;
    session.setLockPatience(patienceMs);
    QCOMPARE(int(session.load(file).status), int(Status::Ok));
    QSignalSpy saved(&session, &EditSession::saved);
    QSignalSpy waitingLong(&session, &EditSession::waitingLong);
    QSignalSpy reloaded(&session, &EditSession::reloaded);

    LockHolder holder(file);
    QVERIFY(holder.isLocked());
    QList<QByteArray> blocks = blocksOf(original);
    auto edit = [&](int row, int bit) {
        const bool value = !bitAt(original, row, bit);
        blocks[row] = expectedAfterEdit(blocks.at(row), 0, bit, value);
        session.addEdit({ row, bit, value });
        session.save();
    };
    edit(2, 0);
    QTRY_VERIFY_WITH_TIMEOUT(session.isWaiting(), 5000); // once the worker found the lock held
    QCOMPARE(session.waitingEdits(), 1);
    QVERIFY(saved.isEmpty());
    // More edits join the waiting save.
    edit(2, 3);
    edit(39, 63);
    QCOMPARE(session.waitingEdits(), 3);
    if (patienceMs == 0) {
        // Told once that the edits wait; they go on waiting.
        QVERIFY(!waitingLong.isEmpty() || waitingLong.wait(5000));
        QVERIFY(session.isWaiting());
    }
    QCOMPARE(readFile(file), original);

    if (!theirs.isEmpty())
        QVERIFY(holder.write(theirs));
    holder.release();
    // Saved with no further edit, as soon as the lock is free.
    QVERIFY2(saved.wait(5000), "the edits were not saved once the lock was free");
    QCOMPARE(saved.size(), 1);
    const auto result = saved.first().first().value<BlockFile::Result>();
    QCOMPARE(int(result.status), int(outcome));
    QVERIFY(!session.isWaiting());
    QCOMPARE(readFile(file).toHex(' '), expected.toHex(' '));
    // What the session knows is what the file holds.
    QCOMPARE(session.file().bytes().toHex(' '), expected.left(400).toHex(' '));
    QCOMPARE(waitingLong.size(), patienceMs == 0 ? 1 : 0);
    QVERIFY(reloaded.isEmpty());
}

void TestEditSession::toldEachLongWait()
{
    // Each long wait is told once, after the patience and not before, and a
    // save after a wait starts afresh. The lock is looked at every
    // millisecond here, so that many looks come soon.
    const QString file = dir.filePath("twice.bin");
    QByteArray model = fixture();
    writeFile(file, model);
    EditSession session;
    session.setLockPatience(100);
    session.setLockRetryInterval(1);
    QVERIFY(session.load(file).status == Status::Ok);
    QSignalSpy saved(&session, &EditSession::saved);
    QSignalSpy waitingLong(&session, &EditSession::waitingLong);
    FileWatcher watcher(file);
    QVERIFY(watcher.isWatching());
    QElapsedTimer waited;
    qint64 toldAfter = -1; // of the wait, when it was told
    QObject::connect(&session, &EditSession::waitingLong, &session,
        [&waited, &toldAfter] { toldAfter = waited.elapsed(); });
    for (int round = 1; round <= 2; ++round) {
        LockHolder holder(file);
        QVERIFY(holder.isLocked());
        model = expectedAfterEdit(model, round, 7, !bitAt(model, round, 7));
        waited.start();
        session.addEdit({ round, 7, bitAt(model, round, 7) });
        session.save();
        QTRY_VERIFY_WITH_TIMEOUT(session.isWaiting(), 5000);
        QVERIFY(waitingLong.size() == round || waitingLong.wait(5000));
        QVERIFY2(toldAfter >= 100, qPrintable(QStringLiteral("told after %1 ms").arg(toldAfter)));
        QVERIFY(watcher.waitForLooks(50)); // fifty more looks: told once
        QCOMPARE(waitingLong.size(), round);
        holder.release();
        QVERIFY(saved.wait(5000));
        QCOMPARE(readFile(file).toHex(' '), model.toHex(' '));
    }
    // No lock: saved at once.
    model = expectedAfterEdit(model, 5, 1, !bitAt(model, 5, 1));
    session.addEdit({ 5, 1, bitAt(model, 5, 1) });
    session.save();
    QVERIFY(saved.size() == 3 || saved.wait(5000));
    QCOMPARE(saved.size(), 3);
    QCOMPARE(int(saved.last().first().value<BlockFile::Result>().status), int(Status::Ok));
    QCOMPARE(readFile(file).toHex(' '), model.toHex(' '));
    QCOMPARE(waitingLong.size(), 2);
}

void TestEditSession::savedSoonAfterTheRelease()
{
    // With the lock looked at as often as it is by default, waiting edits
    // are written within moments of the release: eight releases, timed from
    // each release to the write's sync, add up to well under a second (at a
    // look every second they would add up to about four).
    const QString file = dir.filePath("soon.bin");
    QByteArray model = fixture();
    writeFile(file, model);
    EditSession session;
    std::atomic<qint64> syncedAt { 0 };
    QElapsedTimer clock;
    clock.start();
    session.setSyncFunction([&syncedAt, &clock](int fd) {
        syncedAt = clock.elapsed();
        return Blocks::syncAndClose(fd);
    });
    QVERIFY(session.load(file).status == Status::Ok);
    QSignalSpy saved(&session, &EditSession::saved);
    FileWatcher watcher(file);
    QVERIFY(watcher.isWatching());
    qint64 delays = 0;
    for (int round = 0; round < 8; ++round) {
        LockHolder holder(file);
        QVERIFY(holder.isLocked());
        model = expectedAfterEdit(model, round, 3, !bitAt(model, round, 3));
        session.addEdit({ round, 3, bitAt(model, round, 3) });
        session.save();
        QTRY_VERIFY_WITH_TIMEOUT(session.isWaiting(), 5000);
        QVERIFY(watcher.waitForLooks(1)); // the wait is under way
        const qint64 released = clock.elapsed();
        holder.release();
        QVERIFY(saved.wait(5000));
        delays += syncedAt - released;
    }
    QVERIFY2(delays < 2000, qPrintable(QStringLiteral("%1 ms in all").arg(delays)));
    QCOMPARE(readFile(file).toHex(' '), model.toHex(' '));
}

void TestEditSession::changeNoticedDuringASync()
{
    // Another program writes the file in place while a save's sync runs.
    // Its change is not reloaded over the sync; once the sync is over, the
    // session looks at the file again by itself and shows the change.
    const QString file = dir.filePath("during-sync.bin");
    QByteArray model = fixture();
    writeFile(file, model);
    EditSession session;
    SyncGate gate;
    session.setSyncFunction(gate.function(0));
    QVERIFY(session.load(file).status == Status::Ok);
    QSignalSpy saved(&session, &EditSession::saved);
    QSignalSpy reloaded(&session, &EditSession::reloaded);

    model = expectedAfterEdit(model, 6, 6, !bitAt(model, 6, 6));
    session.addEdit({ 6, 6, bitAt(model, 6, 6) });
    session.save();
    QVERIFY(session.isSyncing());
    QVERIFY(gate.isHolding());
    model.replace(200, 10, validBlock("during"));
    writeFile(file, model);
    session.fileChanged();
    QCoreApplication::processEvents();
    QVERIFY(reloaded.isEmpty());

    gate.open();
    QVERIFY(saved.wait(5000));
    QVERIFY(reloaded.size() == 1 || reloaded.wait(5000));
    QCOMPARE(session.image().toHex(' '), model.left(400).toHex(' '));
}

void TestEditSession::changedGivesTheEditsUp()
{
    // A save that finds the edited block cut off writes nothing and gives
    // the edit up: when the other program later fills the file again, the
    // next edit is saved on its bytes alone.
    const QString file = dir.filePath("given-up.bin");
    const QByteArray original = fixture();
    writeFile(file, original);
    EditSession session;
    QVERIFY(session.load(file).status == Status::Ok);
    QSignalSpy saved(&session, &EditSession::saved);

    LockHolder holder(file);
    QVERIFY(holder.isLocked());
    session.addEdit({ 30, 0, !bitAt(original, 30, 0) });
    session.save();
    QVERIFY(holder.write(original.left(25)));
    holder.release();
    QVERIFY(saved.wait(5000));
    QCOMPARE(int(saved.last().first().value<BlockFile::Result>().status), int(Status::Changed));
    QVERIFY(!session.hasUnsavedEdits());

    QByteArray theirs = original;
    theirs.replace(300, 10, validBlock("refilled"));
    writeFile(file, theirs);
    session.addEdit({ 1, 1, !bitAt(theirs, 1, 1) });
    session.save();
    QVERIFY(saved.size() == 2 || saved.wait(5000));
    QCOMPARE(readFile(file).toHex(' '),
        expectedAfterEdit(theirs, 1, 1, !bitAt(theirs, 1, 1)).toHex(' '));
}

void TestEditSession::changeNoticedDuringAWait()
{
    // Another program writes the file without the lock while the save
    // waits. Its change is not reloaded over the waiting edits; it is looked
    // at once they are saved, and by then the save has shown it.
    const QString file = dir.filePath("noticed.bin");
    const QByteArray original = fixture();
    writeFile(file, original);
    EditSession session;
    QVERIFY(session.load(file).status == Status::Ok);
    QSignalSpy saved(&session, &EditSession::saved);
    QSignalSpy reloaded(&session, &EditSession::reloaded);

    LockHolder holder(file);
    QVERIFY(holder.isLocked());
    const QByteArray mine = expectedAfterEdit(original, 0, 0, !bitAt(original, 0, 0));
    session.addEdit({ 0, 0, bitAt(mine, 0, 0) });
    session.save();
    QByteArray theirs = original;
    theirs.replace(100, 10, validBlock("unlocked"));
    writeFile(file, theirs);
    session.fileChanged();
    QVERIFY(reloaded.isEmpty());
    QCOMPARE(session.file().bytes(), original);

    holder.release();
    QVERIFY(saved.wait(5000));
    const QByteArray expected = expectedAfterEdit(theirs, 0, 0, bitAt(mine, 0, 0));
    QCOMPARE(int(saved.first().first().value<BlockFile::Result>().status), int(Status::Rebased));
    QCOMPARE(readFile(file).toHex(' '), expected.toHex(' '));
    QCOMPARE(session.file().bytes().toHex(' '), expected.toHex(' '));
    QVERIFY(reloaded.isEmpty()); // the file was as saved: nothing to read again

    // Without a wait, a notice reads the file again at once.
    theirs = expected;
    theirs.replace(200, 10, validBlock("later"));
    writeFile(file, theirs);
    session.fileChanged();
    QCOMPARE(reloaded.size(), 1);
    QCOMPARE(session.file().bytes().toHex(' '), theirs.toHex(' '));
}

void TestEditSession::syncOnItsOwnThread_data()
{
    QTest::addColumn<int>("syncError");
    QTest::newRow("the sync succeeds") << 0;
    QTest::newRow("the sync fails") << EIO;
}

void TestEditSession::syncOnItsOwnThread()
{
    // A save's sync runs while the test holds it. The edit is written and
    // shown, but saved() comes only once the sync is over; an edit made
    // meanwhile is saved next, also after a sync that failed.
    QFETCH(int, syncError);
    const QString file = dir.filePath(QStringLiteral("sync-%1.bin").arg(syncError));
    const QByteArray original = fixture();
    writeFile(file, original);
    EditSession session;
    SyncGate gate; // let go before the session ends
    session.setSyncFunction(gate.function(syncError));
    QVERIFY(session.load(file).status == Status::Ok);
    QSignalSpy saved(&session, &EditSession::saved);

    const QByteArray first = expectedAfterEdit(original, 1, 9, !bitAt(original, 1, 9));
    session.addEdit({ 1, 9, bitAt(first, 1, 9) });
    session.save();
    QVERIFY(session.isSyncing());
    QVERIFY(gate.isHolding());
    QCOMPARE(readFile(file), first); // written, not yet synced
    const QByteArray both = expectedAfterEdit(first, 30, 60, !bitAt(first, 30, 60));
    session.addEdit({ 30, 60, bitAt(both, 30, 60) });
    session.save();
    QCoreApplication::processEvents();
    QVERIFY(saved.isEmpty());
    QCOMPARE(readFile(file), first); // the second edit waits for the next save
    QVERIFY(!session.isWaiting()); // for its own sync, not for a lock

    gate.open();
    QVERIFY(saved.wait(5000));
    const auto firstSave = saved.first().first().value<BlockFile::Result>();
    QCOMPARE(int(firstSave.status), int(syncError ? Status::SaveFailed : Status::Ok));
    QCOMPARE(firstSave.code, syncError);
    QVERIFY(saved.size() == 2 || saved.wait(5000));
    QCOMPARE(int(saved.last().first().value<BlockFile::Result>().status), int(Status::Ok));
    QVERIFY(!session.isBusy());
    QCOMPARE(readFile(file).toHex(' '), both.toHex(' '));
    QCOMPARE(session.file().bytes().toHex(' '), both.toHex(' '));
}

void TestEditSession::lockWaitDisturbsNoWatcher()
{
    // Whoever watches the file (a build watcher, a sync client, a user's
    // inotifywait loop) sees it closed after writing only when the editor
    // wrote: not at each look at the lock while it waits, not at a reload.
    const QString file = dir.filePath("watched.bin");
    QByteArray model = fixture();
    writeFile(file, model);
    EditSession session;
    session.setLockRetryInterval(1);
    QVERIFY(session.load(file).status == Status::Ok);
    QSignalSpy saved(&session, &EditSession::saved);
    QSignalSpy reloaded(&session, &EditSession::reloaded);
    FileWatcher watcher(file);
    QVERIFY(watcher.isWatching());

    LockHolder holder(file);
    QVERIFY(holder.isLocked());
    model = expectedAfterEdit(model, 4, 4, !bitAt(model, 4, 4));
    session.addEdit({ 4, 4, bitAt(model, 4, 4) });
    session.save();
    QTRY_VERIFY_WITH_TIMEOUT(session.isWaiting(), 5000);
    QVERIFY(watcher.waitForLooks(100));
    QCOMPARE(watcher.closesAfterWriting(), 0);

    holder.release();
    QCOMPARE(watcher.closesAfterWriting(), 1); // the other program's, which opened it to write
    QVERIFY(saved.wait(5000));
    QCOMPARE(readFile(file).toHex(' '), model.toHex(' '));
    QCOMPARE(watcher.closesAfterWriting(), 1); // the save's own

    model.replace(50, 10, validBlock("theirs"));
    writeFile(file, model);
    QCOMPARE(watcher.closesAfterWriting(), 1); // theirs
    session.fileChanged();
    QCOMPARE(reloaded.size(), 1);
    QCOMPARE(session.image().toHex(' '), model.left(400).toHex(' '));
    QCOMPARE(watcher.closesAfterWriting(), 0);
}

void TestEditSession::syncThatNeverEnds()
{
    // A dying USB stick, a hard NFS mount whose server left: the sync does
    // not end. Whatever ends the session meanwhile neither waits for it nor
    // crashes when it does end; its worker goes once it is done.
    const QString file = dir.filePath("never.bin");
    const QByteArray original = fixture();
    writeFile(file, original);
    SyncGate gate;
    std::atomic<QThread *> syncThread { nullptr };
    auto *session = new EditSession;
    const EditSession::SyncFunction held = gate.function(0);
    session->setSyncFunction([&syncThread, held](int fd) {
        syncThread = QThread::currentThread();
        return held(fd);
    });
    QVERIFY(session->load(file).status == Status::Ok);
    session->addEdit({ 0, 0, !bitAt(original, 0, 0) });
    session->save();
    QVERIFY(session->isSyncing());
    QTRY_VERIFY_WITH_TIMEOUT(syncThread.load() != nullptr, 5000);
    const QPointer<QThread> worker = syncThread.load();
    QVERIFY(worker != QThread::currentThread());

    QElapsedTimer ending;
    ending.start();
    delete session;
    QVERIFY2(
        ending.elapsed() < EditSession::endWaitMs + 2000, "ending the session waited for its sync");
    QVERIFY(worker);

    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 5000);
    QCOMPARE(readFile(file), expectedAfterEdit(original, 0, 0, !bitAt(original, 0, 0)));
}

QTEST_GUILESS_MAIN(TestEditSession)
#include "tst_editsession.moc"
