// Size arguments with unit suffixes and the --stop-at date and time text.
#include "src/options/size_args.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/sys.h"
#include "src/options/options.h"
#include "src/util/log.h"

// Writes "--name=text is reason" and an optional " (max: N)" or " (min: N or 0 for unlimited)"
// into option_state.err_buf and returns -1 for the caller to pass on. Clamping n to size - 2
// always leaves room for the closing newline and NUL.
static int64_t size_error(const char* option_name, const char* text, const char* reason,
                          const char* limit_kind, int64_t limit, bool zero_note) {
  char* buf = option_state.err_buf;
  size_t size = sizeof option_state.err_buf;
  int n = std::snprintf(buf, size, "--%s=%s is %s", option_name, text, reason);
  if (n < 0) n = 0;
  if ((size_t)n > size - 2) n = (int)(size - 2);
  // The limit note is added only while fewer than 190 characters are in use.
  if (limit_kind && n < 190) {
    int m = std::snprintf(buf + n, size - (size_t)n, " (%s: %s%s)", limit_kind,
                          format_count(limit, 3), zero_note ? " or 0 for unlimited" : "");
    if (m > 0) n += m;
    if ((size_t)n > size - 2) n = (int)(size - 2);
  }
  buf[n] = '\n';
  buf[n + 1] = '\0';
  return -1;
}

int64_t size_from_text(const char* text, char default_unit, const char* option_name,
                       int64_t min, int64_t max, bool zero_means_unlimited) {
  // The text is read as digits, an optional decimal point ('.' or the locale's), a unit letter, an
  // optional "b" or "ib", then an optional "+1" or "-1".
  const char* p = text;
  while (std::isdigit((unsigned char)*p)) p++;
  const char* point = std::localeconv()->decimal_point;
  char local_point = point && *point ? *point : '.';
  if (*p == '.' || *p == local_point) {
    p++;
    while (std::isdigit((unsigned char)*p)) p++;
  }
  const char* number_end = p;

  char unit = *p;
  // With no unit letter the default unit applies and p stays put, so a following '+' or '-' is
  // still seen below.
  if (!unit || unit == '+' || unit == '-')
    unit = default_unit;
  else
    p++;
  int power;
  switch (std::tolower((unsigned char)unit)) {
    case 'b': power = 0; break;
    case 'k': power = 1; break;
    case 'm': power = 2; break;
    case 'g': power = 3; break;
    case 't': power = 4; break;
    case 'p': power = 5; break;
    default: return size_error(option_name, text, "invalid", nullptr, 0, false);
  }

  // "b" selects base 1000 and "ib" or no suffix base 1024: "2k" is 2048, "2kb" 2000, "2kib" 2048.
  int64_t base;
  if (*p == 'b' || *p == 'B') {
    base = 1000;
    p++;
  } else if ((*p == 'i' || *p == 'I') && (p[1] == 'b' || p[1] == 'B')) {
    base = 1024;
    p += 2;
  } else if (!*p || *p == '+' || *p == '-') {
    base = 1024;
  } else {
    return size_error(option_name, text, "invalid", nullptr, 0, false);
  }

  int64_t mult = 1;
  for (int i = 0; i < power; i++) mult *= base;
  const int64_t top = max >= 0 ? max : INT64_MAX;
  // A unit that alone exceeds the limit fails before the value is used, e.g. "1p" with a max below
  // 1024^5.
  if (mult > top) return size_error(option_name, text, "too large", max >= 0 ? "max" : nullptr, max, false);

  std::string number(text, (size_t)(number_end - text));
  errno = 0;
  double value = number.empty() ? 0.0 : std::strtod(number.c_str(), nullptr);
  bool too_large = errno == ERANGE || value < 0 || !std::isfinite(value);
  // The limit is compared in double before the int64_t conversion, so only fitting values are
  // cast; "1.5k" gives 1.5 times 1024, 1536.
  if (max >= 0) {
    if (value > (double)max / (double)mult) too_large = true;
  } else if (value >= (double)INT64_MAX / (double)mult) {
    too_large = true;
  }
  if (too_large)
    return size_error(option_name, text, "too large", max >= 0 ? "max" : nullptr, max, false);

  int64_t size = (int64_t)(value * (double)mult);
  if (*p == '+' || *p == '-') {
    // Only "+1" or "-1" may follow, after at least one character: "1k+1" gives 1025 and "1k-1"
    // gives 1023.
    if (p == text || p[1] != '1')
      return size_error(option_name, text, "invalid", nullptr, 0, false);
    if (*p == '+') {
      // When size already equals the limit, adding one would pass it.
      if (size >= top)
        return size_error(option_name, text, "too large", max >= 0 ? "max" : nullptr, max, false);
      size++;
    } else {
      size--;
    }
    p += 2;
  }
  if (*p) return size_error(option_name, text, "invalid", nullptr, 0, false);

  // Zero is accepted before the minimum test when it means unlimited; the too-small message then
  // says 0 is allowed.
  if (size == 0 && zero_means_unlimited) return 0;
  if (size < min) return size_error(option_name, text, "too small", "min", min, zero_means_unlimited);
  if (max >= 0 && size > max) return size_error(option_name, text, "too large", "max", max, false);
  return size;
}

// ---- stop time -------------------------------------------------------------------

static bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

