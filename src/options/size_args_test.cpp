// Tests of the size and stop-time parsers.
#include "src/options/size_args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/sys.h"
#include "src/options/options.h"

namespace {

// One table row: the parser's arguments after the text, and either the byte count it must return
// or -1 together with the exact option-error text.
struct size_case {
  const char* text;
  char unit;
  int64_t min;
  int64_t max;
  bool zero_unlimited;
  int64_t expected;     // -1: failure
  const char* message;  // expected error text when failing
};

// Binary units are powers of 1024, and a B after the letter, as in "1MB", switches to powers of
// 1000, while "iB" stays binary. So "1.5M" is 1.5 × 1048576 = 1572864 and "1PB" is 10^15. A
// trailing "+1" or "-1" moves the result by one byte. A leading sign or any other offset is
// rejected, so "1M+2" fails, and "0-1" gives -1, which then fails the minimum.
TEST(size_from_text, units_suffixes_and_limits) {
  // Passed as max, a negative value lifts the upper limit, so NONE rows test only the minimum and
  // overflow.
  const int64_t NONE = -1;
  const size_case cases[] = {
      {"1.5M", 'b', 0, NONE, false, 1572864, nullptr},
      {"1M+1", 'b', 0, NONE, false, 1048577, nullptr},
      {"1M-1", 'b', 0, NONE, false, 1048575, nullptr},
      {"1MB", 'b', 0, NONE, false, 1000000, nullptr},
      {"1MiB", 'b', 0, NONE, false, 1048576, nullptr},
      {"1mib", 'b', 0, NONE, false, 1048576, nullptr},
      {"10k", 'b', 0, NONE, false, 10240, nullptr},
      {"10KiB", 'b', 0, NONE, false, 10240, nullptr},
      {"10KB", 'b', 0, NONE, false, 10000, nullptr},
      {"2g", 'b', 0, NONE, false, 2147483648LL, nullptr},
      {"1t", 'b', 0, NONE, false, 1099511627776LL, nullptr},
      {"1p", 'b', 0, NONE, false, 1125899906842624LL, nullptr},
      {"1PB", 'b', 0, NONE, false, 1000000000000000LL, nullptr},
      {"100", 'b', 0, NONE, false, 100, nullptr},
      {"100", 'K', 512, NONE, true, 102400, nullptr},
      {"100b", 'K', 0, NONE, false, 100, nullptr},
      {"0.5k", 'b', 0, NONE, false, 512, nullptr},
      {"0", 'K', 512, NONE, true, 0, nullptr},
      {"0", 'b', 0, NONE, false, 0, nullptr},
      {"131072", 'b', 0, 131072, false, 131072, nullptr},
      {"128K", 'b', 0, 131072, false, 131072, nullptr},
      {"+1", 'b', 0, NONE, false, -1, "--opt=+1 is invalid\n"},
      {"-1", 'b', 0, NONE, false, -1, "--opt=-1 is invalid\n"},
      {"1M+2", 'b', 0, NONE, false, -1, "--opt=1M+2 is invalid\n"},
      {"1M+12", 'b', 0, NONE, false, -1, "--opt=1M+12 is invalid\n"},
      {"1X", 'b', 0, NONE, false, -1, "--opt=1X is invalid\n"},
      {"1kx", 'b', 0, NONE, false, -1, "--opt=1kx is invalid\n"},
      {"1e5", 'b', 0, NONE, false, -1, "--opt=1e5 is invalid\n"},
      {"0x10", 'b', 0, NONE, false, -1, "--opt=0x10 is invalid\n"},
      {"", 'x', 0, NONE, false, -1, "--opt= is invalid\n"},
      {"100b", 'K', 512, NONE, true, -1, "--opt=100b is too small (min: 512 or 0 for unlimited)\n"},
      {"1000", 'B', 1048576, NONE, true, -1,
       "--opt=1000 is too small (min: 1.00Mi or 0 for unlimited)\n"},
      {"1", 'b', 2, NONE, false, -1, "--opt=1 is too small (min: 2)\n"},
      {"0-1", 'b', 0, NONE, false, -1, "--opt=0-1 is too small (min: 0)\n"},
      {"200K", 'b', 0, 131072, false, -1, "--opt=200K is too large (max: 128Ki)\n"},
      {"1G", 'b', 0, 131072, false, -1, "--opt=1G is too large (max: 128Ki)\n"},
      {"128K+1", 'b', 0, 131072, false, -1, "--opt=128K+1 is too large (max: 128Ki)\n"},
      {"9000000P", 'b', 0, NONE, false, -1, "--opt=9000000P is too large\n"},
      {"99999999999999999999999", 'b', 0, NONE, false, -1,
       "--opt=99999999999999999999999 is too large\n"},
  };
  // The option name is always "opt", so every expected message begins "--opt=" followed by the
  // text exactly as given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The buffer is cleared per row so that a message left by an earlier row cannot satisfy a
    // later row's check. Rows with a null message check only the returned value.
    option_state.err_buf[0] = '\0';
    int64_t got = size_from_text(c.text, c.unit, "opt", c.min, c.max, c.zero_unlimited);
    EXPECT_EQ(got, c.expected);
    if (c.message) {
      EXPECT_STREQ(option_state.err_buf, c.message);
    }
  }
}

// Three hundred nines overflow, and the message quotes the whole text, which cannot fit the
// buffer. The message must be cut to fit, still end in a newline and still start with the option
// and the text.
TEST(size_from_text, long_texts_keep_the_message_in_the_buffer) {
  std::string text(300, '9');
  EXPECT_EQ(size_from_text(text.c_str(), 'b', "max-size", 0, -1, false), -1);
  std::string msg = option_state.err_buf;
  EXPECT_LT(msg.size(), sizeof option_state.err_buf);
  EXPECT_EQ(msg.back(), '\n');
  EXPECT_EQ(msg.rfind("--max-size=999", 0), 0u);
}

