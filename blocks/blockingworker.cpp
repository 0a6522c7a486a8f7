#include "blockingworker.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace Blocks {

// A plain thread with a queue of one: it needs no event loop of its own, so
// a hand-over costs one wake-up each way.
struct BlockingWorker::Shared
{
    std::mutex mutex;
    std::condition_variable changed;
    Job job;
    bool hasJob = false; // handed over, not yet begun
    QObject *owner = nullptr; // none once it has ended
    bool busy = false;
    bool stop = false;
};

BlockingWorker::BlockingWorker(QObject *owner)
    : shared(std::make_shared<Shared>())
{
    shared->owner = owner;
}

BlockingWorker::~BlockingWorker() { end(0); }

// Posted under the mutex, while the owner cannot end: it ends under it too.
BlockingWorker::Tell BlockingWorker::tellerOf(const std::shared_ptr<Shared> &shared)
{
    return [shared](Report report) {
        const std::lock_guard<std::mutex> guard(shared->mutex);
        if (QObject *const owner = shared->owner)
            QMetaObject::invokeMethod(owner, std::move(report), Qt::QueuedConnection);
    };
}

void BlockingWorker::run(Job job)
{
    if (!thread.joinable() && !shared->stop) {
        try {
            thread = std::thread(loop, shared);
        } catch (const std::system_error &) {
            // No thread to be had: the job runs here rather than not at all.
            const Tell tell = tellerOf(shared);
            tell(job(tell));
            return;
        }
    }
    const std::lock_guard<std::mutex> guard(shared->mutex);
    Q_ASSERT(!shared->hasJob && !shared->busy);
    shared->job = std::move(job);
    shared->hasJob = true;
    shared->changed.notify_all();
}

void BlockingWorker::end(int waitMs)
{
    std::unique_lock<std::mutex> guard(shared->mutex);
    shared->owner = nullptr;
    shared->stop = true;
    shared->changed.notify_all();
    const bool idle = shared->changed.wait_for(guard, std::chrono::milliseconds(waitMs),
        [this] { return !shared->hasJob && !shared->busy; });
    guard.unlock();
    if (!thread.joinable())
        return;
    if (idle)
        thread.join();
    else
        thread.detach();
}

void BlockingWorker::loop(std::shared_ptr<Shared> shared)
{
    const Tell tell = tellerOf(shared);
    std::unique_lock<std::mutex> guard(shared->mutex);
    for (;;) {
        shared->changed.wait(guard, [&] { return shared->stop || shared->hasJob; });
        if (!shared->hasJob)
            return;
        const Job job = std::move(shared->job);
        shared->job = nullptr;
        shared->hasJob = false;
        shared->busy = true;
        guard.unlock();
        Report report = job(tell);
        guard.lock();
        // Free for the next job before the owner hears of this one's end.
        shared->busy = false;
        shared->changed.notify_all();
        if (QObject *const owner = shared->owner)
            QMetaObject::invokeMethod(owner, std::move(report), Qt::QueuedConnection);
    }
}

} // namespace Blocks
