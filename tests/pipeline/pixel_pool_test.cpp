// The pixel pool under several posting threads, and the hand-off ring
// between two threads.
#include "chain_testing.h"
#include "settings_guard.h"
#include "stitcher/pipeline/pixel_pool.h"
#include "stitcher/pipeline/pthreads.h"
#include "stitcher/pipeline/ramfs.h"
#include "stitcher/pipeline/spill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Restores the process-wide settings that the pool's tests change.
struct ThreadedPool : ::testing::Test {
    void TearDown() override
    {
#ifdef ZENTHRA_TEST_HOOKS
        pool_set_test_hooks(nullptr, nullptr);
#endif
        set_pixel_threads(0);
    }
};

// Four threads post jobs at once: every share runs exactly once, and never
// more threads run shares together, posters included, than n or the
// processors.
TEST_F(ThreadedPool, EveryShareOnceAndAtMostNBusy)
{
    const int posters = 4, jobs = 30, shares = 24;
    const int processors = static_cast<int>(zsysconf(ZSC_NPROCESSORS));
    for (int n : {1, 2, 3, 8, 256}) {
        set_pixel_threads(n);
        std::vector<std::atomic<int>> runs(static_cast<size_t>(posters * jobs * shares));
        std::atomic<int> busy{0}, most{0};
        auto post = [&](int p) {
            permit_take();
            for (int j = 0; j < jobs; j++)
                pool_for(shares, [&](int i) {
                    int now = ++busy, seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                    runs[static_cast<size_t>((p * jobs + j) * shares + i)]++;
                    --busy;
                });
            permit_give();
        };
        {
            blocking_wait w; // this thread's permit goes to the posters
            std::vector<std::thread> threads;
            for (int p = 0; p < posters; p++)
                threads.emplace_back(post, p);
            for (std::thread &t : threads)
                t.join();
        }
        for (const std::atomic<int> &r : runs)
            ASSERT_EQ(r.load(), 1) << n << " threads";
        EXPECT_LE(most.load(), std::min(n, processors));
        EXPECT_GE(most.load(), 1);
    }
}

// Rows cut by columns from four threads, -j far above the processor count
// too: every column once, in ranges of the least width unless not cut.
TEST_F(ThreadedPool, ColumnsEachOnceInWideEnoughRanges)
{
    const int widths[] = {1, 7, 4095, 4096, 16129};
    for (int n : {2, 8, 256}) {
        set_pixel_threads(n);
        auto post = [&](int p) {
            permit_take();
            for (int j = 0; j < 40; j++) {
                const int width = widths[(j + p) % 5];
                std::vector<std::atomic<int>> runs(static_cast<size_t>(width));
                std::atomic<int> ranges{0}, narrow{0};
                pool_columns_for(width, 1024, [&](int x0, int x1) {
                    ranges++;
                    narrow += x1 - x0 < 1024;
                    for (int x = x0; x < x1; x++)
                        runs[static_cast<size_t>(x)]++;
                });
                for (const std::atomic<int> &r : runs)
                    ASSERT_EQ(r.load(), 1) << width << " columns, " << n << " threads";
                EXPECT_TRUE(ranges == 1 || narrow == 0) << width;
            }
            permit_give();
        };
        blocking_wait w;
        std::vector<std::thread> threads;
        for (int p = 0; p < 4; p++)
            threads.emplace_back(post, p);
        for (std::thread &t : threads)
            t.join();
    }
}

// A job of two shares that each wait until the other has begun completes
// only when a worker runs one share while the poster runs the other: a pool
// that ran every share on its poster would wait out the 60 seconds.
TEST_F(ThreadedPool, TwoSharesRunAtOnce)
{
    if (zsysconf(ZSC_NPROCESSORS) < 2)
        GTEST_SKIP() << "one processor: one permit, and no second thread runs shares";
    set_pixel_threads(2);
    std::atomic<int> begun{0};
    std::atomic<bool> met[2] = {false, false};
    const auto end = std::chrono::steady_clock::now() + 60s;
    pool_for(2, [&](int share) {
        begun++;
        while (begun.load() < 2 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        met[share] = begun.load() == 2;
        // Long enough for the pool to wake a worker for such shares again.
        std::this_thread::sleep_for(10ms);
    });
    EXPECT_TRUE(met[0] && met[1]) << "the shares did not run at once";
}

// Threads of this process.
int tasks() { return int(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {})); }

// -j far above the processor count starts only the workers that the jobs'
// shares need, and no more than one fewer than the processors (one more
// thread may be a sanitizer's own).
TEST_F(ThreadedPool, WorkersAsManyAsTheSharesNeed)
{
    set_pixel_threads(1024);
    EXPECT_EQ(pixel_permits(), std::min(1024L, zsysconf(ZSC_NPROCESSORS)));
    const int before = tasks();
    std::atomic<int> runs{0};
    int most = 0;
    for (int shares : {3, 3, 2, 40}) {
        pool_for(shares, [&](int) { runs++; });
        most = std::max(most, shares);
        EXPECT_LE(tasks() - before, std::min(most - 1, pixel_permits() - 1) + 1) << shares << " shares";
    }
    EXPECT_EQ(runs.load(), 48);
    set_pixel_threads(0);
    EXPECT_LE(tasks(), before + 1);
}

