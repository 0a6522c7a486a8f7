#include "editsession.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace Blocks {

// One thread that runs a session's syncs, one after another, and reports
// each to the session through its event loop. A plain thread with a queue:
// it needs no event loop of its own, so a hand-over costs one wake-up each
// way. It may outlive the session, which it then no longer reports to.
class SyncWorker
{
public:
    explicit SyncWorker(EditSession *session)
        : shared(std::make_shared<Shared>())
    {
        shared->session = session;
    }

    // False where no thread could be had.
    bool start()
    {
        try {
            thread = std::thread(run, shared);
        } catch (const std::system_error &) {
            return false;
        }
        return true;
    }

    // The session syncs one save at a time: the next is handed over only
    // once this one is reported.
    void sync(int fd, const EditSession::SyncFunction &function)
    {
        const std::lock_guard<std::mutex> guard(shared->mutex);
        Q_ASSERT(!shared->hasJob);
        shared->job = Job { fd, function };
        shared->hasJob = true;
        shared->changed.notify_all();
    }

    // The session ends: waits for the sync under way at most waitMs, then
    // leaves the thread to finish it alone.
    void end(int waitMs)
    {
        std::unique_lock<std::mutex> guard(shared->mutex);
        shared->session = nullptr;
        shared->stop = true;
        shared->changed.notify_all();
        const bool idle = shared->changed.wait_for(guard, std::chrono::milliseconds(waitMs),
            [this] { return !shared->hasJob && !shared->busy; });
        guard.unlock();
        if (idle)
            thread.join();
        else
            thread.detach();
    }

private:
    struct Job
    {
        int fd = -1;
        EditSession::SyncFunction function;
    };
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        Job job;
        bool hasJob = false; // handed over, not yet begun
        EditSession *session = nullptr; // none once it has ended
        bool busy = false;
        bool stop = false;
    };

    static void run(std::shared_ptr<Shared> shared)
    {
        std::unique_lock<std::mutex> guard(shared->mutex);
        for (;;) {
            shared->changed.wait(guard, [&] { return shared->stop || shared->hasJob; });
            if (!shared->hasJob)
                return;
            const Job job = shared->job;
            shared->hasJob = false;
            shared->busy = true;
            guard.unlock();
            const int error = job.function(job.fd);
            guard.lock();
            shared->busy = false;
            shared->changed.notify_all();
            // Posted while the session cannot end: it ends under this mutex.
            if (EditSession *const session = shared->session)
                QMetaObject::invokeMethod(
                    session, [session, error] { session->syncDone(error); }, Qt::QueuedConnection);
        }
    }

    std::shared_ptr<Shared> shared;
    std::thread thread;
};

EditSession::EditSession(QObject *parent)
    : QObject(parent)
    , sync(syncAndClose)
{
    qRegisterMetaType<BlockFile::Result>();
    retry.setInterval(lockRetryMs);
    connect(&retry, &QTimer::timeout, this, &EditSession::trySave);
    slowSync.setObjectName(QStringLiteral("slowSync"));
    slowSync.setSingleShot(true);
    slowSync.setInterval(slowSyncMs);
    connect(&slowSync, &QTimer::timeout, this, &EditSession::syncingLong);
}

// A sync on an ordinary disk ends within milliseconds, and whoever opens the
// file next finds its lock let go. One that does not end (a dying USB stick,
// a hard NFS mount whose server left) holds up whoever ends the session no
// longer than endWaitMs: the worker finishes it alone.
EditSession::~EditSession()
{
    if (worker)
        worker->end(endWaitMs);
}

BlockFile::Result EditSession::load(const QString &path)
{
    edits.clear();
    return blockFile.load(path);
}

void EditSession::save()
{
    // An edit made while a save waits for the lock, or while one syncs,
    // joins the next save.
    if (!isBusy())
        trySave();
}

void EditSession::trySave()
{
    using Status = BlockFile::Status;
    const auto tellIfLong = [this] {
        if (!toldWaiting && waited.elapsed() >= patienceMs) {
            toldWaiting = true;
            emit waitingLong();
        }
    };
    const auto waitForTheLock = [this, &tellIfLong] {
        if (!isWaiting()) {
            waited.start();
            retry.start();
        }
        tellIfLong();
    };
    // While another program holds the lock, the lock is only looked at:
    // trying it takes a descriptor open for writing, and each close of one
    // is news to everyone who watches the file.
    if (!blockFile.isLockFree()) {
        waitForTheLock();
        return;
    }
    int fd = -1;
    const BlockFile::Result result = blockFile.write(edits, &fd);
    if (result.status == Status::Busy) { // taken between the look and the try
        waitForTheLock();
        return;
    }
    endWait();
    if (fd >= 0) {
        written = result;
        editsSyncing = int(edits.size());
        syncing = true;
        slowSync.start();
        startSync(fd);
        return;
    }
    // Nothing to sync: the save is over. Edits another program made too, or
    // that the file no longer has room for, are done with; a failed save's
    // stay in the image, and go with the next.
    if (result.status == Status::AlreadyThere || result.status == Status::Changed)
        edits.clear();
    emit saved(result);
    followNoticedChange();
}

// The sync, which on slow media takes long, runs on the worker with the
// descriptor, and so the lock, until it ends.
void EditSession::startSync(int fd)
{
    if (!worker) {
        worker = std::make_unique<SyncWorker>(this);
        if (!worker->start())
            worker.reset();
    }
    if (worker) {
        worker->sync(fd, sync);
        return;
    }
    // No thread to be had: the sync runs here, as it did before there was a
    // worker, rather than not at all.
    const int error = sync(fd);
    const auto report = [this, error] { syncDone(error); };
    QMetaObject::invokeMethod(this, report, Qt::QueuedConnection);
}

void EditSession::syncDone(int error)
{
    syncing = false;
    slowSync.stop();
    const BlockFile::Result result = blockFile.finishSave(written, error);
    const bool newer = edits.size() > editsSyncing;
    // Those edits are on the disk now, or still only in the image: the next
    // save writes every byte again after a failure.
    if (error == 0)
        edits.erase(edits.begin(), edits.begin() + editsSyncing);
    editsSyncing = 0;
    emit saved(result);
    if (newer && !isBusy()) {
        trySave();
        return;
    }
    followNoticedChange();
}

void EditSession::endWait()
{
    retry.stop();
    toldWaiting = false;
}

void EditSession::followNoticedChange()
{
    if (changeNoticed && !isBusy()) {
        changeNoticed = false;
        fileChanged();
    }
}

void EditSession::discard()
{
    endWait();
    edits.erase(edits.begin() + editsSyncing, edits.end());
    // A failed save of the edits given up may have left its bytes: the
    // image is the file as it is.
    changeNoticed = changeNoticed || blockFile.hasFailedSave();
    followNoticedChange();
}

void EditSession::fileChanged()
{
    if (isBusy()) {
        changeNoticed = true;
        return;
    }
    // The window's own saves, and changes that leave the blocks and the
    // length alone, need no reload; but with no edits left to write again,
    // what a failed save left is read as it is.
    if (blockFile.isUnchanged() && (!edits.isEmpty() || !blockFile.hasFailedSave()))
        return;
    emit reloaded(blockFile.reload());
}

} // namespace Blocks
