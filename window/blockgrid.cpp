#include "blockgrid.h"

#include "bits.h"
#include "checkbytes.h"
#include "layout.h"

#include <QColor>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPainter>
#include <QStringList>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableWidget>

#include <algorithm>
#include <cmath>

namespace BlockGrid {

// Groups of eight boxes alternate grey and plain so the bits of neighbouring
// bytes can be told apart: the groups of data bytes 0, 2, 4 and 6 are grey.
static const QColor evenByteBackground(228, 228, 228, 255);
// The red of a wrong check byte on a light cell; on other cells a red as
// light or as dark as the cell needs, so that it stays readable.
static const QColor wrongCheckByteText(204, 0, 0);

static const char hexDigits[] = "0123456789ABCDEF";

QString hexText(quint8 byte)
{
    const char text[2] = { hexDigits[byte >> 4], hexDigits[byte & 0xF] };
    return QString::fromLatin1(text, 2);
}

QString hexTextAt(const QByteArray &block, int index)
{
    return index < block.size() ? hexText(quint8(block.at(index))) : QString();
}

void labelColumns(QTableWidget *table)
{
    const QStringList byteLabels { "1", "2", "3", "4", "5", "6", "7", "8" };
    QStringList labels = byteLabels;
    labels << "C"
           << "C2";
    for (int group = 0; group < Blocks::dataSize; ++group)
        labels << byteLabels;
    table->setHorizontalHeaderLabels(labels);
}

// Room the item delegate leaves for the text of a cell in a column of the
// default width: the grid line takes one pixel, and the style keeps a text
// margin on either side.
static int hexTextRoom(const QTableWidget *table)
{
    const int margin =
        table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    const int gridLine = table->showGrid() ? 1 : 0;
    return table->horizontalHeader()->defaultSectionSize() - gridLine - 2 * margin;
}

// Width of the widest hex text "00".."FF": the widest digit twice. Measuring
// the sixteen digits rather than all 256 texts keeps this cheap; the grid's
// tests check every text against the column.
// Fractional widths, as the style lays the text out: a text wider than its
// room by a fraction of a pixel is elided all the same.
static qreal widestHexText(const QFontMetricsF &metrics)
{
    QChar widestDigit;
    qreal widestAdvance = -1;
    for (int i = 0; i < 16; ++i) {
        const QChar digit = QLatin1Char(hexDigits[i]);
        const qreal advance = metrics.horizontalAdvance(digit);
        if (advance > widestAdvance) {
            widestAdvance = advance;
            widestDigit = digit;
        }
    }
    return metrics.horizontalAdvance(QString(2, widestDigit));
}

QFont hexCellFont(const QTableWidget *table)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont).resolve(table->font());
    // Never larger than the grid's other texts.
    qreal largest = table->font().pointSizeF();
    if (largest <= 0)
        largest = font.pointSizeF() > 0 ? font.pointSizeF() : 9;
    const int room = hexTextRoom(table);
    // Measured for the grid's own screen: a font measured on its own takes
    // the resolution it was made for, which need not be the one it paints at.
    const QPaintDevice *grid = table->viewport();

    // Every font load costs a font-matching round, and every digit measured
    // a glyph loaded, so measure one wide digit once, at a large size, and
    // scale: advances grow in proportion to the size. (In a fixed-width font
    // every digit is as wide as D.)
    const qreal referenceSize = 72;
    font.setPointSizeF(referenceSize);
    const qreal wideText = QFontMetricsF(font, grid).horizontalAdvance(QStringLiteral("DD"));
    const qreal fitting = referenceSize * room / wideText;
    qreal size = qMin(largest, std::floor(fitting * 2) / 2); // half points, as sizes go

    // Confirm with the font that paints the cells, every digit: hinting can
    // make a small size wider than its share, and a font that is not
    // fixed-width has wider digits; then step down until the texts fit.
    // (These are the glyphs the first paint loads anyway.)
    const qreal smallest = 1;
    size = qMax(size, smallest);
    for (;; size -= 0.5) {
        font.setPointSizeF(size);
        if (widestHexText(QFontMetricsF(font, grid)) <= room)
            return font;
        if (size - 0.5 < smallest)
            break;
    }
    qWarning("Hex cells of %d pixels are too narrow for two digits at any font "
             "size: their texts are cut short",
        room);
    return font;
}

