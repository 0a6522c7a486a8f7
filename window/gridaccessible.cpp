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
#include <QTableWidget>

namespace BlockGrid {

namespace {

QString tr(const char *text) { return QCoreApplication::translate("BlockGrid", text); }

// What a grid column shows: a data byte, a check byte, or a bit of a data
// byte. Numbered from 1 as the headers number them.
struct Column
{
    enum Kind { DataByte, CheckByte, Bit } kind;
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

QString cellName(const QTableWidget *grid, int row, int col)
{
    const Column column = columnOf(col);
    if (column.kind == Column::Bit)
        return tr("Block %1, byte %2, bit %3").arg(row + 1).arg(column.byte).arg(column.bit);
    const QTableWidgetItem *item = grid->item(row, col);
    QString value = item ? item->text() : QString();
    if (value.isEmpty())
        value = tr("no byte");
    if (column.kind == Column::DataByte)
        return tr("Block %1, byte %2: %3").arg(row + 1).arg(column.byte).arg(value);
    return tr("Block %1, check byte %2: %3").arg(row + 1).arg(checkByteLabel(col), value);
}

// A check byte that does not match its data bytes carries the value it
// should have as its tooltip; the description gives it without hovering.
QString cellDescription(const QTableWidget *grid, int row, int col)
{
    const QTableWidgetItem *item = grid->item(row, col);
    if (columnOf(col).kind != Column::CheckByte || !item || item->toolTip().isEmpty())
        return QString();
    return tr("Wrong check byte. %1").arg(item->toolTip());
}

bool isChecked(const QTableWidgetItem *item)
{
    return item && item->data(Qt::CheckStateRole).toInt() == Qt::Checked;
}

// A cell of the grid, or a header: row -1 is the column headers' row and
// column -1 the row headers' column (both -1: the corner).
class CellAccessible : public QAccessibleInterface,
                       public QAccessibleTableCellInterface,
                       public QAccessibleActionInterface
{
public:
    CellAccessible(QTableWidget *grid, int row, int col)
        : grid(grid)
        , row(row)
        , col(col)
    {
    }

    bool isValid() const override
    {
        return grid && row < grid->rowCount() && col < grid->columnCount();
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

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return QString();
        if (row < 0 || col < 0)
            return t == QAccessible::Name ? headerName() : QString();
        switch (t) {
        case QAccessible::Name:
            return cellName(grid, row, col);
        case QAccessible::Description:
            return cellDescription(grid, row, col);
        case QAccessible::Value:
            return isBit() ? QString() : grid->item(row, col)->text();
        default:
            return QString();
        }
    }
    void setText(QAccessible::Text, const QString &) override { }

    QRect rect() const override
    {
        if (!isValid() || (row < 0 && col < 0))
            return QRect();
        if (row < 0) {
            const QHeaderView *header = grid->horizontalHeader();
            return QRect(
                header->viewport()->mapToGlobal(QPoint(header->sectionViewportPosition(col), 0)),
                QSize(header->sectionSize(col), header->height()));
        }
        if (col < 0) {
            const QHeaderView *header = grid->verticalHeader();
            return QRect(
                header->viewport()->mapToGlobal(QPoint(0, header->sectionViewportPosition(row))),
                QSize(header->width(), header->sectionSize(row)));
        }
        const QRect cell = grid->visualRect(grid->model()->index(row, col));
        return QRect(grid->viewport()->mapToGlobal(cell.topLeft()), cell.size());
    }

    QAccessible::Role role() const override
    {
        if (row < 0 && col < 0)
            return QAccessible::Pane;
        if (row < 0)
            return QAccessible::ColumnHeader;
        if (col < 0)
            return QAccessible::RowHeader;
        return isBit() ? QAccessible::CheckBox : QAccessible::Cell;
    }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        if (row < 0 || col < 0)
            return state;
        const QModelIndex index = grid->model()->index(row, col);
        state.focusable = true;
        state.selectable = true;
        state.selected = isSelected();
        state.focused = grid->hasFocus() && grid->currentIndex() == index;
        if (!grid->viewport()->rect().intersects(grid->visualRect(index)))
            state.offscreen = true;
        if (isBit()) {
            state.checkable = true;
            state.checked = isChecked(grid->item(row, col));
        } else {
            state.readOnly = true; // typed text is never taken as data
        }
        return state;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (row < 0 || col < 0)
            return nullptr;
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
        return isValid() && isBit() ? QStringList { toggleAction() } : QStringList();
    }
    void doAction(const QString &name) override
    {
        if (name != toggleAction() || !isValid() || !isBit())
            return;
        QTableWidgetItem *item = grid->item(row, col);
        if (item)
            item->setCheckState(isChecked(item) ? Qt::Unchecked : Qt::Checked);
    }
    QStringList keyBindingsForAction(const QString &name) const override
    {
        return name == toggleAction() ? QStringList { QStringLiteral("Space") } : QStringList();
    }

    const QPointer<QTableWidget> grid;
    const int row;
    const int col;

private:
    bool isBit() const { return columnOf(col).kind == Column::Bit; }
    QString headerName() const
    {
        if (row < 0 && col < 0)
            return QString();
        return row < 0 ? columnName(col) : rowName(row);
    }
};

// The grid: a table whose children are laid out as the toolkit's own item
// views lay them out, so that the view's focus and selection events name the
// right child: the column headers first (after the corner), then each row as
// its header followed by its cells.
class GridAccessible : public QAccessibleWidget, public QAccessibleTableInterface
{
public:
    explicit GridAccessible(QTableWidget *grid)
        : QAccessibleWidget(grid, QAccessible::Table)
    {
    }
    ~GridAccessible() override
    {
        for (QAccessible::Id id : qAsConst(cells))
            QAccessible::deleteAccessibleInterface(id);
    }

