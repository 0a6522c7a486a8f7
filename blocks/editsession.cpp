#include "editsession.h"

#include <QThread>

namespace Blocks {

// Runs syncs on the session's worker thread, one after another.
class SyncWorker : public QObject
{
    Q_OBJECT

public:
    void run(int fd, const EditSession::SyncFunction &function) { emit synced(function(fd)); }

signals:
    void synced(int); // the error number, 0 for none
};

EditSession::EditSession(QObject *parent)
    : QObject(parent)
    , sync(syncAndClose)
{
    qRegisterMetaType<BlockFile::Result>();
    retry.setInterval(lockRetryMs);
    connect(&retry, &QTimer::timeout, this, &EditSession::trySave);
    slowSync.setSingleShot(true);
    slowSync.setInterval(slowSyncMs);
    connect(&slowSync, &QTimer::timeout, this, &EditSession::syncingLong);
}

EditSession::~EditSession()
{
    if (!worker)
        return;
    worker->quit();
    // A sync on an ordinary disk ends within milliseconds, and whoever opens
    // the file next finds its lock let go. One that does not end (a dying
    // USB stick, a hard NFS mount whose server left) holds up whoever ends
    // the session no longer than that: the worker finishes once it does,
    // and cleans up after itself.
    if (!worker->wait(endWaitMs)) {
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        if (!worker->isFinished())
            return;
    }
    delete worker;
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
        worker = new QThread; // no parent: it may outlive the session
        worker->setObjectName(QStringLiteral("sync"));
        syncer = new SyncWorker;
        syncer->moveToThread(worker);
        connect(worker, &QThread::finished, syncer, &QObject::deleteLater);
        connect(syncer, &SyncWorker::synced, this, &EditSession::syncDone);
        worker->start();
        if (!worker->isRunning()) {
            // No thread to be had: the sync runs here, as it did before
            // there was a worker, rather than not at all.
            delete syncer;
            delete worker;
            syncer = nullptr;
            worker = nullptr;
        }
    }
    if (!worker) {
        const int error = sync(fd);
        QMetaObject::invokeMethod(
            this, [this, error] { syncDone(error); }, Qt::QueuedConnection);
        return;
    }
    SyncWorker *const runner = syncer;
    QMetaObject::invokeMethod(
        runner, [runner, fd, function = sync] { runner->run(fd, function); }, Qt::QueuedConnection);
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

#include "editsession.moc"
