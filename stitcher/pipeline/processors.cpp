#include "stitcher/pipeline/processors.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

// A file of /proc or /sys whole (their sizes are not known beforehand);
// empty when it cannot be read.
static std::string read_small(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while (text.size() < (size_t(16) << 20) && (n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

static std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
        parts.push_back(s.substr(from, at - from));
    parts.push_back(s.substr(from));
    return parts;
}

// Whether the comma-separated list holds the item itself ("cpu", not
// "cpuacct" or "cpuset").
static bool has_item(const std::string &list, const char *item)
{
    std::vector<std::string> items = split(list, ',');
    return std::find(items.begin(), items.end(), item) != items.end();
}

// mountinfo writes a blank, tab, line end or backslash in a path as \ooo.
static std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else
            out += s[i];
    }
    return out;
}

// A decimal number with nothing but blanks around it.
static bool whole_number(const std::string &s, int64_t *value)
{
    const char *p = s.c_str();
    char *end;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (end == p || errno != 0)
        return false;
    while (*end == ' ' || *end == '\t' || *end == '\n')
        end++;
    *value = v;
    return *end == '\0';
}

// quota / period rounded up; 0, no limit, unless both are positive.
static int64_t cpus_of(int64_t quota, int64_t period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    return quota / period + (quota % period != 0);
}

// cpu.max: "max 100000" or "200000 100000".
static int64_t v2_limit(const std::string &dir)
{
    std::string text = read_small(dir + "/cpu.max");
    size_t blank = text.find(' ');
    int64_t quota, period;
    if (blank == std::string::npos || text.compare(0, blank, "max") == 0 ||
        !whole_number(text.substr(0, blank), &quota) || !whole_number(text.substr(blank + 1), &period))
        return 0;
    return cpus_of(quota, period);
}

// cpu.cfs_quota_us is -1 without a limit.
static int64_t v1_limit(const std::string &dir)
{
    int64_t quota, period;
    if (!whole_number(read_small(dir + "/cpu.cfs_quota_us"), &quota) ||
        !whole_number(read_small(dir + "/cpu.cfs_period_us"), &period))
        return 0;
    return cpus_of(quota, period);
}

// The cgroup's folder below a mount of its hierarchy whose root is `root`,
// as "/a/b" ("" for the root itself); false when the mount does not show
// the cgroup, or the path is not a plain one.
static bool below_mount(const std::string &path, const std::string &root, std::string *rel)
{
    std::string rest;
    if (root == "/")
        rest = path;
    else if (path.compare(0, root.size(), root) == 0 &&
             (path.size() == root.size() || path[root.size()] == '/'))
        rest = path.substr(root.size());
    else
        return false;
    rel->clear();
    for (const std::string &part : split(rest, '/')) {
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            *rel += "/" + part;
    }
    return true;
}

// A mount point under /sys, read under sys_root.
static std::string under_sys(const std::string &mount, const char *sys_root)
{
    if (mount == "/sys" || mount.compare(0, 5, "/sys/") == 0)
        return sys_root + mount.substr(4);
    return mount;
}

// The tightest limit of the cgroup at top + rel and its ancestors up to top.
static void tighten(int64_t *count, const std::string &top, const std::string &rel,
                    int64_t (*limit_at)(const std::string &))
{
    std::string dir = top + rel;
    for (;;) {
        int64_t n = limit_at(dir);
        if (n > 0)
            *count = std::min(*count, n);
        if (dir.size() <= top.size())
            return;
        dir.erase(dir.rfind('/'));
    }
}

int processor_count(const char *proc_root, const char *sys_root, int affinity)
{
    const std::string proc = proc_root;
    int64_t count = std::max(affinity, 1);

    // The process's cgroup in each hierarchy: "0::/path" for v2, and
    // "id:controllers:/path" for each of v1.
    std::string v2_path, cpu_path;
    bool in_v2 = false, in_cpu = false;
    for (const std::string &line : split(read_small(proc + "/self/cgroup"), '\n')) {
        size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        std::string controllers = line.substr(a + 1, b - a - 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            v2_path = line.substr(b + 1);
            in_v2 = true;
        } else if (has_item(controllers, "cpu")) {
            cpu_path = line.substr(b + 1);
            in_cpu = true;
        }
    }

    // Where those hierarchies are mounted: "id parent dev root mount-point
    // options [tags] - type source super-options".
    for (const std::string &line : split(read_small(proc + "/self/mountinfo"), '\n')) {
        std::vector<std::string> f = split(line, ' ');
        if (f.size() < 7)
            continue;
        auto dash = std::find(f.begin() + 6, f.end(), "-");
        if (f.end() - dash < 2)
            continue;
        const std::string &type = dash[1];
        const std::string super = f.end() - dash >= 4 ? dash[3] : "";
        const std::string root = unescape(f[3]), top = under_sys(unescape(f[4]), sys_root);
        std::string rel;
        if (type == "cgroup2" && in_v2 && below_mount(v2_path, root, &rel))
            tighten(&count, top, rel, v2_limit);
        else if (type == "cgroup" && in_cpu && has_item(super, "cpu") && below_mount(cpu_path, root, &rel))
            tighten(&count, top, rel, v1_limit);
    }
    return static_cast<int>(count);
}

int affinity_count(void)
{
    // A mask too small for the machine's processors is refused: try larger.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (!set)
            break;
        size_t size = CPU_ALLOC_SIZE(cpus);
        int got = sched_getaffinity(0, size, set), error = errno;
        int n = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0)
            return std::max(n, 1);
        if (error != EINVAL)
            break;
    }
    return 1;
}

int runnable_threads(const char *proc_root)
{
    std::vector<std::string> f = split(read_small(std::string(proc_root) + "/loadavg"), ' ');
    int64_t n;
    if (f.size() < 4 || f[3].find('/') == std::string::npos ||
        !whole_number(f[3].substr(0, f[3].find('/')), &n) || n < 0 || n > INT32_MAX)
        return -1;
    return static_cast<int>(n);
}

int machine_processors(void) { return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))); }
