/*
 * Checks that processor_count takes the affinity count and lowers it to the tightest CPU quota
 * found by following /proc/self/cgroup and /proc/self/mountinfo to the cgroup's quota files. It
 * also checks that runnable_threads reads the fourth field of a loadavg file. Each case builds a
 * small tree of these files below scratch_dir(), and the code is pointed at that tree instead of
 * the real /proc and /sys.
 */
#include "stitcher/pipeline/processors.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace
{

// The cgroup v2 hierarchy and the v1 cpu controller as systemd and Docker
// mount them.
const std::string v2_mount =
                      "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
                  v1_mount =
                      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n",
                  v1_docker = "1 0 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n";

// Each path starts at the fake root, for example "/sys/fs/cgroup/user/job/cpu.max", and the case's
// root directory is put in front of it.
typedef std::vector<std::pair<std::string, std::string>> files; // path below the /sys root, text

files v2(const std::string &dir, const char *max) { return {{"/sys/fs/cgroup" + dir + "/cpu.max", max}}; }
// The v1 quota and period sit in the controller's mount folder plus the cgroup's path; mount lets
// a case use a folder other than "/cpu,cpuacct".
files v1(const std::string &dir, const char *quota, const char *period, const char *mount = "/cpu,cpuacct")
{
    std::string at = "/sys/fs/cgroup" + std::string(mount) + dir;
    return {{at + "/cpu.cfs_quota_us", quota}, {at + "/cpu.cfs_period_us", period}};
}
// Joins the files of several levels, so one case can give a quota for the cgroup and for each of
// its ancestors.
files operator+(files a, const files &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// affinity is passed to processor_count, and want is its expected result; a case with no usable
// limit expects the affinity unchanged, such as 8.
struct tree {
    const char *what;
    std::string cgroup, mountinfo;
    files sys;
    int affinity, want;
};

TEST(Processors, AffinityBoundedByEveryQuotaOnTheWayUp)
{
    // Expected counts are the quota divided by the period, rounded up, with the smallest taken
    // across levels: 150000/100000 gives 2, and ancestors of 5, max and 3 give 3.
    const tree cases[] = {
        {"nothing to read", "", "", {}, 8, 8},
        {"v2 quota", "0::/user/job\n", v2_mount, v2("/user/job", "200000 100000\n"), 8, 2},
        {"v2 max", "0::/user/job\n", v2_mount, v2("/user/job", "max 100000\n"), 8, 8},
        {"v2 ancestors tighter, up to the mount's own folder", "0::/user/job\n", v2_mount,
         v2("/user/job", "500000 100000") + v2("/user", "max 100000") + v2("", "300000 100000"), 8, 3},
        {"v2 the cgroup tighter than its parent, rounded up", "0::/user/job/\n", v2_mount,
         v2("/user/job", "150000 100000") + v2("/user", "400000 100000"), 8, 2},
        {"v1 quota and period", "4:cpu,cpuacct:/batch\n3:cpuset:/\n0::/\n", v1_mount,
         v1("/batch", "250000\n", "100000\n"), 8, 3},
        {"v1 -1", "4:cpu,cpuacct:/batch\n", v1_mount, v1("/batch", "-1\n", "100000\n"), 8, 8},
        {"v1 ancestor tighter", "4:cpu,cpuacct:/batch/one\n", v1_mount,
         v1("/batch/one", "-1", "100000") + v1("/batch", "50000", "10000"), 8, 5},
        {"v1 mounted at the container's own cgroup", "4:cpu,cpuacct:/docker/abc/sub\n", v1_docker,
         v1("", "200000", "100000", "/cpu"), 8, 2},
        {"v1 and v2 both limited", "4:cpu,cpuacct:/batch\n0::/job\n", v1_mount + v2_mount,
         v1("/batch", "300000", "100000") + v2("/job", "600000 100000"), 8, 3},
        {"affinity smaller than the quota", "0::/a\n", v2_mount, v2("/a", "400000 100000"), 1, 1},
        {"no affinity still one", "", "", {}, 0, 1},
        {"mount point with a blank", "4:cpu:/b\n",
         "33 32 0:30 / /sys/fs/cgroup/my\\040cpu rw - cgroup cgroup rw,cpu\n",
         v1("/b", "200000", "100000", "/my cpu"), 8, 2},
        // Files and lines that set no limit.
        {"cpuacct is not cpu", "2:cpuacct:/b\n",
         "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
         v1("/b", "100000", "100000", "/cpuacct"), 8, 8},
        {"cgroup outside the mount's root", "4:cpu,cpuacct:/other\n", v1_docker,
         v1("", "200000", "100000", "/cpu"), 8, 8},
        {"path climbing out", "0::/a/../..\n", v2_mount, v2("", "100000 100000"), 8, 8},
        {"v2 without a period", "0::/a\n", v2_mount, v2("/a", "200000\n"), 8, 8},
        {"v2 words", "0::/a\n", v2_mount, v2("/a", "lots 100000\n"), 8, 8},
        {"v2 trailing garbage", "0::/a\n", v2_mount, v2("/a", "200000 100000x\n"), 8, 8},
        {"v1 period zero", "4:cpu:/b\n", v1_mount, v1("/b", "200000", "0"), 8, 8},
        {"v1 period missing", "4:cpu:/b\n", v1_mount, {v1("/b", "200000", "100000")[0]}, 8, 8},
        {"mountinfo garbled", "0::/a\n", "30 23 0:26 / /sys/fs/cgroup\n", v2("/a", "100000 100000"), 8, 8},
        {"cgroup garbled", "nothing here\n", v2_mount, v2("", "100000 100000"), 8, 8},
    };
    for (const tree &c : cases) {
        const std::string root = scratch_dir();
        std::filesystem::create_directories(root + "/proc/self");
        // An empty text writes no file, so a case like "nothing to read" runs with these files
        // absent.
        if (!c.cgroup.empty())
            write_file(root + "/proc/self/cgroup", c.cgroup);
        if (!c.mountinfo.empty())
            write_file(root + "/proc/self/mountinfo", c.mountinfo);
        for (const auto &[path, text] : c.sys) {
            std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
            write_file(root + path, text);
        }
        // The fake /proc and /sys are passed as roots, so the mountinfo mount points resolve below
        // the scratch directory rather than the real /sys.
        EXPECT_EQ(processor_count((root + "/proc").c_str(), (root + "/sys").c_str(), c.affinity), c.want)
            << c.what;
    }
}

// The threads ready to run, from a made-up loadavg: its fourth field.
TEST(Processors, RunnableThreadsFromLoadavg)
{
    // "12/163" gives 12, while a field with no slash or with letters gives -1; the null text
    // writes no loadavg file at all and also expects -1.
    const std::pair<const char *, int> cases[] = {
        {"0.08 3.43 6.06 12/163 8591\n", 12},
        {"0.08 3.43 6.06 12 8591\n", -1},
        {"0.08 3.43 6.06 x/163 8591\n", -1},
        {nullptr, -1},
    };
    for (const auto &[text, want] : cases) {
        const std::string root = scratch_dir();
        if (text)
            write_file(root + "/loadavg", text);
        EXPECT_EQ(runnable_threads(root.c_str()), want) << (text ? text : "no file");
    }
    // Against the real /proc, the thread making the call is itself ready to run, so the count is
    // at least 1.
    EXPECT_GE(runnable_threads("/proc"), 1); // this thread runs
    EXPECT_GE(machine_processors(), affinity_count());
}

} // namespace
