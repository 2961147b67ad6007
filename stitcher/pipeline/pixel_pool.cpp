// The pool's protocol.
//
// A slot (the pool keeps the open jobs in slots of its own):
// - belongs to its poster from take_slot, which sets its bit of used_slots
//   (acquire), to pool_end, which clears it (release); only that poster
//   writes its fields;
// - its fields (fn, ctx, count, kind, left) are written only while its
//   claim is closed: the poster first stores the next generation with
//   closed_share, then the fields, then opens the claim at share 1
//   (release);
// - a successful claim proves that the fields it read are that generation's:
//   the claimer read the claim (acquire) before the fields, and a field of a
//   later generation is stored only after the claim word moved on, which
//   makes the compare-exchange fail;
// - its bit of open_slots is set exactly while a share is left to claim: the
//   poster sets it before it opens the claim, and whoever claims the last
//   share clears it. The opening (release) and that claim (acquire) order
//   the clear after the set. Between the set and the opening a worker finds
//   nothing to claim and looks again;
// - left counts the shares 1 .. count - 1 not yet complete: each runner
//   lowers it after its share (seq_cst, then wake_sleepers), and the
//   poster's acquire of 0 sees every share's writes; only then does
//   pool_end give the slot back.
//
// The other shared words:
// - wakes counts the wake-ups granted to idle workers and not yet taken: a
//   post adds those it grants (wake_workers), a worker that wakes takes one
//   (compare-exchange, acquire), pool_stop adds one for every worker. A new
//   worker is counted in idle_sleepers by its starter, the poster, before
//   its slot opens, and starts asleep: a post wakes it within the same cap
//   as the others;
// - stopping is written by pool_stop alone, under start_lock; every loop of
//   a worker reads it, so the workers end whatever the slots hold;
// - started and workers change under start_lock; posters read started
//   without it (acquire, paired with the release that ends a start);
// - free_permits is taken by compare-exchange (acquire) and given back by an
//   add (seq_cst);
// - a wait_point's soon is its waiter's alone (relaxed);
// - the estimates that size a wake (share_times' averages, wake_delay_ns,
//   last_wake_ns, left_alone) and the crowding (is_crowded,
//   next_crowd_check) are relaxed: a lost or stale sample changes how many
//   workers a post wakes or how long a thread polls, never whether a job
//   completes, since its poster runs every share that no worker claims.
// Each wake decision is one side of a store-buffering pair: each side stores
// its word, then reads the other's, both seq_cst, so that one of them sees
// the other (a sleeper sees the work, or the waker sees the sleeper):
// - a worker going idle raises idle_sleepers, a poller that stops lowers
//   pollers, then each reads open_slots; a post sets open_slots, then reads
//   pollers, idle_sleepers and free_permits (wake_workers);
// - permit_take raises permit_sleepers, then reads free_permits; permit_give
//   raises free_permits, then reads permit_sleepers;
// - sleep_until_changed raises sleepers, then reads the word; its waker
//   stores the word, then reads sleepers (wake_sleepers).
#include "stitcher/pipeline/pixel_pool.h"

#include "stitcher/pipeline/processors.h"
#include "stitcher/pipeline/pthreads.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{

// Polling pays for a wait shorter than a wake-up: a thread that sleeps runs
// again only some time after its waker's call (60 to 120 microseconds in
// the virtual machine measured, where a sleep and its wake-up also cost
// about 20 microseconds of CPU). So a thread polls at most about twice as
// long as a wake-up takes here (the pool measures it), within 20 and 200
// microseconds, and only while at least half of its recent waits ended
// within that (a sleep within twice that, its own wake-up counted). No
// pause instruction: under a hypervisor it gives the processor away.
const int64_t least_poll_ns = 20000, most_poll_ns = 200000;

// How long a sleeping worker takes to run after its wake-up, a moving
// average (sleep_idle), and when the last post woke workers.
alignas(64) std::atomic<int64_t> wake_delay_ns{least_poll_ns};
std::atomic<int64_t> last_wake_ns{0};

int64_t poll_ns()
{
    return std::clamp(2 * wake_delay_ns.load(std::memory_order_relaxed), least_poll_ns, most_poll_ns);
}

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool polls(const std::atomic<int> &soon) { return soon.load(std::memory_order_relaxed) >= 128; }

