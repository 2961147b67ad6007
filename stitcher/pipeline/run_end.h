// The end of a run that stops early: a fatal error, Cancel or an ending
// signal. Each leaves through here, once for the whole process, and takes
// with it what it registered: the partial output, a temporary file's name
// and the process groups of the programs it started.
#pragma once
#include <csignal>

// The output file that a fatal error or an interrupt removes, so that no
// half-written panorama is left behind: call it once the file is created or
// truncated, and with null once it is complete. Only a regular file is kept
// (never standard output, a device, a pipe or a symbolic link).
void set_partial_output(const char *path);
// The same for a file name inside an open folder, registered as it stands
// (before the file exists, so that no signal can come between its creation
// and its registration): the file must be one that this run creates
// exclusively. A folder moved meanwhile takes the removal along.
void set_partial_output_at(int dirfd, const char *name);
// A temporary file's name that a fatal end removes as well, for the moment
// between its creation and its unlinking; null when there is none.
void set_partial_temp(const char *path);

// Process groups of programs this run started (the external readers): a
// fatal end, Cancel and an interrupt end them, so that none outlives the
// run. 0, or -1 when too many are registered.
int add_child_group(int pgid);
void remove_child_group(int pgid);

// Around the start of a program whose group add_child_group registers, with
// the ending signals blocked: an ending run waits for the starts between the
// two calls before it kills the registered groups. child_start_end is false
// when the run is ending: the caller ends its program's group itself.
void child_start_begin(void);
bool child_start_end(void);

// Waits for ever when the run is ending: what the calling thread sees then
// (a reader killed, a pipe closed) is the end's doing, not worth a word.
void hold_if_ending(void);

// The signals that end the run (SIGINT, SIGTERM, SIGHUP, SIGQUIT), added to set.
void add_ending_signals(sigset_t *set);
// Keeps them from the calling thread across a creation and its
// registration, which no interrupt may separate; restore_signals with what
// block_ending_signals saved ends that.
void block_ending_signals(sigset_t *old);
void restore_signals(const sigset_t *old);

// The ending signals end the run as Cancel does (the partial output
// removed, status 1, no core file), except SIGINT while the progress window is open, which
// is its Cancel button. A signal ignored when the program started stays so.
void catch_interrupts(void);

// For fuzz targets that must go on after a fatal error: the handler gets the
// text in place of the end of the process and must not return (it throws).
// Null restores the end. An assertion never reaches it; with a handler set it
// aborts, so that the fuzzer records it as a crash.
typedef void (*fatal_handler)(const char *text);
void set_fatal_handler(fatal_handler handler);

// Shows text as a fatal error (error_message), removes what is registered
// and ends the process with status 1. The first caller does; any later one,
// from whatever thread, waits for it.
[[noreturn]] void end_run(const char *text, bool assertion = false);
// Ends the run after the user cancelled in the progress window.
[[noreturn]] void cancel_run(void);
// The end of an ending signal or a crash, async-signal-safe: the run marked
// as ending, the registered files removed and groups killed, status 1, no
// word. A crash may come from within a start, so its handler waits for the
// starts in flight no longer than patience_ms.
[[noreturn]] void end_run_from_signal(int patience_ms);
