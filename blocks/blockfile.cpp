#include "blockfile.h"

#include "checkbytes.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace Blocks {

// True for a path that exists as something other than a regular file or a
// directory: a FIFO, a device, a socket. Asks the file system directly, so a
// path that cannot be examined is left for the open to judge.
static bool isSpecialFile(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat status
    {
    };
    if (path.isEmpty() || stat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    return !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
#else
    Q_UNUSED(path)
    return false;
#endif
}

ReadResult readBlockFile(const QString &path)
{
    ReadResult result;
    QFile file(path);
    if (isSpecialFile(path)) {
        result.access = ReadResult::Access::Unreadable;
        result.error = QStringLiteral("not a regular file");
    } else if (file.open(QIODevice::ReadWrite)) {
        result.access = ReadResult::Access::ReadWrite;
    } else if (!path.isEmpty() && file.open(QIODevice::ReadOnly)) {
        result.access = ReadResult::Access::ReadOnly;
    } else if (!path.isEmpty()) {
        result.access = ReadResult::Access::Unreadable;
        result.error = file.errorString();
    }
    // A file that did not open reads as empty (the toolkit warns about it).
    result.bytes = file.readAll();
    file.close();
    return result;
}

QByteArray takeBlock(QByteArray &remaining)
{
    QByteArray block = remaining.left(blockSize);
    remaining.remove(0, block.size());
    return block;
}

bool writeBlockFile(const QString &path, const QList<QByteArray> &blocks, QString *error)
{
    QFile file(path);
    bool ok = file.open(QIODevice::ReadWrite);
    QString reason = ok ? QString() : file.errorString();
    if (ok) {
        // One write of all the blocks: the same bytes at the same offsets as
        // block after block, for less work per edit.
        const QByteArray all = blocks.join(QByteArray());
        if (file.write(all) != all.size()) {
            ok = false;
            reason = file.errorString();
        }
    } else {
        // Every block is still offered, so the toolkit's warning for each
        // lost write reaches the debug stream.
        for (const QByteArray &block : blocks)
            file.write(block);
    }
    if (file.isOpen()) {
        // QFile buffers the writes: a full disk shows up only here.
        if (!file.flush() && ok) {
            ok = false;
            reason = file.errorString();
        }
        file.close();
        if (file.error() != QFileDevice::NoError && ok) {
            ok = false;
            reason = file.errorString();
        }
    }
    if (error)
        *error = reason;
    return ok;
}

QList<int> completeShortBlocks(QList<QByteArray> &blocks, int lastRow)
{
    QList<int> completed;
    for (int row = 0; row <= lastRow && row < blocks.size(); ++row) {
        QByteArray &block = blocks[row];
        if (block.size() >= blockSize)
            continue;
        block = block.left(dataSize).leftJustified(dataSize, '\0');
        const CheckBytes check = computeCheckBytes(block);
        block.append(char(check.xorByte));
        block.append(char(check.parityByte));
        completed.append(row);
    }
    return completed;
}

} // namespace Blocks
