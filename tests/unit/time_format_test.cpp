// The times of -t: differences with a borrow and across precisions, signed
// seconds, and local dates on both sides of 1970 and past 2038.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "output/time_format.hpp"

namespace {

std::string seconds_text(TimeValue time)
{
    char out[time_text_capacity];
    return std::string(out, format_seconds(time, out));
}

std::string date_text(TimeValue time)
{
    char out[time_text_capacity];
    return std::string(out, format_date_time(time, out));
}

TEST(TimeFormat, SignedSecondsKeepTheirDigits)
{
    EXPECT_EQ(seconds_text({0, 0, 6}), "0.000000");
    EXPECT_EQ(seconds_text({1700000000, 42, 6}), "1700000000.000042");
    EXPECT_EQ(seconds_text({-1, 750000, 6}), "-0.250000");
    EXPECT_EQ(seconds_text({-2, 0, 9}), "-2.000000000");
    EXPECT_EQ(seconds_text({-9223372036854775807 - 1, 0, 6}), "-9223372036854775808.000000");
}

TEST(TimeFormat, DifferencesBorrowAndConvert)
{
    EXPECT_EQ(seconds_text(time_difference({101, 250000, 6}, {100, 500000, 6})), "0.750000");
    EXPECT_EQ(seconds_text(time_difference({100, 0, 6}, {101, 0, 6})), "-1.000000");
    EXPECT_EQ(seconds_text(time_difference({100, 0, 9}, {99, 999999, 6})), "0.000001000");
    // Finer digits of the earlier time are cut to those of the later.
    EXPECT_EQ(seconds_text(time_difference({100, 1, 6}, {100, 999, 9})), "0.000001");
}

TEST(TimeFormat, LocalDates)
{
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(date_text({0, 1, 6}), "1970-01-01 00:00:00.000001");
    EXPECT_EQ(date_text({-2147483647 - 1, 0, 6}), "1901-12-13 20:45:52.000000");
    EXPECT_EQ(date_text({4102444800, 123456789, 9}), "2100-01-01 00:00:00.123456789");
    setenv("TZ", "JST-9", 1);
    tzset();
    EXPECT_EQ(date_text({0, 0, 6}), "1970-01-01 09:00:00.000000");
    unsetenv("TZ");
    tzset();
}

} // namespace
