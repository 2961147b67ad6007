// The run's end and what it takes along.
//
// Protocol. `ending` is set once, by the first of the enders: end_run (a
// fatal error, Cancel) and end_run_from_signal (an ending signal, a crash).
// Whoever sets it removes the registered files, kills the registered groups
// and ends the process; every other thread that meets it (hold_if_ending, a
// second end_run) waits for that, so that nothing is printed about a reader
// the end killed. The registries are atomics that the handlers only load.
// A reader's start raises `starting` before posix_spawn and lowers it once
// its group is registered; an ender sets `ending`, then waits for `starting`
// to reach 0, then kills. Both pairs (`starting` raised then `ending` read,
// `ending` set then `starting` read) are sequentially consistent: either
// the ender sees the start and waits for its registration, or the start
// sees `ending` and kills its own group. The starting thread blocks the
// ending signals meanwhile, so no handler waits on its own start.
#include "stitcher/pipeline/run_end.h"

#include "stitcher/pipeline/kelo_windows.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static std::atomic<fatal_handler> on_fatal{nullptr};
static std::atomic_flag ending = ATOMIC_FLAG_INIT;
static std::atomic<int> starting{0};

static const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal handler may be reading the published name at any moment, so a new
// name goes to the other slot and nothing is ever freed.
struct partial_file {
    int dirfd;
    char name[PATH_MAX];
};
static partial_file partial_slots[2];
static std::atomic<const partial_file *> partial_output{nullptr};

static void publish_partial(int dirfd, const char *name)
{
    static int next_slot = 0;
    const partial_file *kept = nullptr;
    if (name && strlen(name) < PATH_MAX) {
        partial_file *slot = &partial_slots[next_slot];
        slot->dirfd = dirfd;
        strcpy(slot->name, name);
        kept = slot;
        next_slot ^= 1;
    }
    partial_output.store(kept);
}

void set_partial_output(const char *path)
{
    struct stat st;
    bool regular = path && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
    publish_partial(AT_FDCWD, regular ? path : nullptr);
}

void set_partial_output_at(int dirfd, const char *name) { publish_partial(dirfd, name); }

static char temp_slots[2][PATH_MAX];
static std::atomic<const char *> partial_temp{nullptr};

void set_partial_temp(const char *path)
{
    static int next_slot = 0;
    const char *kept = nullptr;
    if (path && strlen(path) < PATH_MAX) {
        kept = strcpy(temp_slots[next_slot], path);
        next_slot ^= 1;
    }
    partial_temp.store(kept);
}

// Far more than the readers that are ever open at once (the photo warped and
// the one decoded ahead).
enum { CHILD_GROUPS = 64 };
static std::atomic<int> child_groups[CHILD_GROUPS];

int add_child_group(int pgid)
{
    for (std::atomic<int> &slot : child_groups) {
        int free_slot = 0;
        if (slot.compare_exchange_strong(free_slot, pgid))
            return 0;
    }
    return -1;
}

void remove_child_group(int pgid)
{
    for (std::atomic<int> &slot : child_groups) {
        int taken = pgid;
        if (slot.compare_exchange_strong(taken, 0))
            return;
    }
}

void add_ending_signals(sigset_t *set)
{
    for (int sig : ending_signals)
        sigaddset(set, sig);
}

void block_ending_signals(sigset_t *old)
{
    sigset_t stop;
    sigemptyset(&stop);
    add_ending_signals(&stop);
    pthread_sigmask(SIG_BLOCK, &stop, old);
}

void restore_signals(const sigset_t *old) { pthread_sigmask(SIG_SETMASK, old, nullptr); }

void child_start_begin(void) { starting.fetch_add(1); }

bool child_start_end(void)
{
    bool going_on = !ending.test();
    starting.fetch_sub(1);
    return going_on;
}

void hold_if_ending(void)
{
    if (ending.test())
        for (;;)
            pause();
}

static void nap_a_millisecond(void)
{
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
}

// Async-signal-safe. The readers' output is thrown away: they are killed,
// not asked to end, so that one that ignores SIGTERM cannot linger. The
// starts in flight are waited for first, at most patience_ms.
static void remove_partial_output(int patience_ms)
{
    if (const partial_file *p = partial_output.load())
        unlinkat(p->dirfd, p->name, 0);
    if (const char *path = partial_temp.load())
        unlink(path);
    for (int waited = 0; starting.load() != 0 && waited < patience_ms; waited++)
        nap_a_millisecond();
    for (std::atomic<int> &slot : child_groups)
        if (int pgid = slot.load())
            kill(-pgid, SIGKILL);
}

void end_run_from_signal(int patience_ms)
{
    // Taken whoever had it: a fatal end under way may be stuck on its
    // message, and the user asked for the end now.
    ending.test_and_set();
    remove_partial_output(patience_ms);
    _exit(1);
}

static void interrupted(int) { end_run_from_signal(INT_MAX); }

void catch_interrupts(void)
{
    for (int sig : ending_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue; // nohup, or a background job of a shell without job control
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = interrupted;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

void set_fatal_handler(fatal_handler handler) { on_fatal = handler; }

void end_run(const char *text, bool assertion)
{
    fatal_handler handler = on_fatal.load();
    if (handler && !assertion)
        handler(text);
    if (ending.test_and_set()) {
        // Another thread is already ending the process.
        for (;;)
            pause();
    }
    error_message(text);
    if (handler)
        abort();
    fflush(stdout);
    fflush(stderr);
    remove_partial_output(INT_MAX);
    _exit(1);
}

void cancel_run(void) { end_run("Cancelled by user.\n"); }
