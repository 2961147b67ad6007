#include "stitcher/pipeline/child_process.h"

#include "stitcher/pipeline/kelo_windows.h"
#include "stitcher/pipeline/run_end.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

int start_program(const char *command, pid_t *pid)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawnattr_init(&attr);
    // A session of its own, whose group is its pid, so that what the shell
    // starts ends with it; without a terminal, nothing it does can stop it
    // (a background group that reads or sets the terminal is stopped). The
    // signals this run catches or ignores for itself get their defaults.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    add_ending_signals(&defaults);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    // Neither an interrupt here nor an end in another thread may come
    // between the start and the registration: the group would outlive the
    // run.
    sigset_t old;
    block_ending_signals(&old);
    child_start_begin();
    int error = posix_spawn(pid, "/bin/sh", &actions, &attr, argv, environ);
    if (error == 0 && add_child_group(*pid) != 0) {
        kill(-*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
        error = EAGAIN;
    }
    if (!child_start_end() && error == 0)
        kill(-*pid, SIGKILL);
    restore_signals(&old);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(ends[1]);
    if (error != 0) {
        close(ends[0]);
        errno = error;
        return -1;
    }
    return ends[0];
}

// How often a wait for a reader looks at Cancel.
enum { CANCEL_POLL_MS = 100 };

int64_t read_program_output(int fd, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        if (win_cancelled())
            cancel_run();
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, CANCEL_POLL_MS);
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready <= 0)
            continue;
        ssize_t k = read(fd, static_cast<char *>(buf) + got, n - got);
        if (k == 0)
            break;
        if (k < 0 && errno != EINTR)
            return -1;
        got += k > 0 ? static_cast<size_t>(k) : 0;
    }
    return static_cast<int64_t>(got);
}

// Whether the program has ended, left unreaped: until its group is
// forgotten its number must stay the program's, or an end could kill a
// stranger.
static bool has_ended(pid_t pid, bool wait)
{
    siginfo_t info;
    for (;;) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG)) == 0)
            return info.si_pid == pid;
        if (errno != EINTR)
            return true; // not ours to wait for: nothing to wait for
    }
}

int end_program(pid_t pid, int patience_ms, int *lingered)
{
    // Short naps at first: a reader whose output has ended is mostly ending
    // too. Cancel is seen meanwhile.
    bool ended = has_ended(pid, false);
    for (long nap_us = 500, slept_us = 0; !ended && slept_us < patience_ms * 1000L; slept_us += nap_us) {
        if (win_cancelled())
            cancel_run();
        nap_us = std::min(nap_us * 2, 50000L);
        struct timespec nap = {0, nap_us * 1000};
        nanosleep(&nap, nullptr);
        ended = has_ended(pid, false);
    }
    if (lingered)
        *lingered = !ended;
    // What is left of its group (the shell's background children, or all
    // of it when it lingers) ends with it.
    kill(-pid, SIGKILL);
    has_ended(pid, true);
    hold_if_ending();
    remove_child_group(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string program_fate(int status)
{
    // The shell tells a command that a signal ended as 128 + the signal.
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) > 128 && WEXITSTATUS(status) < 128 + NSIG)
        sig = WEXITSTATUS(status) - 128;
    // A program ended by SIGPIPE only stopped writing to a reader that was
    // closed, which is no failure.
    if (sig == SIGPIPE)
        return "";
    if (sig)
        return "its reader was ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "its reader ended with status " + std::to_string(WEXITSTATUS(status));
    return "";
}