// A wait that began at t0 has ended.
void note_wait(std::atomic<int> &soon, int64_t t0, bool slept)
{
    const bool ended_soon = now_ns() - t0 <= (slept ? 2 : 1) * poll_ns();
    const int s = soon.load(std::memory_order_relaxed);
    soon.store(s + ((ended_soon ? 256 : 0) - s) / 4, std::memory_order_relaxed);
}

long futex(const void *word, int op, int value, const timespec *timeout)
{
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

const int *address(const std::atomic<int> &word) { return reinterpret_cast<const int *>(&word); }

// ---- permits ----

std::atomic<int> limit{0}; // 0: no limit
std::atomic<int> free_permits{0};
std::atomic<int> permit_sleepers{0};
thread_local bool holding = false;

// The machine is crowded while it has more threads ready to run than
// processors, one more spared (the writer thread works without a permit):
// then a poller takes a processor from a thread with work, ours or a
// neighbour's. So then nobody polls: a worker sleeps until a post wakes it,
// which it does only for shares its poster would not reach first. Read at
// most every 10 ms.
const int64_t crowd_check_ns = 10000000;
std::atomic<int64_t> next_crowd_check{0};
std::atomic<bool> is_crowded{false};

bool crowded(int64_t now)
{
    int64_t next = next_crowd_check.load(std::memory_order_relaxed);
    if (now >= next &&
        next_crowd_check.compare_exchange_strong(next, now + crowd_check_ns, std::memory_order_relaxed)) {
        static const int processors = machine_processors();
        is_crowded.store(runnable_threads("/proc") > processors + 1, std::memory_order_relaxed);
    }
    return is_crowded.load(std::memory_order_relaxed);
}

// Whether this thread may poll: it holds a permit nobody waits for, or
// there is no limit, and the machine is not crowded. There are no more
// permits than processors, so a poller takes no processor from a thread
// with work of ours.
bool may_poll(int64_t now)
{
    return (!limit.load(std::memory_order_relaxed) ||
            (holding && permit_sleepers.load(std::memory_order_relaxed) == 0)) &&
           !crowded(now);
}

// Polls until ready() holds, for at most poll_ns() from t0 and while this
// thread may poll; whether it holds.
template <class Ready> bool poll_until(Ready ready, int64_t t0)
{
    const int64_t most = poll_ns();
    for (int i = 1;; i++) {
        if (ready())
            return true;
        if (i % 32 == 0) {
            const int64_t now = now_ns();
            if (now - t0 > most || !may_poll(now))
                return false;
        }
    }
}

// ---- the pool ----

// Open jobs live in slots that the pool owns, so a worker that looks at a
// slot late touches only storage that stays: its claim carries the
// generation of the job it read, and fails once the slot holds another.
const int nslots = 64;

struct alignas(64) slot {
    std::atomic<uint64_t> claim{0}; // generation << 32 | next share
    std::atomic<share_fn> fn{nullptr};
    std::atomic<void *> ctx{nullptr};
    std::atomic<int> count{0};
    std::atomic<const void *> kind{nullptr}; // what its shares do (share_time)
    alignas(64) std::atomic<int> left{0};    // shares 1 .. count - 1 not yet complete
    wait_point done;                         // the poster's wait for left
};

slot slots[nslots];
// A share past any count: the claim of a slot whose next job is being stored.
const uint32_t closed_share = INT32_MAX;
alignas(64) std::atomic<uint64_t> used_slots{0}; // held by a poster
alignas(64) std::atomic<uint64_t> open_slots{0}; // with shares left to claim

std::mutex start_lock;
std::atomic<int> started{0}; // workers running
std::vector<zthread *> workers;
std::atomic<int> stopping{0};
int threads = 1;

// Idle workers sleep on wakes.
alignas(64) std::atomic<int> wakes{0};
std::atomic<int> idle_sleepers{0};
std::atomic<int> pollers{0}; // workers polling for a post, a permit in hand

int most_workers() { return limit.load(std::memory_order_relaxed) - 1; }

// Half the workers at most poll at once: enough to start at once the shares
// of the few jobs that the pipeline's threads have open at a time; the
// others sleep, and a post wakes them when its shares need them.
int most_pollers() { return std::max(1, most_workers() / 2); }

uint64_t bit(int i) { return uint64_t(1) << i; }

// What a post needs to know to wake no worker in vain: how long a share of
// its kind takes (moving averages, kinds told apart by the function they
// run), and how long a sleeping worker takes to run after its wake-up
// (wake_delay_ns).
struct alignas(64) share_time {
    std::atomic<const void *> kind{nullptr};
    std::atomic<int64_t> ns{0};
};
const int nkinds = 32;
share_time share_times[nkinds];
std::atomic<unsigned> left_alone{0}; // posts that the estimates woke no worker for

// A moving average over the last eight or so values; 0 before the first.
void average_in(std::atomic<int64_t> &mean, int64_t value)
{
    const int64_t m = mean.load(std::memory_order_relaxed);
    mean.store(m ? m + (value - m) / 8 : std::max<int64_t>(value, 1), std::memory_order_relaxed);
}

// The entry of this kind, made at its first use; null when the table is full.
share_time *share_time_of(const void *kind)
{
    const size_t h = (reinterpret_cast<uintptr_t>(kind) >> 4) % nkinds;
    for (size_t i = 0; i < nkinds; i++) {
        share_time &e = share_times[(h + i) % nkinds];
        const void *k = e.kind.load(std::memory_order_acquire);
        if (!k && e.kind.compare_exchange_strong(k, kind, std::memory_order_acq_rel))
            return &e;
        if (k == kind)
            return &e;
    }
    return nullptr;
}

#ifdef ZENTHRA_TEST_HOOKS
std::atomic<void (*)(void)> hook_after_share{nullptr}, hook_posting{nullptr};
#define TEST_HOOK(name)                                                                                      \
    do {                                                                                                     \
        if (void (*f)(void) = hook_##name.load(std::memory_order_acquire))                                   \
            f();                                                                                             \
    } while (0)
#else
#define TEST_HOOK(name)                                                                                      \
    do {                                                                                                     \
    } while (0)
#endif

// Claims and runs shares of slot i until none is left to claim.
void run_slot(int i)
{
    slot &s = slots[i];
    for (;;) {
        uint64_t c = s.claim.load(std::memory_order_acquire);
        const int share = static_cast<int>(static_cast<uint32_t>(c));
        const int count = s.count.load(std::memory_order_acquire);
        const share_fn fn = s.fn.load(std::memory_order_acquire);
        void *ctx = s.ctx.load(std::memory_order_acquire);
        const void *kind = s.kind.load(std::memory_order_acquire);
        if (share >= count)
            return;
        if (!s.claim.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel))
            continue;
        if (share + 1 == count)
            open_slots.fetch_and(~bit(i), std::memory_order_release);
        const int64_t t0 = now_ns();
        fn(ctx, share);
        if (share_time *e = share_time_of(kind))
            average_in(e->ns, now_ns() - t0);
        if (s.left.fetch_sub(1, std::memory_order_seq_cst) == 1)
            wake_sleepers(s.left, s.done);
        TEST_HOOK(after_share);
    }
}

// Runs every open job's shares; false when there was none. A stop ends it
// whatever the slots hold.
bool run_open_jobs()
{
    bool ran = false;
    for (uint64_t open; (open = open_slots.load(std::memory_order_acquire)) != 0 &&
                        !stopping.load(std::memory_order_relaxed);
         ran = true)
        run_slot(__builtin_ctzll(open));
    return ran;
}

// Sleeps until a post wakes this worker, which takes one of the wakes, or
// the pool stops; true after a wake. The caller has counted itself in
// idle_sleepers.
bool sleep_idle()
{
    bool woken = false, slept = false;
    for (;;) {
        int w = wakes.load(std::memory_order_acquire);
        if (w > 0) {
            if ((woken = wakes.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel)))
                break;
        } else if (stopping.load(std::memory_order_acquire)) {
            break;
        } else {
            futex(address(wakes), FUTEX_WAIT_PRIVATE, 0, nullptr);
            slept = true;
        }
    }
    idle_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    // A wake left over from an earlier post, or the stop's, says nothing
    // of how long a wake-up takes.
    if (woken && slept && !stopping.load(std::memory_order_relaxed))
        average_in(wake_delay_ns, now_ns() - last_wake_ns.load(std::memory_order_relaxed));
    return woken;
}

