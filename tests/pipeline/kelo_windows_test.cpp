// The last-chance crash handler: each of its signals, and a stack overflow
// that only its alternate stack can report, end with its line and status 1,
// and remove the partial output and the readers' groups.
#include "stitcher/pipeline/kelo_windows.h"

#include "stitcher/pipeline/child_process.h"
#include "stitcher/pipeline/keloerror.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

// Raises sig; 0 overflows a stack of 1 MiB.
__attribute__((noinline)) static int crash(int sig, int depth = 0)
{
    volatile char frame[1024];
    rlimit lim = {1 << 20, 1 << 20};
    if (sig != 0 || (depth == 0 && setrlimit(RLIMIT_STACK, &lim) != 0))
        return raise(sig);
    frame[0] = static_cast<char>(depth);
    return crash(0, depth + 1) + frame[0];
}

TEST(CrashHandler, EveryCrashEndsWithItsLineAndStatus1)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer owns these signals";
#else
    const std::string file = scratch_dir() + "/pano.tif";
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, 0}) { // 0: overflow the stack
        // A partial output and a reader's group (registered here, so in the
        // child too), which the crash takes along.
        write_file(file, "partial");
        pid_t reader;
        int out = start_program("sleep 600 & wait", &reader);
        EXPECT_EXIT(
            {
                reserve_stdout(1); // "Prevented" to standard error, to be matched
                set_partial_output(file.c_str());
                install_crash_handler();
                crash(sig);
            },
            testing::ExitedWithCode(1), "^Prevented: 1\nUnhandled Exception occured!\n$");
        EXPECT_FALSE(file_exists(file));
        pollfd end = {out, POLLIN, 0}; // the background sleep holds it open until killed
        EXPECT_EQ(poll(&end, 1, 10000), 1);
        EXPECT_EQ(end_program(reader, 0, nullptr), SIGKILL);
        close(out);
    }
#endif
}