#ifdef ZENTHRA_TEST_HOOKS
// Waits until done() holds or the time is up; whether it holds.
template <class Done> bool wait_until(Done done, std::chrono::microseconds most)
{
    const auto end = std::chrono::steady_clock::now() + most;
    while (!done())
        if (std::chrono::steady_clock::now() > end)
            return false;
        else
            std::this_thread::yield();
    return true;
}

// pool_stop on a thread of its own: a pool that cannot stop fails the test
// and ends the program, which cannot use the pool again.
void stop_within(std::chrono::seconds most)
{
    std::promise<void> stopped;
    std::future<void> done = stopped.get_future();
    std::thread stopper([&] {
        pool_stop();
        stopped.set_value();
    });
    if (done.wait_for(most) != std::future_status::ready) {
        ADD_FAILURE() << "pool_stop has not returned within " << most.count() << " s";
        fflush(stdout);
        _exit(1);
    }
    stopper.join();
}

// The window of a post between the slot's open bit and the opening of its
// claim, held open for the worker that completed the previous job's last
// share: the worker waits after that share until the next post is inside
// the window, and the post waits there until a share of its job has begun.
namespace window
{
std::atomic<int> posting{-1}; // the job being posted
std::atomic<int> inside{-1};  // the job whose post is in the window
std::atomic<int> begun{-1};   // the last job whose share 1 began
std::atomic<bool> held{false};
thread_local int last_share_job = -1;
thread_local bool poster = false;

void share(void *ctx, int i)
{
    const int job = *static_cast<const int *>(ctx);
    if (i == 0) { // leaves share 1 to the worker
        wait_until([&] { return begun.load() >= job; }, 1ms);
    } else {
        last_share_job = job;
        begun.store(job);
    }
}

void after_share()
{
    if (poster)
        return;
    const int job = last_share_job;
    held.store(true);
    wait_until([&] { return inside.load() > job; }, 100ms);
    held.store(false);
}

void in_post()
{
    const int job = posting.load();
    inside.store(job);
    if (held.load())
        wait_until([&] { return begun.load() >= job; }, 1ms);
}
} // namespace window
#endif

// A worker still taking shares from a slot whose next job is being posted
// may take that job's last share at once: the slot must not be left open
// with nothing to claim, where workers would poll it for ever and the pool
// could not stop.
TEST_F(ThreadedPool, ASlotIsOpenOnlyWhileAShareIsLeft)
{
#ifndef ZENTHRA_TEST_HOOKS
    GTEST_SKIP() << "the pool's test hooks are not built in a Release build";
#else
    set_pixel_threads(2);
    window::inside = window::begun = -1;
    window::poster = true;
    pool_set_test_hooks(window::after_share, window::in_post);
    int left_open = 0, own = 0;
    for (int j = 0; j < 1000; j++) {
        window::posting.store(j);
        int job_number = j;
        pool_job job;
        pool_begin(&job, 2, window::share, &job_number);
        const int slot = job.slot;
        window::share(&job_number, 0);
        pool_end(&job);
        own += slot < 0;
        left_open += slot >= 0 && pool_slot_open(slot);
    }
    pool_set_test_hooks(nullptr, nullptr);
    EXPECT_EQ(left_open, 0) << "of 1000 jobs";
    EXPECT_LT(own, 10) << "jobs without a slot";
    stop_within(10s);
#endif
}

using ThreadedHandoff = ChainTest;

// A thread pulls the leader and so feeds a ring of four rows; this thread
// takes the rows in order, then, the feeding thread gone, pulls the rest
// itself. With no budget the ring lies in a spill file.
void rows_cross(int64_t budget)
{
    setting_guard default_budget(set_ramfs_budget, -1);
    set_ramfs_budget(budget);
    const int height = 200, half = 120;
    counting_source c(5, height);
    image_reader *leader = buffered_reader_2(counting_reader(&c, height), 2);
    connect_reader(leader); // held by the test besides the hand-off
    image_reader *h = handoff_reader(leader, leader, 4);
    EXPECT_EQ(spill_total_size() > 0, budget == 0);
    std::thread puller([&] {
        for (int r = 0; r < half; r++)
            read_row(leader, r, nullptr);
    });
    auto expect_row = [&](int r) {
        const unsigned char *p = static_cast<const unsigned char *>(read_row(h, r, nullptr));
        for (size_t i = 0; i < 15; i++)
            ASSERT_EQ(p[i], counting_source::value(r, i)) << "row " << r;
    };
    for (int r = 0; r < half; r++)
        expect_row(r);
    puller.join();
    handoff_direct(h);
    for (int r = half; r < height; r++)
        expect_row(r);
    for (int produced : c.produced)
        EXPECT_EQ(produced, 1);
    close_image_reader(h);
    close_image_reader(leader);
    EXPECT_EQ(spill_total_size(), 0);
}

TEST_F(ThreadedHandoff, RowsCrossFromThePullingThread)
{
    rows_cross(-1);
    rows_cross(0);
}

} // namespace
