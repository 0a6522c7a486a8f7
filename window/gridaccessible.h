// The grid as assistive technology sees it: a table of forty rows whose bit
// cells are check boxes named by block, byte and bit ("Block 3, byte 2,
// bit 1"), whose hex cells say their byte ("A7"; the column and row headers
// say which byte of which block), and whose wrong check bytes say what they
// should be. A box's one action toggles it exactly as a click does.
//
// Changes are announced from the grid's model as they happen, whoever makes
// them, whenever a screen reader is listening: a box's new state and the
// byte and check bytes it leaves, a byte's new value, a check byte's mark.
// Nothing is made or sent while no assistive technology is running.
#pragma once

class QTableWidget;

namespace BlockGrid {

// Gives this grid, and no other table, its accessible interface and its
// announcements, for as long as it lives. Call once the grid exists.
void installAccessibility(QTableWidget *grid);

} // namespace BlockGrid
