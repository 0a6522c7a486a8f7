// A thread for the calls that block for as long as the medium does: a sync
// on a slow disk, or any call on a network file system whose server has
// stopped answering. Its owner's thread, the window's, never waits on them.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <thread>

namespace Blocks {

class BlockingWorker
{
public:
    // What a job's outcome means to its owner: run on the owner's thread,
    // through its event loop.
    using Report = std::function<void()>;
    // Hands a report to the owner while the job goes on, as a save does when
    // its sync begins.
    using Tell = std::function<void(Report)>;
    using Job = std::function<Report(const Tell &tell)>;

    explicit BlockingWorker(QObject *owner);
    // end(0): a job under way is left to end alone.
    ~BlockingWorker();
    BlockingWorker(const BlockingWorker &) = delete;
    BlockingWorker &operator=(const BlockingWorker &) = delete;

    // Runs one job at a time: the next is handed over only once this one
    // has reported. Where no thread can be had, the job runs here, and its
    // reports still come through the event loop.
    void run(Job job);

    // The owner ends: waits for the job under way at most waitMs, then
    // leaves the thread to finish it alone; what it reports is dropped. A
    // call that never returns holds the thread, never the owner.
    void end(int waitMs);

private:
    struct Shared;
    static void loop(std::shared_ptr<Shared> shared);
    static Tell tellerOf(const std::shared_ptr<Shared> &shared);

    std::shared_ptr<Shared> shared;
    std::thread thread; // started with the first job
};

} // namespace Blocks
