// The main of the test programs of the layers: GoogleTest's, and a check
// that every test that starts threads of the program runs in the
// ThreadSanitizer leg of CI, which selects the suites named Threaded...
// (README, "For developers"). A test that starts one under another name
// makes the program fail, naming it.
#include "stitcher/pipeline/pthreads.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

// The suite's own name, after the instantiation's prefix of a
// parameterized one ("Sizes/ThreadedRing").
bool threaded_suite(const std::string &suite)
{
    const size_t slash = suite.rfind('/');
    return suite.compare(slash == std::string::npos ? 0 : slash + 1, 8, "Threaded") == 0;
}

class thread_check : public testing::EmptyTestEventListener
{
  public:
    std::vector<std::string> unselected;

  private:
    long before = 0;
    void OnTestStart(const testing::TestInfo &) override { before = zthreads_started(); }
    void OnTestEnd(const testing::TestInfo &test) override
    {
        if (zthreads_started() > before && !threaded_suite(test.test_suite_name()))
            unselected.push_back(std::string(test.test_suite_name()) + "." + test.name());
    }
};

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    thread_check *check = new thread_check; // the listeners own it
    testing::UnitTest::GetInstance()->listeners().Append(check);
    int status = RUN_ALL_TESTS();
    for (const std::string &name : check->unselected) {
        printf("%s starts threads, but its suite's name does not begin with Threaded: the "
               "ThreadSanitizer leg would not run it.\n",
               name.c_str());
        status = 1;
    }
    return status;
}
