// Addressing of the sixty-four data bits of a block. Bit index 0 is the most
// significant bit of data byte 0 and bit index 63 the least significant bit of
// data byte 7, so the bits read left to right in the same order as the bytes'
// hex digits.
#pragma once

#include "layout.h"

#include <QByteArray>
#include <QtGlobal>

namespace Blocks {

constexpr int bitCount = dataSize * 8;

constexpr bool isDataBit(int bit) { return bit >= 0 && bit < bitCount; }
constexpr int byteIndexOfBit(int bit) { return bit / 8; }
// Position within the byte, 0 being the least significant bit.
constexpr int bitPositionOfBit(int bit) { return 7 - bit % 8; }
constexpr quint8 maskOfBit(int bit) { return quint8(0x80u >> (bit % 8)); }

// The byte with the data bit's position in it set (value true) or cleared.
constexpr quint8 withBit(quint8 byte, int bit, bool value)
{
    return value ? quint8(byte | maskOfBit(bit)) : quint8(byte & ~maskOfBit(bit));
}

// The value of a data bit; a byte the block does not have reads as 00.
inline bool testBlockBit(const QByteArray &block, int bit)
{
    const int index = byteIndexOfBit(bit);
    return index < block.size() && (quint8(block.at(index)) & maskOfBit(bit));
}

} // namespace Blocks
