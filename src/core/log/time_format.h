#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Text forms of entry times. Times are shown in the local zone of the process, like the timestamps of other
// programs on the host.
namespace quorv::log {

struct ZonedTime {
  int64_t unix_nanos = 0;
  int32_t offset_seconds = 0;  // east of UTC
};

// t with the local zone's offset at that instant.
ZonedTime InLocalZone(std::chrono::system_clock::time_point t);

// Reads the local zone again (the TZ variable); offsets looked up before are forgotten.
void ReloadTimeZone();

// RFC 3339: "2006-01-02T15:04:05Z" or "...+01:00"; with nanos, the fraction of the second follows the seconds
// without trailing zeros (and without the point when it is zero).
void AppendRFC3339(std::string& out, ZonedTime t, bool nanos);
// ISO 8601 with milliseconds: "2006-01-02T15:04:05.000Z" or "...+0100".
void AppendISO8601(std::string& out, ZonedTime t);

}  // namespace quorv::log
