#include "checkbytes.h"

#include "layout.h"

namespace Blocks {

static bool hasOddParity(quint8 byte)
{
    int ones = 0;
    for (; byte; byte &= byte - 1)
        ++ones;
    return ones % 2 == 1;
}

CheckBytes computeCheckBytes(const QByteArray &block)
{
    CheckBytes check;
    const int present = qMin(int(block.size()), dataSize);
    for (int i = 0; i < present; ++i) {
        const auto byte = quint8(block.at(i));
        check.xorByte ^= byte;
        if (hasOddParity(byte))
            check.parityByte |= quint8(1u << parityBitPosition(i));
    }
    return check;
}

bool hasValidCheckBytes(const QByteArray &block)
{
    if (block.size() < blockSize)
        return false;
    const CheckBytes check = computeCheckBytes(block);
    return quint8(block.at(xorByteOffset)) == check.xorByte
        && quint8(block.at(parityByteOffset)) == check.parityByte;
}

} // namespace Blocks
