#include "scrape/body_errors.h"

#include <fmt/format.h>

namespace quorv::scrape {
namespace {

class BodyTooLarge final : public errors::Node {
 public:
  explicit BodyTooLarge(size_t limit) : limit_(limit) {}
  std::string Message() const override { return fmt::format("body size exceeds the limit of {} bytes", limit_); }

 private:
  size_t limit_;
};

}  // namespace

Error NewBodyTooLargeError(size_t limit) { return Error(std::make_shared<BodyTooLarge>(limit)); }

bool IsParserError(const Error& err) { return errors::As<BodyTooLarge>(err) != nullptr; }

}  // namespace quorv::scrape
