// Where things are in a block file: forty ten-byte blocks from offset 0, each
// eight data bytes followed by two check bytes. Bytes past the fortieth block
// belong to nobody here and are never read into the grid nor written.
#pragma once

namespace Blocks {

constexpr int blockCount = 40;
constexpr int blockSize = 10;
constexpr int dataSize = 8; // data bytes 0..7
constexpr int xorByteOffset = 8;
constexpr int parityByteOffset = 9;
// The part of the file that is the block list: bytes 0..399.
constexpr int blockAreaSize = blockCount * blockSize;

} // namespace Blocks
