// A preloaded library that makes chosen system calls on one file fail, so
// the tests can watch the program meet real I/O errors through the real C
// library: LD_PRELOAD=libsyscallfaults.so, then the test arms it with a path
// and a plan. Only the program's own calls on that path, and calls on the
// descriptors it opened from it, are counted; everything else passes
// straight through. (Qt 6's file dialog, for one, reads the files it lists
// to tell their types, whenever its listing arrives: counting those would
// make the N-th call a different one from run to run.)
//
// A plan is a comma-separated list of "N:kind" (the N-th counted call) or
// "name#N:kind" (the N-th call of that name), where kind is
//   eio, enospc, eintr,  the call fails with that error and does nothing;
//   enolck
//                        a failed close still releases the descriptor, as
//                        Linux does, and takes back every write made through
//                        it, as a network file system that reports a lost
//                        write at close does
//   short                a read or write moves only half the bytes asked for
//   held                 an fsync or fdatasync waits, as on a slow USB
//                        stick, until the test lets it go
//                        (syscallfaults_release(), or disarming), and then
//                        succeeds; after 30 s it goes on by itself, so that
//                        nothing hangs
//   devswap              an open finds the path swapped for a link to
//                        /dev/null (the file itself moved to PATH.moved), as
//                        if another program did it just then
// Each fault strikes once.
//
// It also models a power cut: a write reaches the disk only when an fsync or
// fdatasync on its descriptor succeeds. syscallfaults_durable() gives what
// the file would hold after a power cut now.
//
// syscallfaults_held() says how many syncs are being held now.
//
// syscallfaults_freeze_times(path) makes the program's stat() of that path
// report the same times whatever happens to the file, as on a file system
// whose timestamps are coarser than the writes (a null path ends it).

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

struct Fault
{
    std::string name; // empty: any call
    long number = 0;
    std::string kind;
};

std::mutex lock;
// A program that forks while another of its threads holds the lock (QProcess
// starting a program while the follower's thread looks at a file) would give
// the child a copy of the lock held for good, and the child's first close()
// before its exec would never return. The fork waits for the lock instead,
// as the C library's own allocator does, and both copies let it go.
[[maybe_unused]] const int forkSafe =
    pthread_atfork([] { lock.lock(); }, [] { lock.unlock(); }, [] { lock.unlock(); });
bool armed = false;
std::string target;
std::vector<Fault> plan;
std::vector<bool> tracked;
// The file as it was before the first write through a descriptor, so that a
// failing close can take the writes back.
struct Snapshot
{
    bool taken = false;
    std::string bytes;
};
std::vector<Snapshot> snapshots;
long counted = 0;
std::string durable; // the file as the disk holds it, past any power cut
std::vector<std::string> log; // the calls counted, in order
// Syncs of kind "held" wait at this gate until it opens.
std::condition_variable gate;
bool gateOpen = false;
int syncsHeld = 0;
std::string frozen; // the path whose times stand still

template<typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool isTracked(int fd)
{
    return armed && fd >= 0 && size_t(fd) < tracked.size() && tracked[size_t(fd)];
}

void track(int fd, bool on)
{
    if (fd < 0)
        return;
    if (size_t(fd) >= tracked.size())
        tracked.resize(size_t(fd) + 1);
    tracked[size_t(fd)] = on;
    if (snapshots.size() < tracked.size())
        snapshots.resize(tracked.size());
    snapshots[size_t(fd)] = Snapshot();
}

std::string contents(int fd);

// Called before the first write through fd: keeps what the file holds.
void takeSnapshot(int fd)
{
    Snapshot &snapshot = snapshots[size_t(fd)];
    if (snapshot.taken)
        return;
    snapshot.taken = true;
    snapshot.bytes = contents(fd);
}

