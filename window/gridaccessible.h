// The grid as assistive technology sees it: a table whose bit cells are
// check boxes named by block, byte and bit ("Block 3, byte 2, bit 1"), whose
// hex cells give block, byte and value ("Block 3, byte 2: A7"), and whose
// wrong check bytes say what they should be. A bit cell's one action toggles
// the box exactly as a click does. Every change of a box, a byte or a mark
// is announced.
//
// Nothing here runs unless an assistive technology asks: the interfaces are
// made on demand, the first time the grid is looked at.
#pragma once

class QTableWidget;

namespace BlockGrid {

// Gives the block grid (the form's "tableWidget", the program's one table)
// its accessible interface, for every grid made from now on. Cheap; safe to
// call more than once.
void installAccessibility();

} // namespace BlockGrid
