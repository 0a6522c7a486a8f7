// The two check bytes that close every block, computed from its eight data
// bytes. Despite the historical "CRC" labels there is no polynomial: byte 8 is
// an XOR of the data bytes started at FF, byte 9 holds one parity bit per data
// byte.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace Blocks {

struct CheckBytes
{
    quint8 xorByte = 0xFF;
    quint8 parityByte = 0x00;
};

// Bit position in the parity byte that holds the parity of data byte i: the
// data bytes pair up (0 with 1, 2 with 3, ...) and the even byte of each pair
// takes the higher of the pair's two positions.
constexpr int parityBitPosition(int dataByte) { return dataByte ^ 1; }

// Computes both check bytes from data bytes 0..7 of block. Bytes the block
// does not have count as 00; the block's own check bytes are not read.
CheckBytes computeCheckBytes(const QByteArray &block);

// Puts the check bytes computed from data bytes 0..7 into bytes 8 and 9 of
// block, which holds ten bytes.
void storeCheckBytes(QByteArray &block);

// Whether the check byte at offset (xorByteOffset or parityByteOffset) is
// there and does not match the block's data bytes; *expected receives what
// it should be either way.
bool isWrongCheckByte(const QByteArray &block, int offset, quint8 *expected);

} // namespace Blocks
