/*
 * Chooses a parser from the Content-Type and builds it over a body in memory or over a reader.
 * Both forms of New go through Choose, so the same header gives the same format either way, with
 * Prometheus text as the fallback.
 */
#include "scrape/textparse/parser.h"

#include "scrape/textparse/media_type.h"
#include "scrape/textparse/openmetrics_parser.h"
#include "scrape/textparse/prom_parser.h"
#include "scrape/textparse/protobuf_parser.h"

namespace quorv::textparse {
namespace {

enum class Format : uint8_t { kPrometheus, kOpenMetrics, kProtobuf };

// Leaves media_type as it was when content_type is empty, which for New means empty.
Format Choose(std::string_view content_type, std::string& media_type) {
  if (content_type.empty()) return Format::kPrometheus;
  MediaType mt = ParseMediaType(content_type);
  // Stored before the error check, so a bad parameter still reports the type:
  // "application/openmetrics-text; version" gives that media type but the Prometheus parser.
  media_type = std::move(mt.type);
  if (mt.err) return Format::kPrometheus;
  if (media_type == kOpenMetricsMediaType) return Format::kOpenMetrics;
  if (media_type == kProtobufMediaType) return Format::kProtobuf;
  return Format::kPrometheus;
}

}  // namespace

labels::Labels CopyLabels(const LabelViews& lbls) {
  std::vector<labels::Label> ls;
  ls.reserve(lbls.size());
  // The views die with the next call of Next, so names and values are copied into strings of their
  // own.
  for (const LabelView& l : lbls) ls.push_back({std::string(l.name), std::string(l.value)});
  return labels::Labels::New(std::move(ls));
}

Error ParserOptions::Validate() const {
  // Positions within a line are kept in 32 bits.
  if (max_line_bytes == 0 || max_line_bytes >= (size_t{1} << 31)) {
    return errors::New("max_line_bytes must be between 1 and 2147483647");
  }
  if (max_message_bytes == 0) return errors::New("max_message_bytes must be above 0");
  return {};
}

NewResult New(std::string_view body, std::string_view content_type, bool parse_classic_histograms,
              const ParserOptions& options) {
  NewResult r;
  switch (Choose(content_type, r.media_type)) {
    case Format::kOpenMetrics: r.parser = NewOpenMetricsParser(body, options); break;
    case Format::kProtobuf: r.parser = NewProtobufParser(body, parse_classic_histograms, options); break;
    case Format::kPrometheus: r.parser = NewPromParser(body, options); break;
  }
  return r;
}

NewResult New(BodyReader* reader, std::string_view content_type, std::vector<char>* scratch,
              bool parse_classic_histograms, const ParserOptions& options) {
  NewResult r;
  switch (Choose(content_type, r.media_type)) {
    case Format::kOpenMetrics: r.parser = NewOpenMetricsParser(reader, scratch, options); break;
    case Format::kProtobuf: r.parser = NewProtobufParser(reader, scratch, parse_classic_histograms, options); break;
    case Format::kPrometheus: r.parser = NewPromParser(reader, scratch, options); break;
  }
  return r;
}

}  // namespace quorv::textparse