// Puts the file back as it was before the writes through fd.
void restoreSnapshot(int fd)
{
    static auto writeAt =
        reinterpret_cast<ssize_t (*)(int, const void *, size_t, off_t)>(dlsym(RTLD_NEXT, "pwrite"));
    const Snapshot &snapshot = snapshots[size_t(fd)];
    if (!snapshot.taken)
        return;
    if (writeAt(fd, snapshot.bytes.data(), snapshot.bytes.size(), 0) < 0
        || ftruncate(fd, off_t(snapshot.bytes.size())) != 0)
        std::abort();
}

// The whole file as it is now, through fd.
std::string contents(int fd)
{
    static auto readAt =
        reinterpret_cast<ssize_t (*)(int, void *, size_t, off_t)>(dlsym(RTLD_NEXT, "pread"));
    std::string bytes;
    char buffer[4096];
    off_t offset = 0;
    for (ssize_t n; (n = readAt(fd, buffer, sizeof buffer, offset)) > 0; offset += n)
        bytes.append(buffer, size_t(n));
    return bytes;
}

// Counts the call and returns the kind of fault it must show, or "".
std::string count(const char *name)
{
    ++counted;
    log.push_back(name);
    long sameName = 0;
    for (const std::string &call : log)
        sameName += call == name ? 1 : 0;
    for (const Fault &fault : plan) {
        if (fault.name.empty() ? fault.number == counted
                               : fault.name == name && fault.number == sameName)
            return fault.kind;
    }
    return std::string();
}

int errorOf(const std::string &kind)
{
    if (kind == "eio")
        return EIO;
    if (kind == "enospc")
        return ENOSPC;
    if (kind == "eintr")
        return EINTR;
    if (kind == "enolck")
        return ENOLCK;
    return 0;
}

// Whether code at this address belongs to the program itself, not to a
// library it uses: whether it lies in one of the program's loaded segments
// (the program is the first object the loader lists).
bool inProgram(const void *caller)
{
    struct Search
    {
        std::uintptr_t address;
        bool found;
    } search { reinterpret_cast<std::uintptr_t>(caller), false };
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *search = static_cast<Search *>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &segment = info->dlpi_phdr[i];
                const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && search->address - start < segment.p_memsz)
                    search->found = true;
            }
            return 1;
        },
        &search);
    return search.found;
}

int openCommon(const char *name, const char *path, int flags, mode_t mode,
    int (*call)(const char *, int, ...), const void *caller)
{
    std::string kind;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (armed && path && target == path && inProgram(caller))
            kind = count(name);
        else
            return call(path, flags, mode);
    }
    if (const int error = errorOf(kind)) {
        errno = error;
        return -1;
    }
    if (kind == "devswap") {
        const std::string moved = std::string(path) + ".moved";
        if (::rename(path, moved.c_str()) != 0 || ::symlink("/dev/null", path) != 0)
            std::abort();
    }
    const int fd = call(path, flags, mode);
    std::lock_guard<std::mutex> guard(lock);
    track(fd, true);
    return fd;
}

// open() has a mode argument only when it may create a file: with O_CREAT,
// or with all of O_TMPFILE's bits (O_TMPFILE includes O_DIRECTORY, which
// alone takes no mode).
mode_t modeOf(int flags, va_list args)
{
    const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? mode_t(va_arg(args, int)) : 0;
}

// The kind of fault for a call on fd, or "" when fd is not the file's.
std::string faultOn(int fd, const char *name)
{
    std::lock_guard<std::mutex> guard(lock);
    return isTracked(fd) ? count(name) : std::string();
}

// fsync and fdatasync: on success, what the file holds is on the disk, and
// a failing close can no longer take it back.
int sync(const char *name, int (*call)(int), int fd)
{
    const std::string kind = faultOn(fd, name);
    if (kind == "held") {
        std::unique_lock<std::mutex> guard(lock);
        ++syncsHeld;
        gate.wait_for(guard, std::chrono::seconds(30), [] { return gateOpen; });
        --syncsHeld;
    }
    if (const int error = errorOf(kind)) {
        errno = error;
        return -1;
    }
    const int result = call(fd);
    std::lock_guard<std::mutex> guard(lock);
    if (result == 0 && isTracked(fd)) {
        durable = contents(fd);
        snapshots[size_t(fd)] = Snapshot();
    }
    return result;
}