bool work_or_stop()
{
    return open_slots.load(std::memory_order_relaxed) || stopping.load(std::memory_order_relaxed);
}

void *worker(void *)
{
    zthread_name("zenthra-pool");
    std::atomic<int> soon{256};
    sleep_idle(); // its starter counted it
    while (!stopping.load(std::memory_order_acquire)) {
        permit_take();
        run_open_jobs();
        // Rows follow each other: the next post may come at once, and with
        // the permit in hand a poll finds it sooner than a wake-up would.
        const int64_t t0 = now_ns();
        bool found = false, slept = false;
        if (polls(soon)) {
            if (pollers.fetch_add(1, std::memory_order_seq_cst) < most_pollers())
                found = poll_until(work_or_stop, t0);
            pollers.fetch_sub(1, std::memory_order_seq_cst);
        }
        if (!found) {
            permit_give();
            idle_sleepers.fetch_add(1, std::memory_order_seq_cst);
            if (open_slots.load(std::memory_order_seq_cst) || stopping.load(std::memory_order_seq_cst)) {
                idle_sleepers.fetch_sub(1, std::memory_order_seq_cst);
            } else {
                slept = sleep_idle();
            }
        }
        note_wait(soon, t0, slept);
    }
    permit_give();
    return nullptr;
}

