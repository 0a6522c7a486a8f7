// SIGTERM (a logout under a session manager that sends it, `kill`,
// `systemctl --user stop`) turned into a signal of the event loop, so that
// the window can end as at a logout instead of being cut off mid-save.
#pragma once

#include <QObject>

class QSocketNotifier;

class TerminationWatcher : public QObject
{
    Q_OBJECT

public:
    // Installs the handler; one watcher at a time.
    explicit TerminationWatcher(QObject *parent = nullptr);
    ~TerminationWatcher() override;
    TerminationWatcher(const TerminationWatcher &) = delete;
    TerminationWatcher &operator=(const TerminationWatcher &) = delete;

    // Whether the handler is in place.
    bool isWatching() const { return notifier != nullptr; }

signals:
    void terminated();

private:
    QSocketNotifier *notifier = nullptr;
};
