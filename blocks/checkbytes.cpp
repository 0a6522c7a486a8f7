/*
 * Folds a block's data bytes into an XOR byte and a byte of parity bits; storing and checking
 * share that one computation.
 */
#include "checkbytes.h"

#include "layout.h"

namespace Blocks {

static bool hasOddParity(quint8 byte)
{
    int ones = 0;
    // Each pass clears the lowest set bit, so 0x0B takes three passes and is odd.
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
        // Odd data byte 0 sets bit 1 (0x02), odd byte 1 sets bit 0 (0x01).
        if (hasOddParity(byte))
            check.parityByte |= quint8(1u << parityBitPosition(i));
    }
    return check;
}

void storeCheckBytes(QByteArray &block)
{
    Q_ASSERT(block.size() >= blockSize);
    const CheckBytes check = computeCheckBytes(block);
    block[xorByteOffset] = char(check.xorByte);
    block[parityByteOffset] = char(check.parityByte);
}

// An offset other than xorByteOffset is compared with the parity byte.
bool isWrongCheckByte(const QByteArray &block, int offset, quint8 *expected)
{
    const CheckBytes check = computeCheckBytes(block);
    *expected = offset == xorByteOffset ? check.xorByte : check.parityByte;
    return offset < block.size() && quint8(block.at(offset)) != *expected;
}

} // namespace Blocks
