/*
 * Holds helpers for the push handlers: the option check, the deadline and gauge of a send, the
 * building of a handler over its own client, and the wording of integer parse errors.
 */
#include "endpoints/push/options.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strconv/quote.h"

namespace quorv::endpoints::push {

Result<void> Options::Validate() const {
  if (!metrics_client) return Fail(errors::New("metrics client not set"));
  if (!configuration_provider) return Fail(errors::New("config provider not set"));
  if (!instrument_options) return Fail(errors::New("instrument options not set"));
  return {};
}

core::Context PushTimeoutGauge::SendContext(const config::ConfigurationProvider& provider) const {
  const std::chrono::nanoseconds timeout = provider.MetricsPushTimeout();
  // The double keeps fractions of a second: 1500 ms is recorded as 1.5.
  gauge_.Update(std::chrono::duration<double>(timeout).count());
  return core::Context().WithTimeout(timeout);
}

Result<http::Handler> NewHandlerWithOwnClient(delivery::components::MetricsBackend& backend, std::string_view component,
                                              const config::RetryConfiguration& retry, NewHandlerFunc new_handler,
                                              const instrument::pair::Options& iopts,
                                              std::shared_ptr<const config::ConfigurationProvider> provider) {
  auto client = backend.CreateMetricsClientForTenant(component, retry);
  if (!client) return Fail(errors::WithMessage(client.error(), "unable to create metrics client"));
  return new_handler(Options{
      .metrics_client = *client,
      .configuration_provider = std::move(provider),
      .instrument_options = iopts.extended_options,
  });
}

// Expects text that has already failed to parse and judges by its form alone: after one optional
// sign, nothing but digits can only mean a value too large or too small, and anything else, also
// an empty text or a lone sign, is a syntax error. So "-9223372036854775809" is out of range and
// "--5" is invalid syntax.
std::string ParseIntFailure(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  return fmt::format("strconv.ParseInt: parsing {}: {}", strconv::Quote(text),
                     all_digits ? "value out of range" : "invalid syntax");
}

}  // namespace quorv::endpoints::push