    QTableWidget *grid() const { return static_cast<QTableWidget *>(widget()); }

    // The cell at (row, col), header or not; made the first time it is asked for.
    QAccessibleInterface *cell(int row, int col) const
    {
        const quint64 key = keyOf(row, col);
        if (const QAccessible::Id id = cells.value(key))
            return QAccessible::accessibleInterface(id);
        auto *made = new CellAccessible(grid(), row, col);
        cells.insert(key, QAccessible::registerAccessibleInterface(made));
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
        return cell(index / width - columnHeaders(), index % width - rowHeaders());
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        const auto *cell = dynamic_cast<const CellAccessible *>(child);
        if (!cell || cell->grid != grid() || !cell->isValid())
            return -1;
        return (cell->row + columnHeaders()) * (grid()->columnCount() + rowHeaders()) + cell->col
            + rowHeaders();
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QPoint point = grid()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = grid()->indexAt(point);
        if (index.isValid() && grid()->viewport()->rect().contains(point))
            return cell(index.row(), index.column());
        return nullptr;
    }
    QAccessibleInterface *focusChild() const override
    {
        const QModelIndex current = grid()->currentIndex();
        if (!grid()->hasFocus() || !current.isValid())
            return nullptr;
        return cell(current.row(), current.column());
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
        return cell(row, col);
    }
    int selectedCellCount() const override
    {
        return grid()->selectionModel()->selectedIndexes().size();
    }
    QList<QAccessibleInterface *> selectedCells() const override
    {
        QList<QAccessibleInterface *> selected;
        for (const QModelIndex &index : grid()->selectionModel()->selectedIndexes())
            selected << cell(index.row(), index.column());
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

    // The view reports every changed cell here, whoever changed it: a click,
    // a key, a box's action, or the program refreshing a row. Announce what
    // changed since the cell was last seen.
    void modelChange(QAccessibleTableModelChangeEvent *event) override
    {
        if (event->modelChangeType() != QAccessibleTableModelChangeEvent::DataChanged)
            return;
        const int lastRow = qMin(event->lastRow(), grid()->rowCount() - 1);
        const int lastColumn = qMin(event->lastColumn(), grid()->columnCount() - 1);
        for (int row = qMax(0, event->firstRow()); row <= lastRow; ++row) {
            for (int col = qMax(0, event->firstColumn()); col <= lastColumn; ++col)
                announce(row, col);
        }
    }

private:
    static quint64 keyOf(int row, int col)
    {
        return quint64(quint32(row + 1)) << 32 | quint32(col + 1);
    }
    int columnHeaders() const { return grid()->horizontalHeader()->isHidden() ? 0 : 1; }
    int rowHeaders() const { return grid()->verticalHeader()->isHidden() ? 0 : 1; }

    struct Seen
    {
        bool checked;
        QString name;
        QString description;
    };

    void announce(int row, int col)
    {
        const QTableWidgetItem *item = grid()->item(row, col);
        if (!item)
            return;
        const Seen now { isChecked(item), cellName(grid(), row, col),
            cellDescription(grid(), row, col) };
        const quint64 key = keyOf(row, col);
        const auto before = seen.constFind(key);
        // A cell first seen now is being placed, not changed.
        if (before != seen.constEnd()) {
            if (before->checked != now.checked && columnOf(col).kind == Column::Bit) {
                QAccessible::State changed;
                changed.checked = true;
                QAccessibleStateChangeEvent event(cell(row, col), changed);
                QAccessible::updateAccessibility(&event);
            }
            if (before->name != now.name) {
                QAccessibleEvent event(cell(row, col), QAccessible::NameChanged);
                QAccessible::updateAccessibility(&event);
            }
            if (before->description != now.description) {
                QAccessibleEvent event(cell(row, col), QAccessible::DescriptionChanged);
                QAccessible::updateAccessibility(&event);
            }
        }
        seen.insert(key, now);
    }

    mutable QHash<quint64, QAccessible::Id> cells;
    QHash<quint64, Seen> seen;
};

QList<QAccessibleInterface *> CellAccessible::columnHeaderCells() const
{
    auto *table = dynamic_cast<GridAccessible *>(parent());
    return table ? QList<QAccessibleInterface *> { table->cell(-1, col) }
                 : QList<QAccessibleInterface *>();
}

QList<QAccessibleInterface *> CellAccessible::rowHeaderCells() const
{
    auto *table = dynamic_cast<GridAccessible *>(parent());
    return table ? QList<QAccessibleInterface *> { table->cell(row, -1) }
                 : QList<QAccessibleInterface *>();
}

// The grid is the program's one table. It is matched by its class alone: its
// interface may be asked for while it is being made, before it has a name,
// and the answer given then is kept for its whole life.
QAccessibleInterface *gridFactory(const QString &className, QObject *object)
{
    if (className != QLatin1String("QTableWidget"))
        return nullptr;
    return new GridAccessible(static_cast<QTableWidget *>(object));
}

} // namespace

void installAccessibility() { QAccessible::installFactory(gridFactory); }

} // namespace BlockGrid
