/*
 * Turns a byte stream that arrives in arbitrary pieces into watch events. Feed finds where each
 * top-level JSON object ends by counting brackets outside strings, collects its bytes in buf_ and
 * has Finish decode it and call on_event. Scan state and partial object last from one Feed to the
 * next. The first error is kept in failed_ and returned by later calls; events completed before it
 * have been delivered.
 */
#include "core/kube/watch_decoder.h"

namespace quorv::kube {

std::string_view EventTypeName(EventType t) {
  switch (t) {
    case EventType::kAdded: return "ADDED";
    case EventType::kModified: return "MODIFIED";
    case EventType::kDeleted: return "DELETED";
    case EventType::kBookmark: return "BOOKMARK";
    case EventType::kError: return "ERROR";
  }
  return "";
}

Result<WatchEvent> DecodeWatchEvent(std::string_view value) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(value);
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::Errorf("unable to decode watch event: {}", e.what()));
  }
  if (!v.is_object()) return Fail(errors::New("unable to decode watch event: not an object"));
  auto type = v.find("type");
  if (type == v.end() || !type->is_string()) return Fail(errors::New("unable to decode watch event: no type"));
  const std::string& t = type->get_ref<const std::string&>();
  WatchEvent ev;
  if (t == "ADDED") {
    ev.type = EventType::kAdded;
  } else if (t == "MODIFIED") {
    ev.type = EventType::kModified;
  } else if (t == "DELETED") {
    ev.type = EventType::kDeleted;
  } else if (t == "BOOKMARK") {
    ev.type = EventType::kBookmark;
  } else if (t == "ERROR") {
    // An ERROR event is a valid event here: it goes to on_event and does not fail the decoder.
    ev.type = EventType::kError;
  } else {
    return Fail(errors::Errorf("got invalid watch event type: {}", t));
  }
  auto obj = v.find("object");
  if (obj == v.end() || !obj->is_object()) return Fail(errors::Errorf("unable to decode watch event {}: no object", t));
  ev.object = std::make_shared<const nlohmann::json>(std::move(*obj));
  return ev;
}

Error WatchDecoder::Feed(std::string_view data, const std::function<void(WatchEvent)>& on_event) {
  if (failed_) return failed_;
  size_t start = 0;  // the part of data not yet copied into buf_
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (depth_ == 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        start = i + 1;
        continue;
      }
      if (c != '{') {
        failed_ = errors::Errorf("unable to decode watch event: unexpected byte 0x{:02x} between events",
                                 static_cast<unsigned char>(c));
        return failed_;
      }
      start = i;
      depth_ = 1;
      continue;
    }
    if (in_string_) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string, while
      // a quote after two backslashes does.
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // Both kinds of bracket share one counter, so {] ends an object too; the parser in
      // DecodeWatchEvent then rejects it.
      if (--depth_ == 0) {
        // Checked before the append, so buf_ never grows past max_event_; an event of exactly that
        // size passes.
        if (buf_.size() + (i + 1 - start) > max_event_) {
          failed_ = errors::Errorf("watch event larger than {} bytes", max_event_);
          return failed_;
        }
        buf_.append(data.substr(start, i + 1 - start));
        start = i + 1;
        if (Error err = Finish(on_event)) return err;
        continue;
      }
    }
  }
  // The data ended inside an event: of {"type":"AD the 11 bytes go to buf_ at depth 1, and the
  // next Feed goes on inside the string.
  if (depth_ > 0 && start < data.size()) {
    if (buf_.size() + (data.size() - start) > max_event_) {
      failed_ = errors::Errorf("watch event larger than {} bytes", max_event_);
      return failed_;
    }
    buf_.append(data.substr(start));
  }
  return {};
}

Error WatchDecoder::Finish(const std::function<void(WatchEvent)>& on_event) {
  auto ev = DecodeWatchEvent(buf_);
  buf_.clear();
  if (!ev) {
    failed_ = ev.error();
    return failed_;
  }
  on_event(std::move(*ev));
  return {};
}

}  // namespace quorv::kube
