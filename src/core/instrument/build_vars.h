#pragma once

#include <string_view>

// Build variables, stamped into the binary when it is built (cmake/BuildStamp.cmake). Any of them may be empty.
namespace quorv::instrument {

extern const std::string_view Version;        // "v" and three dotted numbers
extern const std::string_view Revision;       // short commit identifier
extern const std::string_view Branch;         // source branch
extern const std::string_view BuildDate;      // RFC 3339, UTC, to the second
extern const std::string_view BuildTimeUnix;  // decimal Unix seconds
extern const std::string_view LogBuildInfoAtStartup;
extern const std::string_view LogBuildInfoToStdout;

}  // namespace quorv::instrument