static QTableWidgetItem *hexItem(const QString &text, const QFont &font)
{
    auto *item = new QTableWidgetItem(text);
    item->setFont(font);
    return item;
}

static QTableWidgetItem *bitItem(bool set, bool grey)
{
    auto *item = new QTableWidgetItem;
    item->setData(Qt::CheckStateRole, set ? Qt::Checked : Qt::Unchecked);
    if (grey)
        item->setData(Qt::BackgroundRole, evenByteBackground);
    return item;
}

// Setting a role to the value it has would still report the cell as changed.
static void setDataIfChanged(QTableWidgetItem *item, int role, const QVariant &value)
{
    if (item->data(role) != value)
        item->setData(role, value);
}

// Relative luminance and contrast ratio as the Web Content Accessibility
// Guidelines define them.
static double luminance(const QColor &colour)
{
    const auto linear = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF())
        + 0.0722 * linear(colour.blueF());
}

static double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableRed(const QColor &background)
{
    // 4.5:1 is the guidelines' floor for text. The glyphs in a 25-pixel
    // cell are so small that their strokes are mostly edges, a blend of
    // text and cell: aim for 7:1, the guidelines' higher level, so that the
    // strokes keep 4.5:1 on the screen.
    const double wanted = 7.0;
    if (contrast(wrongCheckByteText, background) >= wanted)
        return wrongCheckByteText;
    // Lighter towards pink on a dark cell, darker on a light one.
    const bool darkCell = luminance(background) < 0.18;
    for (int lightness = 40; lightness >= 0 && lightness <= 100; lightness += darkCell ? 2 : -2) {
        QColor red = QColor::fromHslF(0, 1, lightness / 100.0);
        if (contrast(red, background) >= wanted)
            return red;
    }
    return darkCell ? QColor(Qt::white) : QColor(Qt::black);
}

// The grey of the groups for a palette: RGB 228 where the base is light; on a
// dark base a shade of the text's colour as distinct from the base as 228 is
// from white, so that the groups stay apart without bright stripes.
QColor stripeColour(const QColor &base, const QColor &text)
{
    if (luminance(base) >= luminance(text))
        return evenByteBackground;
    const double apart = contrast(evenByteBackground, Qt::white);
    for (int percent = 1; percent < 100; ++percent) {
        const double t = percent / 100.0;
        QColor shade = QColor::fromRgbF(base.redF() + t * (text.redF() - base.redF()),
            base.greenF() + t * (text.greenF() - base.greenF()),
            base.blueF() + t * (text.blueF() - base.blueF()));
        if (contrast(shade, base) >= apart)
            return shade;
    }
    return text;
}

namespace {

// Paints the grey groups in the shade the palette asks for: the items hold
// RGB 228, the palette decides what it looks like.
class StripeDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        if (option->backgroundBrush.color() == evenByteBackground)
            option->backgroundBrush = stripeColour(
                option->palette.color(QPalette::Base), option->palette.color(QPalette::Text));
    }
};