// Workers start as jobs first need them: a small panorama at -j 1024 makes
// no more threads than its rows have shares, and none makes more than the
// permits allow. A job posted while others are being started goes to those
// running, or runs on its poster alone. A new worker sleeps until a post
// wakes it, as an idle one does.
bool workers_running(int want)
{
    want = std::min(want, most_workers());
    const int now = started.load(std::memory_order_acquire);
    if (now >= want)
        return now > 0;
    std::unique_lock<std::mutex> g(start_lock, std::try_to_lock);
    if (!g.owns_lock())
        return now > 0;
    for (int i = started.load(std::memory_order_relaxed); i < want; i++) {
        zthread *t;
        idle_sleepers.fetch_add(1, std::memory_order_seq_cst);
        // A worker that cannot start leaves its shares to the others.
        if (zthread_create(&t, nullptr, worker, nullptr) == 0)
            workers.push_back(t);
        else
            idle_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
    // Failed starts count too: they are not tried again for every row.
    started.store(std::max(want, started.load(std::memory_order_relaxed)), std::memory_order_release);
    return !workers.empty();
}

// Workers take the open job of the lowest slot first: the rows cut by
// columns wait on the way to the output, and go to the lower half.
int take_slot(bool urgent)
{
    const uint64_t half = urgent ? 0xffffffffu : ~uint64_t(0xffffffffu);
    uint64_t used = used_slots.load(std::memory_order_relaxed);
    while (~used & half) {
        const int i = __builtin_ctzll(~used & half);
        if (used_slots.compare_exchange_weak(used, used | bit(i), std::memory_order_acquire))
            return i;
    }
    return -1;
}

// Wakes sleeping workers for a job of count shares just posted: as many as
// would find a share still unclaimed when they run (the poster and the
// pollers go on claiming shares meanwhile), no more than would find a
// permit free.
void wake_workers(int count, const void *kind)
{
    const int polling = pollers.load(std::memory_order_seq_cst);
    int64_t n = std::min(count - 1 - polling, idle_sleepers.load(std::memory_order_seq_cst) -
                                                  wakes.load(std::memory_order_relaxed));
    if (limit.load(std::memory_order_relaxed))
        n = std::min<int64_t>(n, free_permits.load(std::memory_order_seq_cst));
    const share_time *e = share_time_of(kind);
    const int64_t share = e ? e->ns.load(std::memory_order_relaxed) : 0;
    if (n > 0 && share > 0) {
        const int64_t most = n;
        n = std::min(n, count - (1 + polling) * (1 + wake_delay_ns.load(std::memory_order_relaxed) / share));
        // Every 32nd post that the estimates leave to its poster wakes one
        // worker all the same, so that they follow the machine.
        if (n <= 0 && (left_alone.fetch_add(1, std::memory_order_relaxed) & 31) == 31)
            n = std::min<int64_t>(most, 1);
    }
    if (n > 0) {
        last_wake_ns.store(now_ns(), std::memory_order_relaxed);
        wakes.fetch_add(static_cast<int>(n), std::memory_order_release);
        futex(address(wakes), FUTEX_WAKE_PRIVATE, static_cast<int>(n), nullptr);
    }
}

} // namespace

