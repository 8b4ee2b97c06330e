/*
 * Writes doubles as exposition text by trying the cheap cases first: small whole numbers, NaN,
 * infinities and zero return early. Other values get one scientific rendering from std::to_chars,
 * which is split into sign, bare digits and decimal exponent and then laid out again in exponent
 * or plain form. AppendSampleValue stands in front with shortcuts for 0 and 1.
 */
#include "core/instrument/prom/format_float.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace quorv::instrument::prom {

void AppendGoFloat(std::string* out, double v) {
  // Whole numbers below 1e6 print as their digits, the common case for counts.
  if (v > -1e6 && v < 1e6 && v != 0 && v == static_cast<double>(static_cast<int64_t>(v))) {
    // The range test comes before the cast, because converting NaN or a double too large for
    // int64_t is undefined. Zero is excluded so that -0 reaches the signbit test below.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<int64_t>(v));
    out->append(buf, r.ptr);
    return;
  }
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (v == 0) {
    out->append(std::signbit(v) ? "-0" : "0");
    return;
  }
  // The shortest round-trip digits, in scientific form: [-]d[.ddd]e±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  char digits[32];
  int nd = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits[nd++] = c;
  }
  int exp = 0;
  // from_chars takes a minus but no plus, so a plus is skipped: "1e+06" is read from "06", "1e-05"
  // from "-05".
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  if (neg) out->push_back('-');
  if (exp < -4 || exp >= 6) {
    out->push_back(digits[0]);
    if (nd > 1) {
      out->push_back('.');
      out->append(digits + 1, nd - 1);
    }
    out->push_back('e');
    out->push_back(exp < 0 ? '-' : '+');
    int a = std::abs(exp);
    if (a < 10) out->push_back('0');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof(eb), a);
    out->append(eb, er.ptr);
    return;
  }
  // For 123.45 the digits are 12345 and exp is 2, so dp is 3 and the point goes after "123". For
  // 0.002 the digit is 2 and exp is -3, so dp is -2 and two zeros follow "0.".
  int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-dp), '0');
    out->append(digits, nd);
    return;
  }
  if (dp >= nd) {
    out->append(digits, nd);
    out->append(static_cast<size_t>(dp - nd), '0');
    return;
  }
  out->append(digits, dp);
  out->push_back('.');
  out->append(digits + dp, nd - dp);
}

void AppendSampleValue(std::string* out, double v) {
  if (v == 0) {
    out->push_back('0');
    return;
  }
  if (v == 1) {
    out->push_back('1');
    return;
  }
  AppendGoFloat(out, v);
}

}  // namespace quorv::instrument::prom
