// Process-wide settings that a test changes are put back when its scope
// ends, however it ends: a failed ASSERT returns from the body, and a reset
// written at its end would leave the next test a 0-byte budget or a pool of
// 1,024 threads.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

// setting_guard threads(set_pixel_threads, 0) calls set_pixel_threads(0)
// when it goes out of scope.
class setting_guard
{
  public:
    template <class Set, class Value>
    setting_guard(Set set, Value value) : restore([set, value] { set(value); })
    {
    }
    ~setting_guard() { restore(); }
    setting_guard(const setting_guard &) = delete;
    setting_guard &operator=(const setting_guard &) = delete;

  private:
    std::function<void()> restore;
};

// GoogleTest's death-test style, as a setting: the guard of a test that
// switches to "threadsafe" gives back the style it found.
inline void set_death_test_style(std::string style) { GTEST_FLAG_SET(death_test_style, style); }
inline setting_guard death_test_style_guard()
{
    return setting_guard(set_death_test_style, GTEST_FLAG_GET(death_test_style));
}
