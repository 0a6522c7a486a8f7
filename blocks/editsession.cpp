#include "editsession.h"

namespace Blocks {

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

// A window closes only once its syncs are done; anything else that ends the
// session first waits for the one running, which holds the file's lock.
EditSession::~EditSession()
{
    if (syncThread.joinable())
        syncThread.join();
}

void EditSession::save(const QList<QByteArray> &blocks)
{
    latest = blocks;
    // An edit made while a save waits for the lock, or while one syncs,
    // joins the next save.
    if (!isBusy())
        trySave();
}

void EditSession::trySave()
{
    using Status = BlockFile::Status;
    int fd = -1;
    const BlockFile::Result result = blockFile.write(latest, edits, &fd);
    if (result.status == Status::Busy) {
        if (!retry.isActive()) {
            waited.start();
            retry.start();
        }
        if (!toldWaiting && waited.elapsed() >= patienceMs) {
            toldWaiting = true;
            emit waitingLong();
        }
        return;
    }
    retry.stop();
    toldWaiting = false;
    if (fd < 0) {
        // Nothing to sync: the save is over, whichever way it went, and the
        // next one starts afresh from the blocks as they then are.
        edits.clear();
        emit saved(result);
        followNoticedChange();
        return;
    }
    // Written: the sync, which on slow media takes long, runs on a thread
    // of its own with the descriptor, and so the lock, until it ends.
    written = result;
    editsSyncing = int(edits.size());
    syncing = true;
    slowSync.start();
    Q_ASSERT(!syncThread.joinable()); // the last sync was joined as it ended
    syncThread = std::thread([this, fd, function = sync] {
        const int error = function(fd);
        const auto done = [this, error] { syncDone(error); };
        QMetaObject::invokeMethod(this, done, Qt::QueuedConnection);
    });
}

void EditSession::syncDone(int error)
{
    syncThread.join();
    syncing = false;
    slowSync.stop();
    const BlockFile::Result result = blockFile.finishSave(written, error);
    // Those edits are on the disk, or never to be; the ones made since go
    // with the next save, which writes every byte again after a failure.
    edits.erase(edits.begin(), edits.begin() + qMin(editsSyncing, int(edits.size())));
    editsSyncing = 0;
    emit saved(result);
    if (!edits.isEmpty()) {
        trySave();
        return;
    }
    followNoticedChange();
}

void EditSession::followNoticedChange()
{
    if (changeNoticed) {
        changeNoticed = false;
        fileChanged();
    }
}

void EditSession::discard()
{
    retry.stop();
    toldWaiting = false;
    changeNoticed = false;
    edits.clear();
}

void EditSession::fileChanged()
{
    if (isBusy()) {
        changeNoticed = true;
        return;
    }
    // The window's own saves, and changes that leave the blocks and the
    // length alone, need no reload.
    if (blockFile.isUnchanged())
        return;
    emit reloaded(blockFile.reload());
}

} // namespace Blocks
