// String and file helpers. Every string returned is newly allocated and is
// released with aligned_free.
#pragma once
#include <cstddef>

char *sadd(const char *a, const char *b);
// A copy of s; the run ends with "Not enough memory.\n" when none can be made.
char *sdup(const char *s);
int sstartswith(const char *s, const char *prefix, int ignore_case);
int sendswith(const char *s, const char *suffix, int ignore_case);
// The whole file as a string, with CR LF read as LF; null when the file is
// missing, empty or unreadable.
char *sfilein(const char *path);
// The same, with the length of the string (a NUL byte in the file ends it
// early) in *length; on null, *error is the errno of the failure, 0 when the
// file is empty (or not regular and of size 0, such as a FIFO).
char *sfilein(const char *path, size_t *length, int *error);
// The line (from 1) of text that byte offset lies on; a line ends at LF, CR
// LF or a lone CR, as editors count them.
int text_line_number(const char *text, size_t offset);
// Ends the run with "Script-error: line %d of %s holds a NUL byte: the file
// is damaged.\n" when the first length bytes of text hold one: a line search
// would stop there and silently drop the rest (a file cut by a crash ends in
// NUL blocks). path names the file.
void refuse_nul_bytes(const char *text, size_t length, const char *path);
int sfileout(const char *text, const char *path);
// What an existing path is when it is not a regular file ("a FIFO", "a
// socket", "a character device", "a block device", "a folder"), symbolic
// links followed; null for a regular file and for a name that cannot be
// looked at (opening it tells why). Reading a FIFO that nobody writes would
// wait for ever.
const char *non_regular_kind(const char *path);
// The directory of a path, absolute, with its trailing '/'.
char *get_directory(const char *path);
char *sreplace(char *s, const char *from, const char *to);

// atoi without its undefined overflow: strtol's value clamped to the int
// range (the same as atoi for every text in range).
int satoi(const char *s);
