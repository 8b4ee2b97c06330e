/*
 * Does arithmetic on a signed 64-bit nanosecond count and turns it into text. Add, Sub and
 * FromNormalizedTime compute in uint64_t and come back through Wrap. String works out the calendar
 * itself with ToCivil, while Format hands whole seconds to gmtime_r and strftime, so the fraction
 * is lost there.
 */
#include "base/timeunit/unix_nano.h"

#include <fmt/format.h>

#include <ctime>

namespace quorv::timeunit {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01 00:00:00 UTC to the Unix epoch.
constexpr __int128 kYearOneToUnixSeconds = 62'135'596'800;

// Signed overflow is undefined while unsigned arithmetic is modulo 2^64, so callers compute in
// uint64_t and convert back here.
int64_t Wrap(uint64_t v) { return static_cast<int64_t>(v); }

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division rounds toward zero, so a remainder with unlike signs needs one step down: -1 /
  // 1'000'000'000 is 0, but the floor is -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

// Proleptic Gregorian calendar from days since the epoch (H. Hinnant's civil_from_days).
Civil ToCivil(int64_t ns) {
  int64_t secs = FloorDiv(ns, kNanosPerSecond);
  int64_t nanos = ns - secs * kNanosPerSecond;
  int64_t days = FloorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  // Counts days from 0000-03-01, so that a leap day comes last in its year. The epoch gives z =
  // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10: January 1, in year 369 + 1600 + 1 =
  // 1970.
  int64_t z = days + 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return Civil{y,
               m,
               d,
               static_cast<unsigned>(sod / 3600),
               static_cast<unsigned>(sod / 60 % 60),
               static_cast<unsigned>(sod % 60),
               nanos};
}

}  // namespace

UnixNano UnixNano::FromTime(std::chrono::system_clock::time_point t) {
  return UnixNano(std::chrono::duration_cast<Duration>(t.time_since_epoch()).count());
}

std::chrono::system_clock::time_point UnixNano::ToTime() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(ns_)));
}

UnixNano UnixNano::Truncate(Duration d) const {
  if (d.count() <= 1) return *this;
  // Counted from year 1 the offset is positive for every int64 instant, so the remainder is the distance back
  // to the previous multiple.
  __int128 since_year_one = static_cast<__int128>(ns_) + kYearOneToUnixSeconds * kNanosPerSecond;
  // The remainder is below d, so it fits int64_t again, though the sum itself needs 128 bits.
  auto rem = static_cast<int64_t>(since_year_one % d.count());
  return UnixNano(Wrap(static_cast<uint64_t>(ns_) - static_cast<uint64_t>(rem)));
}

Duration UnixNano::Sub(UnixNano other) const {
  return Duration(Wrap(static_cast<uint64_t>(ns_) - static_cast<uint64_t>(other.ns_)));
}

UnixNano UnixNano::Add(Duration d) const {
  return UnixNano(Wrap(static_cast<uint64_t>(ns_) + static_cast<uint64_t>(d.count())));
}

int64_t UnixNano::ToNormalizedTime(Duration d) const {
  if (d.count() == 0) return 0;  // dividing by zero would end the process
  // The lowest int64 divided by -1 would overflow; the unsigned negation gives that lowest value
  // back.
  if (d.count() == -1) return Wrap(0 - static_cast<uint64_t>(ns_));
  return ns_ / d.count();
}

UnixNano UnixNano::FromNormalizedTime(Duration d) const {
  return UnixNano(Wrap(static_cast<uint64_t>(ns_) * static_cast<uint64_t>(d.count())));
}

std::string UnixNano::String() const {
  Civil c = ToCivil(ns_);
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    // Padding to nine digits keeps the leading zeros, and 456789000 is cut to 456789. A nonzero
    // digit is always found, as nanos is not 0 here.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += " +0000 UTC";
  return out;
}

std::string UnixNano::Format(std::string_view layout) const {
  // Rounds down, so -1 ns falls in second -1 (23:59:59), not in second 0.
  std::time_t secs = static_cast<std::time_t>(FloorDiv(ns_, kNanosPerSecond));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string fmt_str(layout);
  std::string out(fmt_str.size() * 4 + 64, '\0');
  size_t n = std::strftime(out.data(), out.size(), fmt_str.c_str(), &tm);
  out.resize(n);
  return out;
}

}  // namespace quorv::timeunit
