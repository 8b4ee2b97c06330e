# Run at build time: writes the build variables (version, revision, branch, build time) into OUT.
execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE rev
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE branch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
string(TIMESTAMP unix "%s" UTC)
set(content "// Generated at build time.
#include \"core/instrument/build_vars.h\"
namespace quorv::instrument {
const std::string_view Version = \"v${VERSION}\";
const std::string_view Revision = \"${rev}\";
const std::string_view Branch = \"${branch}\";
const std::string_view BuildDate = \"${date}\";
const std::string_view BuildTimeUnix = \"${unix}\";
const std::string_view LogBuildInfoAtStartup = \"false\";
const std::string_view LogBuildInfoToStdout = \"\";
}  // namespace quorv::instrument
")
file(WRITE ${OUT}.tmp "${content}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
