/*
 * Converts between seconds since 1970 and two text forms, leaving the calendar arithmetic to the
 * std::chrono types. Formatting has one source, utc_time_text: utc_date_text cuts its result from
 * it, and parse_utc_time_text formats its own result again to compare it with the input. The HTTP
 * date parser works alone and only reads.
 */
#include "base/utc_time.h"

#include <chrono>
#include <cstdio>
#include <cstring>

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string utc_time_text(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds(seconds)};
  // Rounding down instead of towards zero keeps the time of day non-negative before 1970: -1 falls
  // on day -1 with 86399 seconds left, giving 1969-12-31T23:59:59Z.
  const sys_days day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss<std::chrono::seconds> time(t - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

std::string utc_date_text(std::int64_t seconds) { return utc_time_text(seconds).substr(0, 10); }

bool parse_utc_time_text(std::string_view text, std::int64_t& out) {
  int y, mo, d, h, mi, s;
  char tail;
  if (text.size() != 20 || std::sscanf(std::string(text).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi,
                                       &s, &tail) != 7 || tail != 'Z')
    return false;
  using namespace std::chrono;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return false;
  out = sys_days(date).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s;
  // sscanf also takes a blank or a sign in place of a digit, as in "2027-01-15T 5:30:00Z"; the
  // round trip turns that into "05" and so refuses it. By then `out` is already written, so
  // callers must go by the result.
  return utc_time_text(out) == text;
}

bool parse_http_date(std::string_view text, std::int64_t& out) {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char weekday[4], mon[4], zone[4];
  int d, y, h, mi, s;
  if (text.size() != 29 || std::sscanf(std::string(text).c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s", weekday, &d, mon,
                                       &y, &h, &mi, &s, zone) != 8 || std::strcmp(zone, "GMT") != 0)
    return false;
  const char* m = std::strstr(months, mon);
  // A hit counts only at the start of a name: "Nov" is at offset 30, giving month 11, while "anF"
  // is found at offset 1 and refused.
  if (!m || (m - months) % 3 != 0) return false;
  using namespace std::chrono;
  const year_month_day date{year(y), month(static_cast<unsigned>((m - months) / 3 + 1)), day(static_cast<unsigned>(d))};
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) return false;
  out = sys_days(date).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s;
  return true;
}
