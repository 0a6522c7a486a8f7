// The window's messages in its status bar. A message says what happened and
// names the file by its name: the bar shows that short form, shortening the
// name in its middle where even that does not fit, and a screen reader hears
// it. The whole message, with the file's whole path, is the bar's tooltip and
// its accessible description. While there is a message, Ctrl+Tab leaves the
// grid (where Tab moves from cell to cell) for the bar, which then shows the
// whole message in the selection's colours and copies it with Ctrl+C; Tab or
// Escape goes back.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>

class Announcer;
class QStatusBar;
class QWidget;

class StatusMessages : public QObject
{
    Q_OBJECT

public:
    enum class Heard : std::uint8_t {
        Always, // each failed save is news, even when it says the same
        OnceUntilChanged, // another program's busy writing is told once
    };

    // Shows messages in bar, for the file at path, and hands the keyboard
    // back to grid.
    StatusMessages(QStatusBar *bar, QWidget *grid);

    void setPath(const QString &path) { filePath = path; }
    // Shows a message, or clears it, and has a screen reader speak it.
    void show(const QString &message, Heard heard = Heard::Always);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QStatusBar *bar;
    QWidget *grid;
    Announcer *announcer;
    QString filePath;
    QString shortForm; // what the bar shows while it has no focus
};
