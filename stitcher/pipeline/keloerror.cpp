/*
 * Formats the run's messages and sends them on: informational text goes to terminal_message, which
 * keeps the status line intact, or to standard output, while fatal text goes to end_run. Every
 * message printer and progress call first calls hold_if_ending. The refusal text is kept per
 * thread: set_refusal and print_refusal record it, and refusal and print_refused_file read it.
 * When console is set, progress does nothing and the save question is asked on standard input and
 * output.
 */
#include "stitcher/pipeline/keloerror.h"

#include "stitcher/pipeline/kelo_windows.h"
#include "stitcher/pipeline/string2.h"

#include <atomic>
#include <cpuid.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

static std::atomic<int> verbose{1};
static std::atomic<int> console{0};
static std::atomic<int> stdout_reserved{0};

// Fatal texts are formatted into a buffer of this size and cut when longer.
enum { ERROR_TEXT_SIZE = 1032 };

// Measures on a copy of ap because the first vsnprintf uses it up. A format error or an empty
// result gives "". For "%d" with 42, n is 2 and the second call gets 3 bytes, the NUL landing in
// the string's own terminator.
static std::string vformat(const char *fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0)
        return std::string();
    std::string s(static_cast<size_t>(n), '\0');
    vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

void set_verbose(int v) { verbose = v; }
void set_console(int c) { console = c; }
int get_console(void) { return console; }
void reserve_stdout(int reserved) { stdout_reserved = reserved; }

// Thread-local, so a reader refused on one thread neither sets nor clears another thread's reason.
static thread_local std::string refusal_text;

void set_refusal(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    refusal_text = vformat(fmt, ap);
    va_end(ap);
}

void clear_refusal(void) { refusal_text.clear(); }

void print_refusal(const char *fmt, const char *path, const char *why)
{
    refusal_text = why;
    print_message(fmt, path, why);
}
const char *refusal(void) { return refusal_text.c_str(); }

static int terminal_vmessage(const char *fmt, va_list ap)
{
    std::string s = vformat(fmt, ap);
    terminal_message(s.data(), s.size());
    return static_cast<int>(s.size());
}

// Once the run is ending, nothing more is printed: the ender's text, if any,
// is the last, and an interrupted run prints nothing after the signal.
int print_message(const char *fmt, ...)
{
    hold_if_ending();
    // Verbosity silences only these messages; warnings and print_stdout still print.
    if (!verbose)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = terminal_vmessage(fmt, ap);
    va_end(ap);
    return n;
}

int print_warning(const char *fmt, ...)
{
    hold_if_ending();
    va_list ap;
    va_start(ap, fmt);
    int n = terminal_vmessage(fmt, ap);
    va_end(ap);
    return n;
}

int print_stdout(const char *fmt, ...)
{
    hold_if_ending();
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    // Once reserve_stdout is set, the text goes to standard error instead, through the writer that
    // spares the status line.
    if (stdout_reserved) {
        terminal_message(s.data(), s.size());
    } else {
        fwrite(s.data(), 1, s.size(), stdout);
        fflush(stdout);
    }
    return static_cast<int>(s.size());
}

void print_error(const char *fmt, ...)
{
    char text[ERROR_TEXT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    // Longer texts are cut to 1031 characters plus the NUL.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    end_run(text);
}

void print_refused_file(const char *plain, const char *with_reason, const char *name)
{
    const std::string why = refusal_text;
    // With no recorded reason, the plain form, which takes only the name, is used.
    if (why.empty())
        print_error(plain, name);
    print_error(with_reason, name, why.c_str());
}

void assertion_failed(const char *expr, const char *file, int line)
{
    char text[ERROR_TEXT_SIZE];
    snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    end_run(text, true);
}

char *save_file_as(const char *default_name, const char *title)
{
    if (!console)
        return win_save_file_as(default_name, title);
    printf("\n%s\n", title);
    fflush(stdout);
    char word[1024];
    // Reads one blank-delimited word of at most 1023 characters, so a name is cut at its first
    // blank. End of input gives null.
    if (scanf("%1023s", word) != 1 || word[0] == '\0')
        return nullptr;
    return sdup(word);
}

int progress(int command, ...)
{
    hold_if_ending();
    // In console mode there is no window, and 1 means never cancelled.
    if (console)
        return 1;
    const char *title = nullptr;
    long percent = 0;
    va_list ap;
    va_start(ap, command);
    if (command == PROGRESS_OPEN)
        title = va_arg(ap, const char *);
    else if (command == PROGRESS_UPDATE)
        percent = va_arg(ap, int);
    va_end(ap);
    return win_progress(command, title, percent);
}

int progress_open(const char *title) { return progress(PROGRESS_OPEN, title); }
int progress_update(int percent) { return progress(PROGRESS_UPDATE, percent); }
int progress_close(void) { return progress(PROGRESS_CLOSE); }

uint32_t cpuid(uint32_t leaf, uint32_t regs[4])
{
    unsigned a, b, c, d;
    __cpuid(leaf, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
    return a;
}

int check_cpu(void)
{
    uint32_t r[4];
    // Leaf 0 returns the highest leaf in eax and the vendor text in ebx, edx and ecx, in that
    // order.
    uint32_t max_leaf = cpuid(0, r);
    char vendor[13];
    memcpy(vendor, &r[1], 4);
    memcpy(vendor + 4, &r[3], 4);
    memcpy(vendor + 8, &r[2], 4);
    vendor[12] = '\0';
    print_message("CPU vendor %s\n", vendor);
    if (static_cast<int32_t>(max_leaf) <= 0)
        return 0;
    cpuid(1, r);
    // Leaf 1 feature bits: MMX, SSE and SSE2 are edx bits 23, 25 and 26, and SSE3 is ecx bit 0.
    // The result is the highest level found.
    int mmx = (r[3] >> 23) & 1, sse = (r[3] >> 25) & 1, sse2 = (r[3] >> 26) & 1, sse3 = r[2] & 1;
    print_message("Processor supports mmx(%d) sse(%d) sse2(%d) sse3(%d)\n", mmx, sse, sse2, sse3);
    return sse3 ? 3 : sse2 ? 2 : sse ? 1 : 0;
}
