// Filling the grid: one row per block, ten hex cells followed by sixty-four
// check boxes. Functions over a QTableWidget, so the window only decides when
// rows are added or refreshed.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QString>

class QTableWidget;

namespace BlockGrid {

constexpr int hexColumnCount = 10; // data bytes 0..7, then the two check bytes
constexpr int firstBitColumn = 10;
constexpr int columnCount = 74;

// The bit index shown by a grid column: columns 10..73 hold bits 0..63.
// Columns 0..9 give a negative index, which addresses no bit.
constexpr int bitOfColumn(int column) { return column - firstBitColumn; }

// Two uppercase hex digits, "00" for zero.
QString hexText(quint8 byte);

// The byte at index as hex text, or empty text when the block is too short
// to have it.
QString hexTextAt(const QByteArray &block, int index);

// "1".."8", "C", "C2", then "1".."8" for each of the eight bit groups. Left
// out of translation: they name byte and bit positions, not words.
void labelColumns(QTableWidget *table);

// A fixed-width font in which every hex text "00".."FF" fits a cell of the
// grid's default column width, text margins included. The style's default
// font elides two digits in so narrow a column.
QFont hexCellFont(const QTableWidget *table);

// Appends a row for block: hex cells for bytes 0..9 and check boxes for the
// sixty-four data bits. Bytes the block lacks show as empty hex cells and
// cleared boxes. Every cell placed reports cellChanged, so rows must be added
// while nothing listens.
void appendBlockRow(QTableWidget *table, const QByteArray &block, const QFont &hexFont);

// Has the grid draw the marks below in a red readable on any palette, on
// the current cell too, and the grey groups in a shade of the palette.
void installCheckByteMarks(QTableWidget *table);
// The grey of the groups of boxes on a palette's base and text colours.
QColor stripeColour(const QColor &base, const QColor &text);
// The red of a wrong check byte on a cell of the colour background: at
// least 4.5:1 against it.
QColor readableRed(const QColor &background);

// Marks each check byte of the row that differs from the one its data bytes
// give: red, underlined and framed text and a tooltip "Expected XX". Clears
// the marks of check bytes that are right, and of check bytes the block
// does not have.
void markCheckBytes(QTableWidget *table, int row, const QByteArray &block);

// Rewrites the hex texts of an existing row from block.
void showBlockBytes(QTableWidget *table, int row, const QByteArray &block);

// Rewrites a whole existing row from block: hex texts, boxes and marks.
// Cells already showing what they must are left alone.
void showBlock(QTableWidget *table, int row, const QByteArray &block);

} // namespace BlockGrid
