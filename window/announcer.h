// Speaks the window's messages to a screen reader. Each message is shown to
// assistive technology as a notification appearing, which screen readers
// read out as it comes, wherever the user's focus is (Orca does by default).
// On the screen it takes no room: the status bar shows the message.
#pragma once

#include <QString>
#include <QWidget>

class Announcer : public QWidget
{
    Q_OBJECT

public:
    explicit Announcer(QWidget *parent);

    // Announces message, once; the same message again is announced again.
    void announce(const QString &message);
    QString message() const { return current; }

private:
    QString current;
};