int sleep_until_changed(const std::atomic<int> &word, int old, wait_point &at)
{
    int value;
    const int64_t t0 = now_ns();
    if ((value = word.load(std::memory_order_acquire)) != old ||
        (polls(at.soon) &&
         poll_until([&] { return (value = word.load(std::memory_order_acquire)) != old; }, t0))) {
        note_wait(at.soon, t0, false);
        return value;
    }
    blocking_wait w;
    at.sleepers.fetch_add(1, std::memory_order_seq_cst);
    while ((value = word.load(std::memory_order_seq_cst)) == old)
        futex(address(word), FUTEX_WAIT_PRIVATE, old, nullptr);
    at.sleepers.fetch_sub(1, std::memory_order_relaxed);
    note_wait(at.soon, t0, true);
    return value;
}

void wake_sleepers(const std::atomic<int> &word, const wait_point &at)
{
    // The changed word was stored (seq_cst) before this load: a sleeper that
    // counted itself later sees the new value before it sleeps.
    if (at.sleepers.load(std::memory_order_seq_cst) > 0)
        futex(address(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void set_pixel_threads(int n)
{
    pool_stop();
    // The estimates start afresh with the pool.
    for (share_time &e : share_times) {
        e.kind.store(nullptr, std::memory_order_relaxed);
        e.ns.store(0, std::memory_order_relaxed);
    }
    wake_delay_ns.store(least_poll_ns, std::memory_order_relaxed);
    threads = n < 1 ? 1 : n;
    const int processors = static_cast<int>(std::max(1L, zsysconf(ZSC_NPROCESSORS)));
    limit = n < 1 ? 0 : std::min(n, processors);
    free_permits = n < 1 ? 0 : limit - 1;
    holding = n >= 1;
}

int pixel_threads(void) { return threads; }

int pixel_permits(void) { return std::max(limit.load(std::memory_order_relaxed), 1); }

void permit_take(void)
{
    if (!limit.load(std::memory_order_relaxed) || holding)
        return;
    int f = free_permits.load(std::memory_order_acquire);
    for (;;) {
        if (f == 0) {
            permit_sleepers.fetch_add(1, std::memory_order_seq_cst);
            while ((f = free_permits.load(std::memory_order_seq_cst)) == 0)
                futex(address(free_permits), FUTEX_WAIT_PRIVATE, 0, nullptr);
            permit_sleepers.fetch_sub(1, std::memory_order_relaxed);
        } else if (free_permits.compare_exchange_weak(f, f - 1, std::memory_order_acq_rel)) {
            break;
        }
    }
    holding = true;
}

void permit_give(void)
{
    if (!holding)
        return;
    holding = false;
    free_permits.fetch_add(1, std::memory_order_seq_cst);
    if (permit_sleepers.load(std::memory_order_seq_cst) > 0)
        futex(address(free_permits), FUTEX_WAKE_PRIVATE, 1, nullptr);
}

blocking_wait::blocking_wait() : held(holding) { permit_give(); }

blocking_wait::~blocking_wait()
{
    if (held)
        permit_take();
}

int wait_word(const int *word, int old, void (*check)(void))
{
    int value = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if (value != old)
        return value;
    blocking_wait w;
    const timespec tick = {0, 100000000};
    while ((value = __atomic_load_n(word, __ATOMIC_ACQUIRE)) == old) {
        futex(word, FUTEX_WAIT_PRIVATE, old, check ? &tick : nullptr);
        if (check && __atomic_load_n(word, __ATOMIC_ACQUIRE) == old)
            check();
    }
    return value;
}

void wake_word(const int *word) { futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr); }

// urgent: a job that the path to the output waits for, which workers take
// before the others.
static void post(pool_job *job, int count, share_fn fn, void *ctx, bool urgent, const void *kind)
{
    *job = {fn, ctx, count, -1, 1};
    if (count <= 1 || most_workers() < 1)
        return;
    const int i = take_slot(urgent);
    if (i < 0)
        return;
    // Enough workers for this job's shares beside those of the other open
    // jobs.
    if (!workers_running((count - 1) * __builtin_popcountll(used_slots.load(std::memory_order_relaxed)))) {
        used_slots.fetch_and(~bit(i), std::memory_order_release);
        return;
    }
    slot &s = slots[i];
    const uint64_t generation = (s.claim.load(std::memory_order_relaxed) >> 32) + 1;
    s.claim.store(generation << 32 | closed_share, std::memory_order_seq_cst);
    s.fn.store(fn, std::memory_order_release);
    s.ctx.store(ctx, std::memory_order_release);
    s.count.store(count, std::memory_order_release);
    s.kind.store(kind, std::memory_order_release);
    s.left.store(count - 1, std::memory_order_relaxed);
    open_slots.fetch_or(bit(i), std::memory_order_seq_cst);
    TEST_HOOK(posting);
    s.claim.store(generation << 32 | 1, std::memory_order_release);
    job->slot = i;
    wake_workers(count, kind);
}

void pool_begin(pool_job *job, int count, share_fn fn, void *ctx)
{
    post(job, count, fn, ctx, false, reinterpret_cast<const void *>(fn));
}

void pool_wait(pool_job *job)
{
    if (job->slot < 0) {
        while (job->next < job->count)
            job->fn(job->ctx, job->next++);
        return;
    }
    slot &s = slots[job->slot];
    run_slot(job->slot);
    int left;
    while ((left = s.left.load(std::memory_order_acquire)) != 0)
        sleep_until_changed(s.left, left, s.done);
}

void pool_end(pool_job *job)
{
    pool_wait(job);
    if (job->slot >= 0)
        used_slots.fetch_and(~bit(job->slot), std::memory_order_release);
    job->slot = -1;
    job->next = job->count;
}

void pool_run(int count, share_fn fn, void *ctx)
{
    if (count <= 0)
        return;
    pool_job job;
    pool_begin(&job, count, fn, ctx);
    fn(ctx, 0);
    pool_end(&job);
}

namespace
{
struct columns_job {
    columns_fn fn;
    void *ctx;
    int width, shares;
};

void column_share(void *c, int share)
{
    const columns_job *j = static_cast<const columns_job *>(c);
    j->fn(j->ctx, static_cast<int>(int64_t(j->width) * share / j->shares),
          static_cast<int>(int64_t(j->width) * (share + 1) / j->shares));
}
} // namespace

void pool_columns(int width, int min_width, columns_fn fn, void *ctx)
{
    const int shares = std::min(width / std::max(min_width, 1), 2 * pixel_permits());
    if (shares <= 1 || most_workers() < 1) {
        fn(ctx, 0, width);
        return;
    }
    columns_job j = {fn, ctx, width, shares};
    pool_job job;
    post(&job, shares, column_share, &j, true, reinterpret_cast<const void *>(fn));
    column_share(&j, 0);
    pool_end(&job);
}

#ifdef ZENTHRA_TEST_HOOKS
void pool_set_test_hooks(void (*after_share)(void), void (*posting)(void))
{
    hook_after_share.store(after_share, std::memory_order_release);
    hook_posting.store(posting, std::memory_order_release);
}

bool pool_slot_open(int slot) { return open_slots.load(std::memory_order_acquire) & bit(slot); }
#endif

void pool_stop(void)
{
    blocking_wait w; // a worker may wait for a permit before it sees the stop
    std::lock_guard<std::mutex> g(start_lock);
    stopping.store(1, std::memory_order_seq_cst);
    wakes.fetch_add(static_cast<int>(workers.size()), std::memory_order_release);
    futex(address(wakes), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    for (zthread *t : workers)
        zthread_join(t, nullptr);
    workers.clear();
    wakes.store(0, std::memory_order_relaxed);
    started.store(0, std::memory_order_release);
    stopping.store(0, std::memory_order_release);
}