static int days_in_month(int y, int m) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; February has 29 days in leap years such as 2000, but not 1900.
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Local time of a calendar point; false when the C library cannot convert it.
static bool local_point(int y, int mon, int d, int h, int mi, int64_t* out) {
  std::tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = 0;
  // With tm_isdst at -1, mktime itself decides whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // (time_t)-1 is how mktime reports failure.
  if (t == (std::time_t)-1) return false;
  *out = (int64_t)t;
  return true;
}

// Rolls the day into the next month and the month into the next year.
static bool next_day(int* y, int* m, int* d) {
  if (++*d > days_in_month(*y, *m)) {
    *d = 1;
    if (++*m > 12) {
      *m = 1;
      ++*y;
    }
  }
  return true;
}

// Date numbers are separated by '-' or '/' and align to the right: "5" is a day, "3-5" a month and
// day, "2025-3-5" a full date. ':' or 'T' starts the time.
bool stop_time_from_text(const char* text, int64_t now, int64_t* result) {
  int year = -1, mon = -1, day = -1, hour = -1, min = -1;
  int date_numbers = 0, time_numbers = 0;
  bool in_time = false, time_required = false;
  const char* p = text;
  if (*p == 'T' || *p == 't') {
    in_time = time_required = true;
    p++;
  } else if (*p == ':') {
    in_time = true;
    p++;
  }
  for (;;) {
    if (!std::isdigit((unsigned char)*p)) return false;
    long n = 0;
    while (std::isdigit((unsigned char)*p)) {
      // Digits past the cap are consumed but not added, keeping n in range; the range checks below
      // reject such values.
      if (n < 100000000) n = n * 10 + (*p - '0');
      p++;
    }
    if (!in_time && *p == ':') in_time = true;
    if (!in_time) {
      if (date_numbers == 3) return false;
      // Each date number shifts the earlier ones up: after "3-5", mon is 3, day 5 and year -1.
      year = mon;
      mon = day;
      day = (int)n;
      date_numbers++;
      if (!*p) break;
      if (*p == 'T' || *p == 't') {
        in_time = true;
        if (!*++p) break;
        continue;
      }
      if (*p == '-' || *p == '/') {
        p++;
        continue;
      }
      return false;
    }
    if (time_numbers == 2) return false;
    // The same shift for the time: "10:30" leaves hour 10 and min 30, while a single number is a
    // minute.
    hour = min;
    min = (int)n;
    time_numbers++;
    if (*p == ':') {
      p++;
      continue;
    }
    if (!*p) {
      // A leading 'T' demands an hour and a minute, so "T10" fails.
      if (time_required && time_numbers == 1) return false;
      break;
    }
    return false;
  }

  sys::local_tm lt;
  if (!sys::local_time(now, &lt)) return false;
  // level records the finest date field filled in from now: 1 year, 2 month, 3 day; 0 means a full
  // date.
  int level = 0;
  // A two-digit year moves up by centuries until it reaches the current year: 25 in 2024 becomes
  // 2025.
  if (year < 0) {
    year = lt.year;
    level = 1;
  } else if (year < 100) {
    while (year < lt.year) year += 100;
  }
  if (mon < 0) {
    mon = lt.mon;
    level = 2;
  }
  if (day < 0) {
    day = lt.mday;
    level = 3;
  }
  bool hour_steps = false;
  // No time given means midnight.
  if (min < 0) {
    hour = min = 0;
  } else if (hour < 0) {
    // A bare minute is allowed only without a date; it starts from the current hour and is moved
    // on an hour at a time at the end, so ":30" at 14:40 gives 15:30.
    if (level != 3) return false;
    hour = lt.hour;
    level = 0;
    hour_steps = true;
  }
  if (hour > 23 || min > 59 || mon < 1 || mon > 12 || day < 1 || day > 31) return false;
  if (year > 9999) return false;

  int64_t t = 0;
  switch (level) {
    case 0:
      // A day the month does not have is not a date.
      if (day > days_in_month(year, mon)) return false;
      if (!local_point(year, mon, day, hour, min, &t)) return false;
      break;
    // Three tries cover today and the next days when the time has already passed.
    case 3:
      // Today at that time, else the next day.
      for (int tries = 0; tries < 3; tries++) {
        if (!local_point(year, mon, day, hour, min, &t)) return false;
        if (t > now) break;
        next_day(&year, &mon, &day);
      }
      break;
    // Months lacking the day, such as the 31st in a 30-day month, are skipped; 24 tries bound the
    // search.
    case 2:
      // That day of this month, else of the next month that has the day.
      for (int tries = 0;; tries++) {
        if (tries > 24) return false;
        if (day <= days_in_month(year, mon)) {
          if (!local_point(year, mon, day, hour, min, &t)) return false;
          if (t > now) break;
        }
        if (++mon > 12) {
          mon = 1;
          year++;
        }
      }
      break;
    // Only 29 February may be missing, so later years are tried until a leap year; any other
    // impossible date fails.
    case 1:
      // That date this year, else in the next year that has it (29 February).
      for (int tries = 0;; tries++) {
        if (tries > 8) return false;
        if (day <= days_in_month(year, mon)) {
          if (!local_point(year, mon, day, hour, min, &t)) return false;
          if (t > now) break;
        } else if (!(mon == 2 && day == 29)) {
          return false;
        }
        year++;
      }
      break;
  }
  if (hour_steps) {
    while (t <= now) t += 3600;
  }
  *result = t;
  return true;
}
