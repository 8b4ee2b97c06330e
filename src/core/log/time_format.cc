/*
 * Turns a time point into text in two steps: InLocalZone pairs the instant with its zone offset,
 * and the Append functions write the date and time, a fraction and the zone. Both steps keep the
 * result for their last second in thread-local variables, so they share no lock of their own.
 * ReloadTimeZone reaches the offsets cached by other threads through a generation counter.
 */
#include "core/log/time_format.h"

#include <atomic>
#include <ctime>
#include <limits>

namespace quorv::log {
namespace {

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// Rounds down where / rounds towards zero, so times before 1970 fall in the right second:
// FloorDiv(-1, 1000000000) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Civil ToCivil(ZonedTime t) {
  int64_t secs = FloorDiv(t.unix_nanos, 1000000000) + t.offset_seconds;
  int64_t days = FloorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  // Days to civil date in the proleptic Gregorian calendar.
  int64_t z = days + 719468;
  // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
  // days. For 2023-11-14, days is 19675 and z 739143, giving era 5, doe 8658, yoe 23, doy 258 and
  // mp 8: day 14, month 11, year 23 + 2000.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so their calendar year is one higher.
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

void Two(std::string& out, int v) {
  char b[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  out.append(b, 2);
}

void Digits(std::string& out, int64_t v, int width) {
  char buf[24];
  int w = sizeof(buf);
  bool neg = v < 0;
  // Negated as unsigned, because negating the smallest int64_t would overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[--w] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  while (static_cast<int>(sizeof(buf)) - w < width) buf[--w] = '0';
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof(buf) - w);
}

void FormatDateTime(std::string& out, const Civil& c) {
  Digits(out, c.year, 4);
  out += '-';
  Two(out, c.month);
  out += '-';
  Two(out, c.day);
  out += 'T';
  Two(out, c.hour);
  out += ':';
  Two(out, c.minute);
  out += ':';
  Two(out, c.second);
}

// "2006-01-02T15:04:05" of t; the text of the last second asked for is kept per thread, since busy loggers
// write many entries within one second.
void AppendDateTime(std::string& out, ZonedTime t, int64_t& nanos) {
  int64_t secs = FloorDiv(t.unix_nanos, 1000000000);
  // Set on cache hits too, and within 0 to 999999999 even before 1970.
  nanos = t.unix_nanos - secs * 1000000000;
  struct Cache {
    int64_t secs = std::numeric_limits<int64_t>::min();
    int32_t offset = 0;
    std::string text;
  };
  thread_local Cache cache;
  // The offset is part of the key: one second reads differently in two zones.
  if (cache.secs != secs || cache.offset != t.offset_seconds) {
    cache.text.clear();
    FormatDateTime(cache.text, ToCivil(t));
    cache.secs = secs;
    cache.offset = t.offset_seconds;
  }
  out += cache.text;
}

void AppendZone(std::string& out, int32_t offset_seconds, bool colon) {
  // Seconds of the offset are dropped, so one below a minute prints as Z. -19800 gives -330
  // minutes, written as -05:30.
  int32_t minutes = offset_seconds / 60;
  if (minutes == 0) {
    out += 'Z';
    return;
  }
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  Digits(out, minutes / 60, 2);
  if (colon) out += ':';
  Two(out, minutes % 60);
}

std::atomic<uint64_t> zone_generation{0};

}  // namespace

void ReloadTimeZone() {
  ::tzset();
  // Counted after tzset; a thread that loads the new count in InLocalZone discards its cached
  // offset and asks again.
  zone_generation.fetch_add(1, std::memory_order_release);
}

ZonedTime InLocalZone(std::chrono::system_clock::time_point t) {
  ZonedTime z;
  z.unix_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = FloorDiv(z.unix_nanos, 1000000000);
  // The offset only changes at zone transitions; looking it up once per second and thread keeps localtime_r
  // (and its lock) off the path of busy loggers.
  thread_local int64_t cached_secs = std::numeric_limits<int64_t>::min();
  thread_local int32_t cached_offset = 0;
  thread_local uint64_t cached_generation = 0;
  uint64_t generation = zone_generation.load(std::memory_order_acquire);
  if (secs != cached_secs || generation != cached_generation) {
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    // A failed conversion falls back to UTC.
    cached_offset = localtime_r(&tt, &tm) ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
    cached_secs = secs;
    cached_generation = generation;
  }
  z.offset_seconds = cached_offset;
  return z;
}

void AppendRFC3339(std::string& out, ZonedTime t, bool with_nanos) {
  int64_t nanos;
  AppendDateTime(out, t, nanos);
  if (with_nanos && nanos != 0) {
    char frac[10];
    frac[0] = '.';
    int64_t v = nanos;
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // 120000000 becomes .12; the trimming stops at a digit because nanos is not zero here.
    int len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  AppendZone(out, t.offset_seconds, true);
}

void AppendISO8601(std::string& out, ZonedTime t) {
  int64_t nanos;
  AppendDateTime(out, t, nanos);
  out += '.';
  // Cut, not rounded: 999999999 gives 999 and never carries into the next second.
  Digits(out, nanos / 1000000, 3);
  AppendZone(out, t.offset_seconds, false);
}

}  // namespace quorv::log
