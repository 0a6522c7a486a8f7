// The block file on disk: forty ten-byte blocks from offset 0, read once when
// a file is opened and written back whole after every edit. Bytes past the
// fortieth block belong to nobody here and are never touched.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace Blocks {

constexpr int blockCount = 40;
constexpr int blockSize = 10;
constexpr int dataSize = 8; // data bytes 0..7; byte 8 is the XOR check byte, byte 9 the parity byte
constexpr int xorByteOffset = 8;
constexpr int parityByteOffset = 9;

struct ReadResult
{
    enum class Access {
        NoFile, // no path was given
        ReadWrite, // opened for reading and writing: edits can be saved
        ReadOnly, // readable only: shown, but saves will fail
        Unreadable, // nothing could be read; error says why
    };

    QByteArray bytes;
    Access access = Access::NoFile;
    QString error;
};

// Reads every byte of the file at path. A path whose file does not exist is
// created empty, as opening it for writing does. Anything that exists but is
// not a regular file or a directory (a FIFO, a device) is refused unopened:
// reading one could block or never end.
ReadResult readBlockFile(const QString &path);

// Removes the next block, up to ten bytes, from the front of remaining and
// returns it; an empty array once remaining is used up.
QByteArray takeBlock(QByteArray &remaining);

// Writes every block, each with its full length, from offset 0 of the file at
// path, without truncating it. Returns false and sets error (when given) if
// the file could not be opened, written, flushed or closed.
bool writeBlockFile(const QString &path, const QList<QByteArray> &blocks, QString *error = nullptr);

// Completes every block among blocks[0..lastRow] that holds fewer than ten
// bytes: missing data bytes become 00 and both check bytes are computed from
// the data bytes. Returns the rows it changed. Completing the blocks before an
// edit keeps every later block at its offset when the file is written back.
QList<int> completeShortBlocks(QList<QByteArray> &blocks, int lastRow);

} // namespace Blocks
