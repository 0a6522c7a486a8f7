#include "gridaccessible.h"

#include "blockgrid.h"
#include "layout.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QSet>
#include <QTableWidget>
#include <QTimer>

#include <cstdint>
#include <utility>

namespace BlockGrid {

namespace {

QString tr(const char *text) { return QCoreApplication::translate("BlockGrid", text); }

// What a grid column shows: a data byte, a check byte, or a bit of a data
// byte. Numbered from 1 as the headers number them.
struct Column
{
    enum Kind : std::uint8_t { DataByte, CheckByte, Bit } kind;
    int byte; // 1..8 for data bytes and bits
    int bit; // 1..8, most significant first, for bits
};

Column columnOf(int col)
{
    if (col < Blocks::dataSize)
        return { Column::DataByte, col + 1, 0 };
    if (col < firstBitColumn)
        return { Column::CheckByte, 0, 0 };
    const int bit = bitOfColumn(col);
    return { Column::Bit, bit / 8 + 1, bit % 8 + 1 };
}

bool isBitColumn(int col) { return columnOf(col).kind == Column::Bit; }

QString checkByteLabel(int col) { return col == Blocks::xorByteOffset ? "C" : "C2"; }

QString columnName(int col)
{
    const Column column = columnOf(col);
    switch (column.kind) {
    case Column::DataByte:
        return tr("Byte %1").arg(column.byte);
    case Column::CheckByte:
        return tr("Check byte %1").arg(checkByteLabel(col));
    case Column::Bit:
        break;
    }
    return tr("Byte %1, bit %2").arg(column.byte).arg(column.bit);
}

QString rowName(int row) { return tr("Block %1").arg(row + 1); }

QString hexAt(const QTableWidget *grid, int row, int col)
{
    const QTableWidgetItem *item = grid->item(row, col);
    const QString value = item ? item->text() : QString();
    return value.isEmpty() ? tr("no byte") : value;
}

// A box says where it is: a screen reader names a check box's column header
// only now and then. A hex cell says only its byte, which its column header
// and row header place; a screen reader speaks those with it.
QString cellName(const QTableWidget *grid, int row, int col)
{
    const Column column = columnOf(col);
    if (column.kind == Column::Bit)
        return tr("Block %1, byte %2, bit %3").arg(row + 1).arg(column.byte).arg(column.bit);
    return hexAt(grid, row, col);
}

// A box tells the byte it is in and the block's check bytes, so that the
// outcome of toggling it is heard with its new state. A check byte that does
// not match its data bytes carries the value it should have as its tooltip;
// the description gives it without hovering.
QString cellDescription(const QTableWidget *grid, int row, int col)
{
    const Column column = columnOf(col);
    if (column.kind == Column::Bit) {
        return tr("Byte %1: %2. Check bytes: %3 %4")
            .arg(column.byte)
            .arg(hexAt(grid, row, column.byte - 1), hexAt(grid, row, Blocks::xorByteOffset),
                hexAt(grid, row, Blocks::parityByteOffset));
    }
    const QTableWidgetItem *item = grid->item(row, col);
    if (column.kind != Column::CheckByte || !item || item->toolTip().isEmpty())
        return QString();
    return tr("Wrong check byte. %1").arg(item->toolTip());
}

bool isChecked(const QTableWidgetItem *item)
{
    return item && item->data(Qt::CheckStateRole).toInt() == Qt::Checked;
}

QRect onScreen(const QWidget *widget, const QRect &rect)
{
    return QRect(widget->mapToGlobal(rect.topLeft()), rect.size());
}

// What every child of the grid shares: it belongs to the grid, has no
// children of its own, and is invalid once the grid is gone.
class GridChild : public QAccessibleInterface
{
public:
    explicit GridChild(QTableWidget *grid)
        : grid(grid)
    {
    }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override
    {
        const QAccessibleInterface *table = parent();
        return table ? table->window() : nullptr;
    }
    QAccessibleInterface *parent() const override
    {
        return QAccessible::queryAccessibleInterface(grid.data());
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *focusChild() const override { return nullptr; }
    void setText(QAccessible::Text, const QString &) override { }

    const QPointer<QTableWidget> grid;
};

// A cell: a check box for a data bit, or a byte.
class CellAccessible : public GridChild,
                       public QAccessibleTableCellInterface,
                       public QAccessibleActionInterface
{
public:
    CellAccessible(QTableWidget *grid, int row, int col)
        : GridChild(grid)
        , row(row)
        , col(col)
    {
    }

    bool isValid() const override
    {
        return grid && row < grid->rowCount() && col < grid->columnCount();
    }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return QString();
        switch (t) {
        case QAccessible::Name:
            return cellName(grid, row, col);
        case QAccessible::Description:
            return cellDescription(grid, row, col);
        case QAccessible::Value:
            return isBitColumn(col) ? QString() : grid->item(row, col)->text();
        default:
            return QString();
        }
    }
    QRect rect() const override
    {
        if (!isValid())
            return QRect();
        return onScreen(grid->viewport(), grid->visualRect(grid->model()->index(row, col)));
    }
    QAccessible::Role role() const override
    {
        return isBitColumn(col) ? QAccessible::CheckBox : QAccessible::Cell;
    }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        const QModelIndex index = grid->model()->index(row, col);
        state.focusable = true;
        state.selectable = true;
        state.selected = isSelected();
        state.focused = grid->hasFocus() && grid->currentIndex() == index;
        if (!grid->viewport()->rect().intersects(grid->visualRect(index)))
            state.offscreen = true;
        if (isBitColumn(col)) {
            state.checkable = true;
            state.checked = isChecked(grid->item(row, col));
        } else {
            state.readOnly = true; // typed text is never taken as data
        }
        return state;
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableCellInterface)
            return static_cast<QAccessibleTableCellInterface *>(this);
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        return nullptr;
    }

