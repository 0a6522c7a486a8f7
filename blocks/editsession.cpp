#include "editsession.h"

namespace Blocks {

EditSession::EditSession(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<BlockFile::Result>();
    retry.setInterval(lockRetryMs);
    connect(&retry, &QTimer::timeout, this, &EditSession::trySave);
}

void EditSession::save(const QList<QByteArray> &blocks)
{
    latest = blocks;
    // An edit made while a save waits for the lock joins that save.
    if (!isWaiting())
        trySave();
}

void EditSession::trySave()
{
    using Status = BlockFile::Status;
    const BlockFile::Result result = blockFile.save(latest, edits);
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
    // On the disk, or never to be: either way the next save starts afresh
    // from the blocks as they then are.
    edits.clear();
    emit saved(result);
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
    if (isWaiting()) {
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
