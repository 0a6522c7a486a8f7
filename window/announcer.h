// Speaks the window's messages to a screen reader. Each message appears to
// assistive technology as a notification of its own, which screen readers
// read out as it comes, wherever the user's focus is (Orca does by
// default). On the screen there is nothing more: the status bar shows it.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class Announcer : public QObject
{
    Q_OBJECT

public:
    // The notifications belong to owner (the status bar).
    explicit Announcer(QWidget *owner);

    // Announces message once, as soon as the event loop runs: after what
    // the change being made announces (a box's new state), so that the
    // outcome is heard last.
    void announce(const QString &message);

private:
    QPointer<QWidget> owner;
    // The latest notifications: a screen reader reads one a while after it
    // appears, and each must still say its own message then.
    QList<QObject *> notices;
};
