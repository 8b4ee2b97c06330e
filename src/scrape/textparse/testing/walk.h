#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "scrape/textparse/parser.h"

// Test helpers: readers that hand a body out in pieces, and a walk that turns every entry of a parser into a line
// of text, so that tests compare whole walks.
namespace quorv::textparse::testing {

// Reads a string chunk bytes at a time; fails with fail_with once fail_at bytes were handed out (when set).
class ChunkedReader final : public BodyReader {
 public:
  ChunkedReader(std::string_view body, size_t chunk) : body_(body), chunk_(chunk) {}
  ChunkedReader& FailAt(size_t at, Error err) {
    fail_at_ = at;
    fail_with_ = std::move(err);
    return *this;
  }
  Result<size_t> Read(std::span<char> dst) override;
  size_t reads() const { return reads_; }

 private:
  std::string_view body_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t fail_at_ = static_cast<size_t>(-1);
  Error fail_with_;
  size_t reads_ = 0;
};

struct Walked {
  std::vector<std::string> entries;
  Error error;      // the failure that ended the walk
  std::string err;  // its text, or "EOF" for the end of the body
};

// One line per entry:
//   HELP <name> <text>, TYPE <name> <type>, UNIT <name> <unit>, COMMENT <text>,
//   SERIES <labels> <value>[ @<ts>], HISTOGRAM <labels> <histogram>[ @<ts>]
// where labels are MetricNoAlloc's, written {a="b",c="d"}, and a NaN value shows its bits.
Walked Walk(Parser& p, size_t max_entries = 1000000);

std::string FormatLabels(const LabelViews& lbls);
std::string FormatValue(double v);

// The walk of a body in memory and of the same body streamed in chunks of every given size; the second and later
// must equal the first (checked by the caller).
enum class Format { kPrometheus, kOpenMetrics, kProtobuf };
Walked WalkBody(Format f, std::string_view body, bool parse_classic_histograms = false,
                const ParserOptions& options = {});
Walked WalkStream(Format f, std::string_view body, size_t chunk, size_t scratch_size,
                  bool parse_classic_histograms = false, const ParserOptions& options = {});

}  // namespace quorv::textparse::testing

namespace quorv::textparse::testing {
// The bytes of a file under testdata/.
std::string ReadTestdata(std::string_view name);
}  // namespace quorv::textparse::testing
