/*
 * Puts messages in a status bar in a short and a whole form, and lets the keyboard move between
 * the bar and the grid. The bar's tooltip holds the whole current message: show() compares the
 * next message with it, and the event filter displays and copies it. The short form is kept apart,
 * so that it can come back when the bar loses focus.
 */
#include "statusmessages.h"

#include "announcer.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPalette>
#include <QStatusBar>
#include <QStyle>

StatusMessages::StatusMessages(QStatusBar *bar, QWidget *grid)
    : QObject(bar)
    , bar(bar)
    , grid(grid)
    , announcer(new Announcer(bar))
{
    // Both widgets pass their events through eventFilter(), which tells them apart by the watched
    // pointer.
    grid->installEventFilter(this);
    bar->installEventFilter(this);
}

void StatusMessages::show(const QString &message, Heard heard)
{
    const bool shownAlready = message == bar->toolTip();
    bar->setFocusPolicy(message.isEmpty() ? Qt::NoFocus : Qt::TabFocus);
    if (message.isEmpty() && bar->hasFocus())
        grid->setFocus();
    const QString path = QDir::toNativeSeparators(filePath);
    const QString name = QFileInfo(filePath).fileName();
    QString brief = message;
    // indexOf() finds an empty string at 0, so without a path the position is set to -1 and
    // nothing is replaced or elided.
    const int at = path.isEmpty() ? -1 : message.indexOf(path);
    if (at >= 0)
        brief.replace(at, path.size(), name);
    // This comes before the early return, so a repeated message can be spoken again while the bar
    // stays as it is.
    if (!shownAlready || heard == Heard::Always)
        announcer->announce(brief);
    if (shownAlready)
        return; // most edits leave the bar empty
    QString shown = brief;
    const QFontMetrics metrics(bar->font());
    // Before the window is shown, the bar is not laid out yet: it will be as
    // wide as the window.
    const int width = bar->isVisible() ? bar->width() : bar->window()->width();
    const int room = width - 2 * bar->style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    if (at >= 0 && metrics.horizontalAdvance(brief) > room) {
        // The name gets what the other words leave: with a room of 300 pixels and 220 taken by the
        // rest, it is elided to 80.
        const int rest = metrics.horizontalAdvance(QString(brief).remove(at, name.size()));
        shown.replace(at, name.size(), metrics.elidedText(name, Qt::ElideMiddle, room - rest));
    }
    shortForm = shown;
    // A message that arrives while the bar has focus is shown whole, as FocusIn would show it.
    bar->showMessage(bar->hasFocus() ? message : shown);
    bar->setToolTip(message);
    bar->setAccessibleName(brief);
    bar->setAccessibleDescription(message);
}

bool StatusMessages::eventFilter(QObject *watched, QEvent *event)
{
    const auto *key = event->type() == QEvent::KeyPress ? static_cast<QKeyEvent *>(event) : nullptr;
    const bool tab = key && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab);
    if (watched == grid) {
        // The focus policy tells whether there is a message, as show() sets it to NoFocus for an
        // empty one.
        if (tab && (key->modifiers() & Qt::ControlModifier) && bar->focusPolicy() != Qt::NoFocus) {
            bar->setFocus(Qt::TabFocusReason);
            return true;
        }
    } else if (watched == bar) {
        if (event->type() == QEvent::FocusIn) {
            // The whole message, in the selection's colours, until the
            // focus leaves: a tooltip would go at the next key released.
            QPalette focused = bar->palette();
            focused.setColor(QPalette::Window, focused.color(QPalette::Highlight));
            focused.setColor(QPalette::WindowText, focused.color(QPalette::HighlightedText));
            bar->setPalette(focused);
            bar->setAutoFillBackground(true);
            bar->showMessage(bar->toolTip());
        } else if (event->type() == QEvent::FocusOut) {
            bar->setAutoFillBackground(false);
            // An empty palette drops the colours set at FocusIn, and the bar inherits its own
            // again.
            bar->setPalette(QPalette());
            bar->showMessage(shortForm);
        } else if (key && key->matches(QKeySequence::Copy)) {
            QGuiApplication::clipboard()->setText(bar->toolTip());
            return true;
        } else if (tab || (key && key->key() == Qt::Key_Escape)) {
            grid->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