// A read (Buffer is void *) or a write (const void *) on fd, maybe faulty.
template<typename Buffer, typename Call, typename... Args>
ssize_t transfer(const char *name, Call call, int fd, Buffer buffer, size_t size, Args... rest)
{
    const std::string kind = faultOn(fd, name);
    if (std::is_const<std::remove_pointer_t<Buffer>>::value) {
        std::lock_guard<std::mutex> guard(lock);
        if (isTracked(fd))
            takeSnapshot(fd);
    }
    if (const int error = errorOf(kind)) {
        errno = error;
        return -1;
    }
    if (kind == "short" && size > 1)
        size /= 2;
    return call(fd, buffer, size, rest...);
}

// A stat() of the path whose times stand still reports the times of the
// epoch.
template<typename Status> void freezeTimes(const char *path, Status *status, const void *caller)
{
    std::lock_guard<std::mutex> guard(lock);
    if (frozen.empty() || !path || frozen != path || !inProgram(caller))
        return;
    status->st_atim = status->st_mtim = status->st_ctim = timespec {};
}

template<typename Call, typename... Args>
int simple(const char *name, Call call, int fd, Args... rest)
{
    if (const int error = errorOf(faultOn(fd, name))) {
        errno = error;
        return -1;
    }
    return call(fd, rest...);
}

} // namespace

// The stand-ins below keep the C library's signatures but name their
// parameters plainly, not as its headers do.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

// The test's controls, found with dlsym(RTLD_DEFAULT, ...).
void syscallfaults_arm(const char *path, const char *planText)
{
    std::lock_guard<std::mutex> guard(lock);
    target = path;
    plan.clear();
    log.clear();
    counted = 0;
    tracked.assign(tracked.size(), false);
    std::string text = planText ? planText : "";
    size_t start = 0;
    while (start < text.size()) {
        const size_t end =
            text.find(',', start) == std::string::npos ? text.size() : text.find(',', start);
        const std::string entry = text.substr(start, end - start);
        const size_t colon = entry.find(':');
        const size_t hash = entry.find('#');
        Fault fault;
        if (hash != std::string::npos && hash < colon) {
            fault.name = entry.substr(0, hash);
            fault.number = std::atol(entry.c_str() + hash + 1);
        } else {
            fault.number = std::atol(entry.c_str());
        }
        fault.kind = entry.substr(colon + 1);
        plan.push_back(fault);
        start = end + 1;
    }
    // What is there when the test arms is taken as on the disk.
    static auto openReal = real<int (*)(const char *, int, ...)>("open");
    static auto closeReal = real<int (*)(int)>("close");
    durable.clear();
    const int fd = openReal(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); // a FIFO would block
    if (fd >= 0) {
        durable = contents(fd);
        closeReal(fd);
    }
    armed = true;
    gateOpen = false;
}

// Lets the held syncs go, and any to come.
void syscallfaults_release()
{
    std::lock_guard<std::mutex> guard(lock);
    gateOpen = true;
    gate.notify_all();
}

int syscallfaults_held()
{
    std::lock_guard<std::mutex> guard(lock);
    return syncsHeld;
}

// What the file would hold after a power cut now; its size in *size.
const char *syscallfaults_durable(size_t *size)
{
    std::lock_guard<std::mutex> guard(lock);
    *size = durable.size();
    return durable.data();
}

int fsync(int fd)
{
    static auto call = real<int (*)(int)>("fsync");
    return sync("fsync", call, fd);
}

int fdatasync(int fd)
{
    static auto call = real<int (*)(int)>("fdatasync");
    return sync("fdatasync", call, fd);
}