    // The cell in its table.
    bool isSelected() const override
    {
        return grid->selectionModel()->isSelected(grid->model()->index(row, col));
    }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QList<QAccessibleInterface *> columnHeaderCells() const override;
    QList<QAccessibleInterface *> rowHeaderCells() const override;
    int columnIndex() const override { return col; }
    int rowIndex() const override { return row; }
    QAccessibleInterface *table() const override { return parent(); }

    // A box's one action toggles it as a click does: the grid reports the
    // change, and the window edits and saves the file.
    QStringList actionNames() const override
    {
        return isValid() && isBitColumn(col) ? QStringList { toggleAction() } : QStringList();
    }
    void doAction(const QString &name) override
    {
        if (name != toggleAction() || !isValid() || !isBitColumn(col))
            return;
        if (QTableWidgetItem *item = grid->item(row, col))
            item->setCheckState(isChecked(item) ? Qt::Unchecked : Qt::Checked);
    }
    QStringList keyBindingsForAction(const QString &name) const override
    {
        return name == toggleAction() ? QStringList { QStringLiteral("Space") } : QStringList();
    }

    const int row;
    const int col;
};

// The header of a column (its byte, check byte or bit) or of a row (its block).
class HeaderAccessible : public GridChild
{
public:
    HeaderAccessible(QTableWidget *grid, Qt::Orientation orientation, int section)
        : GridChild(grid)
        , orientation(orientation)
        , section(section)
    {
    }

    bool isValid() const override
    {
        return grid
            && section < (orientation == Qt::Horizontal ? grid->columnCount() : grid->rowCount());
    }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid() || t != QAccessible::Name)
            return QString();
        return orientation == Qt::Horizontal ? columnName(section) : rowName(section);
    }
    QRect rect() const override
    {
        if (!isValid())
            return QRect();
        const QHeaderView *header = this->header();
        const int position = header->sectionViewportPosition(section);
        const QRect area = orientation == Qt::Horizontal
            ? QRect(position, 0, header->sectionSize(section), header->height())
            : QRect(0, position, header->width(), header->sectionSize(section));
        return onScreen(header->viewport(), area);
    }
    QAccessible::Role role() const override
    {
        return orientation == Qt::Horizontal ? QAccessible::ColumnHeader : QAccessible::RowHeader;
    }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.invalid = !isValid();
        return state;
    }

    const Qt::Orientation orientation;
    const int section;

private:
    QHeaderView *header() const
    {
        return orientation == Qt::Horizontal ? grid->horizontalHeader() : grid->verticalHeader();
    }
};

// The corner above the row headers: it says nothing and does nothing.
class CornerAccessible : public GridChild
{
public:
    using GridChild::GridChild;
    bool isValid() const override { return grid; }
    QString text(QAccessible::Text) const override { return QString(); }
    QRect rect() const override { return QRect(); }
    QAccessible::Role role() const override { return QAccessible::Pane; }
    QAccessible::State state() const override { return QAccessible::State(); }
};

