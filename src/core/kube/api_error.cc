/*
 * Turns failed API responses into errors that carry a code, a reason and a message, and answers
 * questions about such errors. A JSON Status object is preferred as the source; StatusError falls
 * back to the plain body text, while StatusErrorFromObject gives an empty error instead. The
 * predicates at the end read only the stored code, reason and message.
 */
#include "core/kube/api_error.h"

#include <nlohmann/json.hpp>

namespace quorv::kube {
namespace {

constexpr size_t kMaxPlainText = 1024;

// Gives an empty Error for anything but a Status object. A field of the wrong type, such as a null
// message, makes value() throw, and both callers catch that.
Error FromStatus(const nlohmann::json& s, long http_status) {
  if (!s.is_object() || s.value("kind", "") != "Status") return {};
  int code = static_cast<int>(http_status);
  // An integer code in the body takes precedence over the HTTP status.
  if (auto it = s.find("code"); it != s.end() && it->is_number_integer()) code = it->get<int>();
  std::string reason = s.value("reason", "");
  std::string message = s.value("message", "");
  if (message.empty()) {
    message = reason.empty() ? fmt::format("the server responded with the status code {}", code)
                             : fmt::format("the server responded with the status code {} ({})", code, reason);
  }
  // A too-large version is told only in the causes.
  if (auto d = s.find("details"); d != s.end() && d->is_object()) {
    if (auto c = d->find("causes"); c != d->end() && c->is_array()) {
      for (const auto& cause : *c) {
        if (cause.is_object() && cause.value("reason", "") == "ResourceVersionTooLarge") {
          reason = "ResourceVersionTooLarge";
        }
      }
    }
  }
  return Error(std::make_shared<APIStatusNode>(code, std::move(reason), std::move(message)));
}

}  // namespace

Error StatusError(long http_status, std::string_view body) {
  try {
    auto s = nlohmann::json::parse(body);
    // An empty error means valid JSON that is no Status, which is then treated as plain text, like
    // a body that does not parse.
    if (Error e = FromStatus(s, http_status)) return e;
  } catch (const nlohmann::json::exception&) {
  }
  std::string text(body.substr(0, kMaxPlainText));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // A body that is blank or contains a NUL byte is no use as a message, so a general sentence
  // replaces it.
  if (text.empty() || text.find('\0') != std::string::npos) {
    text = fmt::format("the server responded with the status code {} but did not return more information", http_status);
  }
  std::string reason;
  // Without a Status object the reason has to come from the HTTP status; codes not listed here
  // leave it empty.
  switch (http_status) {
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "NotFound"; break;
    case 410: reason = "Expired"; break;
    case 429: reason = "TooManyRequests"; break;
    default: break;
  }
  return Error(std::make_shared<APIStatusNode>(static_cast<int>(http_status), std::move(reason), std::move(text)));
}

Error StatusErrorFromObject(std::string_view object_json) {
  try {
    // The 500 applies only when the object has no integer code of its own.
    return FromStatus(nlohmann::json::parse(object_json), 500);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// Gives 0 when the error holds no API status, so 0 never matches a real HTTP code.
int StatusCodeOf(const Error& err) {
  const auto* n = errors::As<APIStatusNode>(err);
  return n ? n->code() : 0;
}

std::string StatusReasonOf(const Error& err) {
  const auto* n = errors::As<APIStatusNode>(err);
  return n ? n->reason() : std::string();
}

bool IsExpired(const Error& err) {
  const auto* n = errors::As<APIStatusNode>(err);
  // The reason is checked too because the code may not tell: a Status object with reason Expired
  // and no code gets 500 from StatusErrorFromObject.
  return n && (n->code() == 410 || n->reason() == "Expired" || n->reason() == "Gone");
}

bool IsNotFound(const Error& err) {
  const auto* n = errors::As<APIStatusNode>(err);
  return n && n->code() == 404;
}

bool IsTooLargeResourceVersion(const Error& err) {
  const auto* n = errors::As<APIStatusNode>(err);
  // The message is searched as well, for a Status that says so in its text but lists no such
  // cause.
  return n && (n->reason() == "ResourceVersionTooLarge" ||
               n->Message().find("Too large resource version") != std::string::npos);
}

}  // namespace quorv::kube