// Stops counting; returns the calls counted since arming, space-separated.
const char *syscallfaults_disarm()
{
    std::lock_guard<std::mutex> guard(lock);
    armed = false;
    gateOpen = true;
    gate.notify_all();
    static std::string joined;
    joined.clear();
    for (const std::string &call : log)
        joined += (joined.empty() ? "" : " ") + call;
    return joined.c_str();
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    static auto call = real<int (*)(const char *, int, ...)>("open");
    return openCommon("open", path, flags, mode, call, __builtin_return_address(0));
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    static auto call = real<int (*)(const char *, int, ...)>("open64");
    return openCommon("open", path, flags, mode, call, __builtin_return_address(0));
}

ssize_t read(int fd, void *buffer, size_t size)
{
    static auto call = real<ssize_t (*)(int, void *, size_t)>("read");
    return transfer("read", call, fd, buffer, size);
}

ssize_t pread(int fd, void *buffer, size_t size, off_t offset)
{
    static auto call = real<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    return transfer("pread", call, fd, buffer, size, offset);
}

ssize_t pread64(int fd, void *buffer, size_t size, off_t offset)
{
    static auto call = real<ssize_t (*)(int, void *, size_t, off_t)>("pread64");
    return transfer("pread", call, fd, buffer, size, offset);
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    static auto call = real<ssize_t (*)(int, const void *, size_t)>("write");
    return transfer("write", call, fd, buffer, size);
}

ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset)
{
    static auto call = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return transfer("pwrite", call, fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t size, off_t offset)
{
    static auto call = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
    return transfer("pwrite", call, fd, buffer, size, offset);
}

off_t lseek(int fd, off_t offset, int whence)
{
    static auto call = real<off_t (*)(int, off_t, int)>("lseek");
    if (const int error = errorOf(faultOn(fd, "lseek"))) {
        errno = error;
        return -1;
    }
    return call(fd, offset, whence);
}

off_t lseek64(int fd, off_t offset, int whence)
{
    static auto call = real<off_t (*)(int, off_t, int)>("lseek64");
    if (const int error = errorOf(faultOn(fd, "lseek"))) {
        errno = error;
        return -1;
    }
    return call(fd, offset, whence);
}

void syscallfaults_freeze_times(const char *path)
{
    std::lock_guard<std::mutex> guard(lock);
    frozen = path ? path : "";
}

int stat(const char *path, struct stat *status)
{
    static auto call = real<int (*)(const char *, struct stat *)>("stat");
    const int result = call(path, status);
    if (result == 0)
        freezeTimes(path, status, __builtin_return_address(0));
    return result;
}

int stat64(const char *path, struct stat64 *status)
{
    static auto call = real<int (*)(const char *, struct stat64 *)>("stat64");
    const int result = call(path, status);
    if (result == 0)
        freezeTimes(path, status, __builtin_return_address(0));
    return result;
}

int fstat(int fd, struct stat *status)
{
    static auto call = real<int (*)(int, struct stat *)>("fstat");
    return simple("fstat", call, fd, status);
}

int fstat64(int fd, struct stat64 *status)
{
    static auto call = real<int (*)(int, struct stat64 *)>("fstat64");
    return simple("fstat", call, fd, status);
}

// fcntl's third argument is a pointer for the lock commands, the only ones
// made on the block file; an int passed for another command is carried in
// the same register.
int fcntl(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    static auto call = real<int (*)(int, int, ...)>("fcntl");
    return simple("fcntl", call, fd, command, argument);
}

int fcntl64(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    static auto call = real<int (*)(int, int, ...)>("fcntl64");
    return simple("fcntl", call, fd, command, argument);
}

int close(int fd)
{
    static auto call = real<int (*)(int)>("close");
    const std::string kind = faultOn(fd, "close");
    {
        std::lock_guard<std::mutex> guard(lock);
        if (errorOf(kind))
            restoreSnapshot(fd);
        track(fd, false);
    }
    const int result = call(fd); // released whatever the outcome, as on Linux
    if (const int error = errorOf(kind)) {
        errno = error;
        return -1;
    }
    return result;
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