// The grid: a table whose children are laid out as the toolkit's own item
// views lay them out, so that the view's focus and selection events name the
// right child: the corner and the column headers first, then each row as its
// header followed by its cells. Children are made the first time they are
// asked for, and go with the grid.
class GridAccessible : public QAccessibleWidget, public QAccessibleTableInterface
{
public:
    explicit GridAccessible(QTableWidget *grid)
        : QAccessibleWidget(grid, QAccessible::Table)
    {
    }
    ~GridAccessible() override
    {
        for (QAccessible::Id id : std::as_const(children))
            QAccessible::deleteAccessibleInterface(id);
    }

    QTableWidget *grid() const { return static_cast<QTableWidget *>(widget()); }

    // The child at (row, col) of the grid with its headers: row -1 is the
    // column headers' row, column -1 the row headers' column.
    QAccessibleInterface *childAtCell(int row, int col) const
    {
        const quint64 key = quint64(quint32(row + 1)) << 32 | quint32(col + 1);
        if (const QAccessible::Id id = children.value(key))
            return QAccessible::accessibleInterface(id);
        QAccessibleInterface *made;
        if (row >= 0 && col >= 0)
            made = new CellAccessible(grid(), row, col);
        else if (row >= 0)
            made = new HeaderAccessible(grid(), Qt::Vertical, row);
        else if (col >= 0)
            made = new HeaderAccessible(grid(), Qt::Horizontal, col);
        else
            made = new CornerAccessible(grid());
        children.insert(key, QAccessible::registerAccessibleInterface(made));
        return made;
    }

    int childCount() const override
    {
        return (grid()->rowCount() + columnHeaders()) * (grid()->columnCount() + rowHeaders());
    }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        const int width = grid()->columnCount() + rowHeaders();
        return childAtCell(index / width - columnHeaders(), index % width - rowHeaders());
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        int row = -1, col = -1;
        if (const auto *cell = dynamic_cast<const CellAccessible *>(child)) {
            row = cell->row;
            col = cell->col;
        } else if (const auto *header = dynamic_cast<const HeaderAccessible *>(child)) {
            (header->orientation == Qt::Horizontal ? col : row) = header->section;
        } else if (!dynamic_cast<const CornerAccessible *>(child)) {
            return -1;
        }
        const auto *ours = static_cast<const GridChild *>(child);
        if (ours->grid != grid() || !child->isValid())
            return -1;
        return (row + columnHeaders()) * (grid()->columnCount() + rowHeaders()) + col
            + rowHeaders();
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QPoint point = grid()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = grid()->indexAt(point);
        if (index.isValid() && grid()->viewport()->rect().contains(point))
            return childAtCell(index.row(), index.column());
        return nullptr;
    }
    QAccessibleInterface *focusChild() const override
    {
        const QModelIndex current = grid()->currentIndex();
        if (!grid()->hasFocus() || !current.isValid())
            return nullptr;
        return childAtCell(current.row(), current.column());
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // The table.
    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    QAccessibleInterface *cellAt(int row, int col) const override
    {
        if (row < 0 || col < 0 || row >= rowCount() || col >= columnCount())
            return nullptr;
        return childAtCell(row, col);
    }
    int selectedCellCount() const override
    {
        return grid()->selectionModel()->selectedIndexes().size();
    }
    QList<QAccessibleInterface *> selectedCells() const override
    {
        QList<QAccessibleInterface *> selected;
        for (const QModelIndex &index : grid()->selectionModel()->selectedIndexes())
            selected << childAtCell(index.row(), index.column());
        return selected;
    }
    QString columnDescription(int col) const override { return columnName(col); }
    QString rowDescription(int row) const override { return rowName(row); }
    int selectedColumnCount() const override { return selectedColumns().size(); }
    int selectedRowCount() const override { return selectedRows().size(); }
    int columnCount() const override { return grid()->columnCount(); }
    int rowCount() const override { return grid()->rowCount(); }
    QList<int> selectedColumns() const override
    {
        QList<int> columns;
        for (const QModelIndex &index : grid()->selectionModel()->selectedColumns())
            columns << index.column();
        return columns;
    }
    QList<int> selectedRows() const override
    {
        QList<int> rows;
        for (const QModelIndex &index : grid()->selectionModel()->selectedRows())
            rows << index.row();
        return rows;
    }
    bool isColumnSelected(int col) const override
    {
        return grid()->selectionModel()->isColumnSelected(col, QModelIndex());
    }
    bool isRowSelected(int row) const override
    {
        return grid()->selectionModel()->isRowSelected(row, QModelIndex());
    }
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    // Changes are announced from the model, which says which roles changed.
    void modelChange(QAccessibleTableModelChangeEvent *) override { }

private:
    int columnHeaders() const { return grid()->horizontalHeader()->isHidden() ? 0 : 1; }
    int rowHeaders() const { return grid()->verticalHeader()->isHidden() ? 0 : 1; }

    mutable QHash<quint64, QAccessible::Id> children;
};

