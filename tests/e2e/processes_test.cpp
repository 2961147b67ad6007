// The program among other processes, as services, job runners and terminals
// start it: closed standard streams, converters that touch the terminal,
// fail, linger or leave children behind, and runs ended by Ctrl-C or SIGQUIT
// while a converter sleeps. Every run has 30 s.
#include "e2e_testing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
const run_watch thirty_seconds;

// The three descriptors closed together, 1 and 2, and each alone: the
// panorama as with them open, and the messages wherever standard error is.
struct ClosedStreams : ::testing::TestWithParam<const char *> {
};

TEST_P(ClosedStreams, GiveTheSameBytesAsANormalRun)
{
    scene_files s = generate_scene("crops", {"--scale", "0.25"});
    const std::string script = script_for(s, GetParam(), "s.txt"), out = output_file(GetParam());
    const std::string normal_dir = scratch_dir();
    const run_result normal = stitch({"-o", normal_dir + "/out", script});
    const std::regex timings("[0-9]+\\.[0-9]+s");
    for (const char *closing : {"<&- >&- 2>&-", ">&- 2>&-", "<&-", ">&-", "2>&-"}) {
        SCOPED_TRACE(closing);
        const std::string dir = scratch_dir(), run = std::string("exec \"$0\" \"$@\" ") + closing;
        run_result r = run_program({"/bin/sh", "-c", run, ZENTHRA_BIN, "-c", "-o", dir + "/out", script}, "",
                                   "", &thirty_seconds);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(folder_names(dir), std::vector<std::string>{out});
        EXPECT_TRUE(read_file(dir + "/" + out) == read_file(normal_dir + "/" + out));
        if (!strstr(closing, "2>&-")) {
            EXPECT_EQ(std::regex_replace(r.err, timings, "N"), std::regex_replace(normal.err, timings, "N"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClosedStreams, ::testing::Values("TIFF", "JPEG q90", "TIFF_m", "PPM"),
                         [](const auto &info) { return std::string(info.param, strcspn(info.param, " ")); });

// A converter notes its pids in $d/pids and writes its own messages to
// $d/reader.err; "$d/sleep" is sleep under a name that holds the scene's
// folder, the row's marker, as the converter's own command line does.
const char prologue[] = "d=$(dirname \"$0\"); echo $$ >>\"$d/pids\"; exec 2>>\"$d/reader.err\"\n";
const char naps[] = "\"$d/sleep\" 600 & echo $! >>\"$d/pids\"; : >\"$d/started\"; wait; cat \"$1\"";

void type_ctrl_c(int, int terminal) { EXPECT_EQ(write(terminal, "\x03", 1), 1); }
void send_sigquit(int pid, int) { kill(pid, SIGQUIT); }

struct converter_case {
    const char *name, *body;
    bool terminal;                       // on a pseudo-terminal in window mode, else -c
    void (*poke)(int pid, int terminal); // once the converter has started
    int status;
    const char *message; // all that zenthra -q prints; %s is the photo
    bool stitched;       // the panorama, else the earlier file kept
};

void PrintTo(const converter_case &c, std::ostream *os) { *os << c.body; }

const converter_case converter_cases[] = {
    {"SetsTheTerminal", "stty sane; cat \"$1\"", true, nullptr, 0, "", true},
    {"ReadsTheTerminal", "read x </dev/tty; cat \"$1\"", true, nullptr, 0, "", true},
    {"ReadsItsInput", "read x; cat \"$1\"", true, nullptr, 0, "", true},
    {"SleepsThroughCtrlC", naps, true, type_ctrl_c, 1, "Cancelled by user.\n", false},
    {"SleepsThroughSigquit", naps, false, send_sigquit, 1, "", false},
    {"LeavesABackgroundChild", "(\"$d/sleep\" 600 & echo $! >>\"$d/pids\"); cat \"$1\"", false, nullptr, 0,
     "", true},
    {"Fails", "cat \"$1\"; exit 3", false, nullptr, 0,
     "Warning: image %s: its reader ended with status 3; its image is used.\n", true},
    {"Lingers", "cat \"$1\"; \"$d/sleep\" 600 & echo $! >>\"$d/pids\"; wait", false, nullptr, 0,
     "Warning: image %s: its reader did not end within 5 s; its image is used.\n", true},
};

// The processes of the pids file still there 2 s after the run, once the
// harness (their subreaper) has reaped what ended: alive, no zombie, the
// marker in their command line. They are killed.
std::vector<std::string> left_processes(const std::string &pids, const std::string &marker)
{
    std::vector<std::string> left;
    std::istringstream in(read_file(pids));
    for (std::string pid, cmdline; in >> pid; cmdline.clear()) {
        for (int i = 0; i < 200; i++, usleep(10000)) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            const std::string stat = read_file("/proc/" + pid + "/stat");
            cmdline = read_file("/proc/" + pid + "/cmdline");
            if (stat.empty() || stat[stat.rfind(')') + 2] == 'Z' || cmdline.find(marker) == cmdline.npos) {
                cmdline.clear();
                break;
            }
        }
        if (!cmdline.empty() && kill(std::stoi(pid), SIGKILL) == 0)
            left.push_back(pid + " " + cmdline);
    }
    return left;
}

struct Converters : ::testing::TestWithParam<converter_case> {
};

TEST_P(Converters, EndWithTheirImageOrTheRun)
{
    const converter_case &c = GetParam();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    scene_files s = generate_scene("crops", {"--scale", "0.25"});
    const std::string normal_dir = scratch_dir(), dir = scratch_dir();
    ASSERT_EQ(stitch({"-q", "-o", normal_dir + "/out", s.script}).status, 0);
    const std::string readers = read_through_program(s, 1, std::string(prologue) + c.body);
    std::filesystem::create_symlink("/bin/sleep", s.dir + "/sleep");
    write_file(dir + "/out.tif", "earlier");
    const std::vector<std::string> args = {ZENTHRA_BIN, "-q", "-r", readers, "-o", dir + "/out", s.script};
    const run_watch watch = {s.dir + "/started", c.poke};
    run_result r = c.terminal
                       ? run_on_terminal(args, "", 80, "", &watch)
                       : run_program({args[0], "-c", args[1], args[2], args[3], args[4], args[5], args[6]},
                                     "", "", &watch);
    EXPECT_EQ(r.status, c.status);
    std::string message = std::regex_replace(c.message, std::regex("%s"), s.photos.at(1).at("file"));
    // On the terminal, without the progress line's draws and the echo of Ctrl-C.
    if (c.terminal) {
        r.err = std::regex_replace(std::regex_replace(r.err, std::regex("\r\n"), "\n"),
                                   std::regex("\r[^\r\n]*\x1b\\[K|\\^C"), "");
    }
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"out.tif"});
    if (c.stitched)
        EXPECT_TRUE(read_file(dir + "/out.tif") == read_file(normal_dir + "/out.tif"));
    else
        EXPECT_EQ(read_file(dir + "/out.tif"), "earlier");
    EXPECT_EQ(left_processes(s.dir + "/pids", s.dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, Converters, ::testing::ValuesIn(converter_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