// ---- stop time ------------------------------------------------------------------------

sys::local_tm local(int64_t t) {
  // Value-initialised so the fields are defined even when the conversion fails; the failure itself
  // is reported by EXPECT_TRUE.
  sys::local_tm lt{};
  EXPECT_TRUE(sys::local_time(t, &lt));
  return lt;
}

// On a parse failure t stays 0 and the failing text is printed with the expectation.
int64_t stop_at(const char* text, int64_t now) {
  int64_t t = 0;
  EXPECT_TRUE(stop_time_from_text(text, now, &t)) << text;
  return t;
}

// A reference time: 2030-06-15 at 12:40 local time.
int64_t reference_now() {
  // tm_mon is zero-based, so 5 is June, while the expectations below show that sys::local_tm.mon
  // counts from 1.
  std::tm tm = {};
  tm.tm_year = 2030 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 15;
  tm.tm_hour = 12;
  tm.tm_min = 40;
  // -1 lets mktime decide on daylight saving, so the result is 12:40 local time in any zone.
  tm.tm_isdst = -1;
  return (int64_t)std::mktime(&tm);
}

TEST(stop_time_from_text, invalid_texts) {
  // Rejected: empty input, a lone or leading T, an incomplete or three-part time, too many date
  // fields, out-of-range months, days, hours and minutes, a time without minutes, trailing
  // characters, days the month lacks, and a leading minus.
  const char* const bad[] = {"", "T5", "t", "x", "5:", "1-2-3-4", "2030-13-01", "2030-0-01",
                             "2030-01-32", "25:00", "5:60", "1:2:3", "12-25T5", "5 ", "5x",
                             "2030-02-30", "4-31", "-5", "::", "T"};
  int64_t now = reference_now();
  for (const char* t : bad) {
    int64_t r;
    EXPECT_FALSE(stop_time_from_text(t, now, &r)) << t;
  }
}

TEST(stop_time_from_text, fields_left_out_mean_the_next_match) {
  int64_t now = reference_now();
  // Minute only: the next time the clock shows it (this hour or the next).
  int64_t t = stop_at(":30", now);
  EXPECT_GT(t, now);
  EXPECT_LE(t, now + 3600);
  EXPECT_EQ(local(t).min, 30);
  // At 12:40 the :30 mark has passed this hour, so the result is 13:30, while :50 below stays
  // within 12 o'clock.
  EXPECT_EQ(local(t).hour, 13);
  t = stop_at(":50", now);
  EXPECT_EQ(local(t).hour, 12);
  EXPECT_EQ(local(t).min, 50);

  // Hour and minute: today, or tomorrow when already past.
  t = stop_at("5:00", now);
  // 5:00 has already passed at 12:40, so the result falls on the 16th.
  EXPECT_EQ(local(t).mday, 16);
  EXPECT_EQ(local(t).hour, 5);
  t = stop_at("T23:15", now);
  EXPECT_EQ(local(t).mday, 15);
  EXPECT_EQ(local(t).hour, 23);
  EXPECT_EQ(local(t).min, 15);

  // Month and day: this year if still ahead, else next year, at 00:00.
  t = stop_at("12-25", now);
  EXPECT_EQ(local(t).year, 2030);
  EXPECT_EQ(local(t).mon, 12);
  EXPECT_EQ(local(t).mday, 25);
  EXPECT_EQ(local(t).hour, 0);
  // A slash is accepted between month and day. 2 January has passed by June 2030, so the year
  // becomes 2031.
  t = stop_at("1/2T3:4", now);
  EXPECT_EQ(local(t).year, 2031);
  EXPECT_EQ(local(t).mon, 1);
  EXPECT_EQ(local(t).mday, 2);
  EXPECT_EQ(local(t).hour, 3);
  EXPECT_EQ(local(t).min, 4);

  // 29 February moves to the next leap year.
  t = stop_at("2-29T0:0", now);
  // Neither 2030 nor 2031 is a leap year.
  EXPECT_EQ(local(t).year, 2032);
  EXPECT_EQ(local(t).mon, 2);
  EXPECT_EQ(local(t).mday, 29);

  // Day only: this month if ahead, else the next month that has the day.
  t = stop_at("31", now);
  // June has only 30 days, so "31" skips to July.
  EXPECT_EQ(local(t).mon, 7);
  EXPECT_EQ(local(t).mday, 31);
  t = stop_at("20", now);
  EXPECT_EQ(local(t).mon, 6);
  // 12:41 is still ahead of the 12:40 reference, so the 15th of this month is kept.
  t = stop_at("15T12:41", now);
  EXPECT_EQ(local(t).mon, 6);
  t = stop_at("15T12:40", now);
  // A time equal to now counts as past, so the match moves to 15 July.
  EXPECT_EQ(local(t).mon, 7);

  // A full date is taken as written; two-digit years move forward by centuries.
  t = stop_at("2031-03-04T05:06", now);
  EXPECT_EQ(local(t).year, 2031);
  EXPECT_EQ(local(t).mon, 3);
  EXPECT_EQ(local(t).mday, 4);
  EXPECT_EQ(local(t).hour, 5);
  EXPECT_EQ(local(t).min, 6);
  t = stop_at("31-1-1", now);
  // The two-digit year 31 becomes 2031.
  EXPECT_EQ(local(t).year, 2031);
  // A fully written date is not moved forward even when it has passed, and parsing still succeeds.
  t = stop_at("2001-01-01", now);
  EXPECT_LT(t, now);  // the caller reports that it is not in the future
}

}  // namespace