// Draws a wrong check byte in a red readable on its cell, whatever the
// palette, selected or not.
class CheckByteDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        if (!index.data(Qt::ForegroundRole).isValid())
            return;
        // For every state the window can be in: a window without the focus
        // paints the current cell in the inactive highlight, often much
        // darker or lighter than the active one.
        for (const auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
            const QColor cell = option->backgroundBrush.style() == Qt::NoBrush
                ? option->palette.color(group, QPalette::Base)
                : option->backgroundBrush.color();
            option->palette.setColor(group, QPalette::Text, readableRed(cell));
            option->palette.setColor(group, QPalette::HighlightedText,
                readableRed(option->palette.color(group, QPalette::Highlight)));
        }
    }

    // The mark's second sign, which needs no colour: a frame inside the cell,
    // in the text's own red. (Drawn, where bold text would cost a font of
    // its own at the first paint.)
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
        const QModelIndex &index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        if (!index.data(Qt::ForegroundRole).isValid())
            return;
        QStyleOptionViewItem marked = option;
        initStyleOption(&marked, index);
        const bool selected = marked.state & QStyle::State_Selected;
        // The colour group the style paints the cell in.
        QPalette::ColorGroup group = QPalette::Disabled;
        if (marked.state & QStyle::State_Enabled)
            group = marked.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
        painter->save();
        painter->setPen(
            marked.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(option.rect.adjusted(2, 2, -3, -3));
        painter->restore();
    }
};

} // namespace

void installCheckByteMarks(QTableWidget *table)
{
    table->setItemDelegate(new StripeDelegate(table));
    auto *delegate = new CheckByteDelegate(table);
    table->setItemDelegateForColumn(Blocks::xorByteOffset, delegate);
    table->setItemDelegateForColumn(Blocks::parityByteOffset, delegate);
}

// Marks the check byte at offset (8 or 9) in its item where it differs from
// the one the block's data bytes give: in red, underlined and framed, so the
// mark is seen without colour too.
static void markCheckByte(QTableWidgetItem *item, const QByteArray &block, int offset)
{
    quint8 expected = 0;
    const bool wrong = Blocks::isWrongCheckByte(block, offset, &expected);
    QVariant colour;
    QVariant tip;
    if (wrong) {
        colour = wrongCheckByteText;
        tip = QCoreApplication::translate("BlockGrid", "Expected %1").arg(hexText(expected));
    }
    setDataIfChanged(item, Qt::ForegroundRole, colour);
    setDataIfChanged(item, Qt::ToolTipRole, tip);
    QFont font = item->font();
    font.setUnderline(wrong);
    setDataIfChanged(item, Qt::FontRole, font);
}

void appendBlockRow(QTableWidget *table, const QByteArray &block, const QFont &hexFont)
{
    const int row = table->rowCount();
    table->setRowCount(row + 1);
    for (int byte = 0; byte < Blocks::blockSize; ++byte) {
        // A cell is placed as it is to be shown, marks included: what
        // changes after it is placed is announced as a change.
        QTableWidgetItem *item = hexItem(hexTextAt(block, byte), hexFont);
        if (byte >= Blocks::dataSize)
            markCheckByte(item, block, byte);
        table->setItem(row, byte, item);
        if (byte >= Blocks::dataSize)
            continue;
        const bool grey = byte % 2 == 0;
        for (int j = 0; j < 8; ++j) {
            const int bit = byte * 8 + j;
            table->setItem(
                row, firstBitColumn + bit, bitItem(Blocks::testBlockBit(block, bit), grey));
        }
    }
}

void markCheckBytes(QTableWidget *table, int row, const QByteArray &block)
{
    for (int offset : { Blocks::xorByteOffset, Blocks::parityByteOffset })
        markCheckByte(table->item(row, offset), block, offset);
}

void showBlockBytes(QTableWidget *table, int row, const QByteArray &block)
{
    for (int byte = 0; byte < Blocks::blockSize; ++byte)
        table->item(row, byte)->setText(hexTextAt(block, byte));
    markCheckBytes(table, row, block);
}

void showBlock(QTableWidget *table, int row, const QByteArray &block)
{
    for (int byte = 0; byte < Blocks::blockSize; ++byte)
        setDataIfChanged(table->item(row, byte), Qt::DisplayRole, hexTextAt(block, byte));
    for (int bit = 0; bit < 8 * Blocks::dataSize; ++bit) {
        const Qt::CheckState state = Blocks::testBlockBit(block, bit) ? Qt::Checked : Qt::Unchecked;
        setDataIfChanged(table->item(row, firstBitColumn + bit), Qt::CheckStateRole, state);
    }
    markCheckBytes(table, row, block);
}

} // namespace BlockGrid
