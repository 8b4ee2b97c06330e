#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/errors/error.h"

// The body of a watch: a sequence of JSON objects {"type": T, "object": O}, concatenated (each usually ends with a
// newline, but pieces of the stream split anywhere).
namespace quorv::kube {

enum class EventType { kAdded, kModified, kDeleted, kBookmark, kError };

std::string_view EventTypeName(EventType t);

struct WatchEvent {
  EventType type = EventType::kAdded;
  // The object of the event: the watched kind, or a Status for an ERROR event.
  std::shared_ptr<const nlohmann::json> object;
};

// Splits the stream into events as bytes arrive. An event larger than the bound, a value that is not an event
// object, or an unknown type fails the stream: the watch must end, since what follows cannot be trusted.
class WatchDecoder {
 public:
  static constexpr size_t kDefaultMaxEvent = 64 << 20;

  explicit WatchDecoder(size_t max_event = kDefaultMaxEvent) : max_event_(max_event) {}

  // Feeds the next piece; on_event is called for each event completed by it, in order. Returns the first failure;
  // after one, the decoder takes nothing further.
  Error Feed(std::string_view data, const std::function<void(WatchEvent)>& on_event);

  // Bytes of an event begun and not yet complete.
  size_t Pending() const { return buf_.size(); }

 private:
  Error Finish(const std::function<void(WatchEvent)>& on_event);

  size_t max_event_;
  std::string buf_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  Error failed_;
};

// Decodes one complete event value.
Result<WatchEvent> DecodeWatchEvent(std::string_view value);

}  // namespace quorv::kube
