/*
 * Allocates aligned memory, either returning null or ending the run on failure, and checks sizes
 * read from files against the machine's memory. Large blocks get huge-page alignment and advice.
 * The checked_ allocators end the run through print_error. image_fits_memory chains checked_mul
 * products and compares them with available_memory, which is the lesser of physical memory and the
 * shared limit that set_available_memory lowers.
 */
#include "stitcher/pipeline/memory.h"

#include "stitcher/pipeline/keloerror.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

// SIZE_MAX leaves available_memory at the physical memory.
static std::atomic<size_t> memory_limit{SIZE_MAX};

// Rings and temporary images of many megabytes are made and freed for every
// image; filled in 4 KiB pages, their page faults cost more than the blend
// (a third of the run under a hypervisor). Such blocks ask for huge pages.
static const size_t huge_page = size_t(2) << 20;

void *aligned_malloc(size_t size, size_t alignment)
{
    void *p = nullptr;
    // Blocks of 8 MiB or more are aligned to 2 MiB. For 9 MiB, the advice covers 9 / 2 * 2 = 8
    // MiB, and the last MiB stays in small pages.
    const bool huge = size >= 4 * huge_page;
    if (huge && alignment < huge_page)
        alignment = huge_page;
    // posix_memalign rejects alignments below pointer size. Asking for at least 1 byte makes a
    // success give a real block.
    if (posix_memalign(&p, alignment < sizeof(void *) ? sizeof(void *) : alignment, size ? size : 1) != 0)
        return nullptr;
    if (huge)
        madvise(p, size / huge_page * huge_page, MADV_HUGEPAGE);
    return p;
}

void *aligned_calloc(size_t count, size_t size, size_t alignment)
{
    size_t total;
    // An overflowing count times size gives null instead of a small block.
    if (__builtin_mul_overflow(count, size, &total))
        return nullptr;
    void *p = aligned_malloc(total, alignment);
    if (p)
        memset(p, 0, total);
    return p;
}

void aligned_free(void *p) { free(p); }

void *checked_malloc(size_t size, size_t alignment)
{
    void *p = aligned_malloc(size, alignment);
    if (!p)
        print_error("Not enough memory.\n");
    return p;
}

void *checked_calloc(size_t count, size_t size, size_t alignment)
{
    void *p = aligned_calloc(count, size, alignment);
    if (!p)
        print_error("Not enough memory.\n");
    return p;
}

bool checked_mul(int64_t a, int64_t b, int64_t *out)
{
    int64_t r;
    // Negatives are refused before the multiply, so *out is never a wrapped or negative product.
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

bool checked_mul3(int64_t a, int64_t b, int64_t c, int64_t *out)
{
    int64_t ab;
    return checked_mul(a, b, &ab) && checked_mul(ab, c, out);
}

bool image_fits_memory(int64_t width, int64_t height, int64_t bytes_per_pixel)
{
    int64_t row, column, image;
    return checked_mul(width, bytes_per_pixel, &row) && checked_mul(height, bytes_per_pixel, &column) &&
           checked_mul(row, height, &image) && static_cast<uint64_t>(row) <= row_memory_bound() &&
           static_cast<uint64_t>(column) <= row_memory_bound() &&
           static_cast<uint64_t>(image) <= available_memory();
}

uint64_t physical_memory(void)
{
    long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

size_t available_memory(void)
{
    // A 32-bit process reaches at most its address space, whatever the machine has.
    uint64_t memory = physical_memory();
    if (memory == 0 || memory > SIZE_MAX)
        memory = SIZE_MAX;
    return std::min(static_cast<size_t>(memory), memory_limit.load());
}

void set_available_memory(size_t bytes) { memory_limit = bytes; }

uint64_t memory_left(void)
{
    FILE *f = fopen("/proc/meminfo", "re");
    unsigned long long kb = 0;
    if (f) {
        char line[128];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "MemAvailable: %llu kB", &kb) == 1)
                break;
        fclose(f);
    }
    // kb stays 0 when the file cannot be opened or has no MemAvailable line.
    return kb > 0 ? static_cast<uint64_t>(kb) * 1024 : physical_memory();
}
