#include "base/encoding/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace quorv::encoding {
namespace {

constexpr Base64Format kStdRaw{.padded = false};
constexpr Base64Format kURL{.alphabet = Base64Alphabet::kURL};

TEST(Base64Test, EncodesTheVectorsOfTheRFCInEachForm) {
  struct Case {
    std::string_view data, std, raw;
  };
  for (const Case& c : std::initializer_list<Case>{{"", "", ""},
                                                   {"f", "Zg==", "Zg"},
                                                   {"fo", "Zm8=", "Zm8"},
                                                   {"foo", "Zm9v", "Zm9v"},
                                                   {"foob", "Zm9vYg==", "Zm9vYg"},
                                                   {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                                                   {"foobar", "Zm9vYmFy", "Zm9vYmFy"}}) {
    EXPECT_EQ(Base64Encode(c.data), c.std) << c.data;
    EXPECT_EQ(Base64Encode(c.data, kStdRaw), c.raw) << c.data;
    EXPECT_EQ(Base64Decode(c.std), c.data) << c.std;
    EXPECT_EQ(Base64Decode(c.raw, {.padding_optional = true}), c.data) << c.raw;
  }
  // The two alphabets differ in the values 62 and 63 only.
  const std::string high("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(high), "+/+/");
  EXPECT_EQ(Base64Encode(high, kURL), "-_-_");
  EXPECT_EQ(Base64Encode("\xfb\xff", kBase64RawURL), "-_8");
  std::string out = "x=";
  AppendBase64(out, "fo");
  EXPECT_EQ(out, "x=Zm8=");
}

TEST(Base64Test, EveryFormRoundTripsEveryByte) {
  std::mt19937 rng(11);
  for (size_t n = 0; n < 64; ++n) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    for (Base64Format f : {kBase64Std, kStdRaw, kURL, kBase64RawURL}) {
      const bool url = f.alphabet == Base64Alphabet::kURL;
      const std::string text = Base64Encode(data, f);
      ASSERT_EQ(text.size() % 4 == 0, f.padded || n % 3 == 0) << n;
      ASSERT_EQ(Base64Decode(text, {.standard = !url, .url = url, .padding_optional = !f.padded}), data) << text;
    }
  }
}

TEST(Base64Test, DecodingRejectsWhatTheReadingDoesNotAllow) {
  constexpr Base64Reading kStd{};
  constexpr Base64Reading kAny{.url = true, .padding_optional = true};
  constexpr Base64Reading kRawURL{.standard = false, .url = true, .padding_optional = true};
  constexpr Base64Reading kSpaced{.skip_space = true};
  struct Case {
    std::string_view text;
    Base64Reading reading;
    std::optional<std::string_view> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Zm8", kStd, std::nullopt},  // padding required
           {"Zm8", kAny, "fo"},
           {"Zm8=", kAny, "fo"},           // padding optional still reads padding
           {"Zm8==", kAny, std::nullopt},  // too much of it
           {"Zg=", kAny, std::nullopt},    // too little
           {"Z===", kStd, std::nullopt},   // a lone symbol holds no byte
           {"Z", kAny, std::nullopt},
           {"Zg==Zg==", kStd, std::nullopt},  // data after padding
           {"====", kStd, std::nullopt},
           {"-_-_", kStd, std::nullopt},  // the URL alphabet is not the standard one
           {"-_-_", kRawURL, "\xfb\xff\xbf"},
           {"+/+/", kRawURL, std::nullopt},
           {"+/-_", kAny, "\xfb\xff\xbf"},
           {"Zm9v\nYmFy\r\n", kStd, std::nullopt},
           {" Zm9v\nYm Fy\r\n", kSpaced, "foobar"},
           {"Zm9v!", kAny, std::nullopt},
           {std::string_view("Zm\0v", 4), kAny, std::nullopt},
       }) {
    auto got = Base64Decode(c.text, c.reading);
    if (c.want) {
      EXPECT_EQ(got, std::string(*c.want)) << c.text;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.text;
    }
  }
}

TEST(Base64Test, ErrorsPointAtTheFirstByteThatCannotStandThere) {
  constexpr Base64Reading kStd{};
  constexpr Base64Reading kRawURL{.standard = false, .url = true, .padding_optional = true};
  constexpr Base64Reading kSpaced{.skip_space = true};
  struct Case {
    std::string_view text;
    Base64Reading reading;
    size_t offset;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Zm9v!mFy", kStd, 4},                    // outside the alphabet
           {std::string_view("Zm\0v", 4), kStd, 2},  // a NUL byte
           {"a+b", kRawURL, 1},                      // the other alphabet's symbol
           {"Zm9v-A==", kStd, 4},
           {"Zm9v YmFy", kStd, 4},  // space where it is not skipped
           {"====", kStd, 0},       // padding before any symbol
           {"Zm9vY===", kStd, 5},   // padding after one symbol of a group
           {"Zm8==", kStd, 3},      // too much padding: its first '=' is named
           {"Zg===", kStd, 2},
           {"Zg=", kStd, 2},           // padding cut short by the end
           {"Zg==Zg==", kStd, 2},      // data after padding
           {"Y=Q", kRawURL, 1},        // padding after one symbol, where padding is optional
           {"Zm9vY", kStd, 4},         // a lone last symbol: the group it opens
           {"Zm9vY", kRawURL, 4},      // ... even where padding is optional
           {"Zm9vYmE", kStd, 4},       // missing padding where it is required
           {" Zm9v\n Y", kSpaced, 7},  // offsets count the skipped space
           {" Zm9v\n Y!", kSpaced, 8},
       }) {
    auto got = Base64DecodeOrError(c.text, c.reading);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().offset, c.offset) << c.text;
    EXPECT_EQ(Base64Decode(c.text, c.reading), std::nullopt) << c.text;
  }
  EXPECT_EQ(Base64DecodeOrError("Zm9vYmE=", kStd), "fooba");
}

}  // namespace
}  // namespace quorv::encoding
