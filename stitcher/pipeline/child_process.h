// Programs that the run starts and reads from (the external readers): each
// in a session of its own, without a terminal, registered so that a fatal
// end, Cancel or an interrupt ends its whole process group.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Runs command through /bin/sh with its standard output a pipe that the
// returned descriptor reads (closed on exec); its standard input is
// /dev/null, its standard error the run's. -1 with errno set when it cannot be started.
int start_program(const char *command, pid_t *pid);
// read_full on the program's output, but a wait for it sees Cancel in the
// progress window and ends the run, so that Ctrl-C ends a run whose reader
// hangs.
int64_t read_program_output(int fd, void *buf, size_t n);
// Waits up to patience_ms for the program (its shell) to end, and kills it
// when it has not (*lingered then 1, else 0; lingered may be null); then
// kills what is left of its group, reaps it and forgets the group. Its wait
// status. Cancel in the progress window ends the run meanwhile.
int end_program(pid_t pid, int patience_ms, int *lingered);
// How a program with this wait status ended, for messages: "" when it ended
// well (or by SIGPIPE), else "its reader ended with status 3" or "its
// reader was ended by signal 11 (Segmentation fault)" (also for the shell's
// status 139).
std::string program_fate(int status);