QList<QAccessibleInterface *> CellAccessible::columnHeaderCells() const
{
    auto *table = dynamic_cast<GridAccessible *>(parent());
    return table ? QList<QAccessibleInterface *> { table->childAtCell(-1, col) }
                 : QList<QAccessibleInterface *>();
}

QList<QAccessibleInterface *> CellAccessible::rowHeaderCells() const
{
    auto *table = dynamic_cast<GridAccessible *>(parent());
    return table ? QList<QAccessibleInterface *> { table->childAtCell(row, -1) }
                 : QList<QAccessibleInterface *>();
}

void send(QAccessibleInterface *about, QAccessible::Event type)
{
    QAccessibleEvent event(about, type);
    QAccessible::updateAccessibility(&event);
}

// One cell's change, as the model reports it with the roles that changed. A
// cell placed or replaced whole (no roles: the rows being filled) is not a
// change anybody made.
void announceChange(GridAccessible *table, int row, int col, const QVector<int> &roles)
{
    QAccessibleInterface *cell = table->childAtCell(row, col);
    if (isBitColumn(col) && roles.contains(Qt::CheckStateRole)) {
        QAccessible::State checked;
        checked.checked = true;
        QAccessibleStateChangeEvent event(cell, checked);
        QAccessible::updateAccessibility(&event);
        send(cell, QAccessible::DescriptionChanged);
    }
    if (!isBitColumn(col) && roles.contains(Qt::DisplayRole))
        send(cell, QAccessible::NameChanged);
    if (columnOf(col).kind == Column::CheckByte && roles.contains(Qt::ToolTipRole))
        send(cell, QAccessible::DescriptionChanged);
}

// When the grid gets the keyboard focus (the window appears, the user tabs
// back to it), a screen reader hears the cell the keyboard is on, not only
// that there is a table: the toolkit says which cell only when the cell
// changes. Told once the focus has settled, a moment after the window's
// activation and the table's own focus, which a screen reader would
// otherwise take for the last word.
class FocusFollower : public QObject
{
public:
    static constexpr int settleMs = 150;

    explicit FocusFollower(QTableWidget *grid)
        : QObject(grid)
        , grid(grid)
    {
        settled.setSingleShot(true);
        settled.setInterval(settleMs);
        connect(&settled, &QTimer::timeout, this, &FocusFollower::announceCurrentCell);
        grid->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::FocusIn && QAccessible::isActive())
            settled.start();
        return false;
    }

private:
    void announceCurrentCell()
    {
        QAccessibleInterface *table = QAccessible::queryAccessibleInterface(grid);
        QAccessibleInterface *current = table ? table->focusChild() : nullptr;
        if (!current)
            return;
        QAccessibleEvent focus(grid, QAccessible::Focus);
        focus.setChild(table->indexOfChild(current));
        QAccessible::updateAccessibility(&focus);
    }

    QTableWidget *const grid;
    QTimer settled;
};

// The grids that have their interface here: only these, never any other
// table of the program.
QSet<QObject *> &grids()
{
    static QSet<QObject *> registered;
    return registered;
}

QAccessibleInterface *gridFactory(const QString &, QObject *object)
{
    if (!grids().contains(object))
        return nullptr;
    return new GridAccessible(static_cast<QTableWidget *>(object));
}

} // namespace

void installAccessibility(QTableWidget *grid)
{
    static const bool installed = (QAccessible::installFactory(gridFactory), true);
    Q_UNUSED(installed);
    grids().insert(grid);
    QObject::connect(grid, &QObject::destroyed, [grid] { grids().remove(grid); });
    // A screen reader that was already listening while the grid was being
    // made may have been given the toolkit's own table for it.
    if (QAccessible::isActive()) {
        QAccessibleInterface *given = QAccessible::queryAccessibleInterface(grid);
        if (given && !dynamic_cast<GridAccessible *>(given))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(given));
    }
    new FocusFollower(grid);
    QObject::connect(grid->model(), &QAbstractItemModel::dataChanged, grid,
        [grid](
            const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles) {
            if (!QAccessible::isActive() || roles.isEmpty())
                return;
            auto *table =
                dynamic_cast<GridAccessible *>(QAccessible::queryAccessibleInterface(grid));
            if (!table)
                return;
            for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
                for (int col = topLeft.column(); col <= bottomRight.column(); ++col)
                    announceChange(table, row, col, roles);
            }
        });
}

} // namespace BlockGrid
