/*
 * Checks the event messages' encoding and the schema lookups beside it. SampleEvents builds one
 * upload, which the round-trip test passes through Marshal and Unmarshal and the text and JSON
 * test passes through the schema's converters. Other cases feed raw wire bytes to Event::Unmarshal
 * and compare the exact error texts. The registration test ties the schema's descriptors to the
 * protobuf runtime's own pool.
 */
#include "endpoints/signalfx/event.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "endpoints/signalfx/schema.h"

namespace quorv::endpoints::signalfx {
namespace {

// Takes ints so that hex literals need no cast; each is narrowed to a byte, so values must stay
// within 0 to 255.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

EventUploadMessage SampleEvents() {
  EventUploadMessage m;
  auto& e = *m.events.emplace_back(std::make_unique<Event>());
  e.event_type = "deploy";
  auto& d = *e.dimensions.emplace_back(std::make_unique<Dimension>());
  d.key.Assign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("host"), 4));
  d.value.Assign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("a1"), 2));
  auto& with_value = *e.properties.emplace_back(std::make_unique<Property>());
  with_value.key = "version";
  with_value.value = std::make_unique<PropertyValue>();
  with_value.value->str_value = "1.2";
  with_value.value->int_value = -3;
  with_value.value->bool_value = true;
  // This property gets a key but no value, so its value pointer stays null and the tests can tell
  // an absent nested message from an empty one.
  e.properties.emplace_back(std::make_unique<Property>())->key = "bare";
  e.category = EXCEPTION;
  e.timestamp = 1700000000000;
  return m;
}

TEST(EventTest, RoundTripKeepsEveryField) {
  EventUploadMessage m = SampleEvents();
  std::vector<uint8_t> bytes = m.Marshal();
  // Marshal and Size must agree, since callers such as the zero-value test below size their buffer
  // with Size before MarshalTo writes into it.
  ASSERT_EQ(bytes.size(), m.Size());
  EventUploadMessage back;
  ASSERT_TRUE(back.Unmarshal(bytes));
  ASSERT_EQ(back.events.size(), 1u);
  const Event& e = *back.events[0];
  EXPECT_EQ(e.event_type, "deploy");
  ASSERT_EQ(e.dimensions.size(), 1u);
  EXPECT_EQ(e.dimensions[0]->key.data, "host");
  ASSERT_EQ(e.properties.size(), 2u);
  ASSERT_TRUE(e.properties[0]->value);
  EXPECT_EQ(e.properties[0]->value->str_value, "1.2");
  EXPECT_EQ(e.properties[0]->value->int_value, -3);
  EXPECT_TRUE(e.properties[0]->value->bool_value);
  EXPECT_FALSE(e.properties[1]->value);
  EXPECT_EQ(e.category, EXCEPTION);
  EXPECT_EQ(e.timestamp, 1700000000000);
  // Re-encoding also covers what is not compared above, such as the dimension's value and the
  // property keys.
  EXPECT_EQ(back.Marshal(), bytes);
}

TEST(EventTest, EncodingRulesAndFaults) {
  // A property value carries all four fields, even at zero.
  PropertyValue zero;
  std::vector<uint8_t> out(zero.Size());
  ASSERT_EQ(zero.MarshalTo(out.data()), out.size());
  // A tag is the field number times 8 plus the wire type: 0x0A is field 1 with length 0, 0x11 is
  // field 2 with the eight bytes of a double, 0x18 and 0x20 are fields 3 and 4 as varints. That
  // makes 2 + 9 + 2 + 2 = 15 bytes.
  EXPECT_EQ(out, Bytes({0x0A, 0x00, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0x18, 0x00, 0x20, 0x00}));

  // The inputs in turn hold field 5 but no event type, give field 4 a length-delimited value,
  // promise five bytes where one follows, and start with tag 0.
  struct Case {
    std::vector<uint8_t> in;
    const char* error;
  } cases[] = {
      {{0x28, 0x01}, "proto: required field \"eventType\" not set"},
      {{0x0A, 0x01, 'x', 0x22, 0x00}, "proto: wrong wireType = 2 for field Category"},
      {{0x0A, 0x05, 'x'}, "unexpected EOF"},
      {{0x00}, "proto: Event: illegal tag 0 (wire type 0)"},
  };
  for (const auto& c : cases) {
    Event e;
    auto r = e.Unmarshal(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A category outside the enum decodes to its number and prints as it.
  Event e;
  ASSERT_TRUE(e.Unmarshal(Bytes({0x0A, 0x01, 'x', 0x20, 0x07})));
  EXPECT_EQ(e.category, 7);
  EXPECT_EQ(EventCategoryName(e.category), "7");
  EXPECT_EQ(EventCategoryName(AGENT), "AGENT");
}

TEST(SchemaTest, MessagesAreRegisteredWithTheRuntime) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : {"Datum", "Dimension", "DataPoint", "DataPointUploadMessage", "PointValue", "Property",
                           "PropertyValue", "Event", "EventUploadMessage"}) {
    ASSERT_NE(MessageDescriptor(name), nullptr) << name;
    // Equal pointers show that both lookups reach one descriptor, not two copies with the same
    // name.
    EXPECT_EQ(pool->FindMessageTypeByName(std::string("com.signalfx.metrics.model.") + name), MessageDescriptor(name));
  }
  EXPECT_EQ(Descriptor("Event").path, std::vector<int>{7});
  EXPECT_EQ(Descriptor("EventCategory").path, std::vector<int>{1});
  ASSERT_GE(Descriptor("Event").compressed->size(), 2u);
  EXPECT_EQ((*Descriptor("Event").compressed)[0], 0x1F);  // gzip
  const auto* category = EnumDescriptorOf("EventCategory");
  ASSERT_NE(category, nullptr);
  EXPECT_EQ(category->FindValueByNumber(700000)->name(), "EXCEPTION");
  EXPECT_EQ(category->value(0)->name(), "UNSET");
}

TEST(SchemaTest, TextAndJSONForms) {
  EventUploadMessage m = SampleEvents();
  std::vector<uint8_t> bytes = m.Marshal();
  std::string text = CompactText("EventUploadMessage", bytes);
  EXPECT_NE(text.find("eventType: \"deploy\""), std::string::npos) << text;
  EXPECT_NE(text.find("category: EXCEPTION"), std::string::npos) << text;

  auto json = EncodingToJSON("EventUploadMessage", bytes);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_NE(json->find("\"eventType\":\"deploy\""), std::string::npos) << *json;
  EXPECT_NE(json->find("\"key\":\"aG9zdA==\""), std::string::npos) << *json;  // bytes as base64
  auto again = JSONToEncoding("EventUploadMessage", *json);
  ASSERT_TRUE(again) << again.error().Message();
  EventUploadMessage back;
  ASSERT_TRUE(back.Unmarshal(*again));
  // Compares after a decode and a fresh Marshal, so the test does not need JSONToEncoding to lay
  // out its bytes as Marshal does.
  EXPECT_EQ(back.Marshal(), bytes);

  // Enums read their name or their number.
  for (const char* text_form : {R"({"metricType":"CUMULATIVE_COUNTER"})", R"({"metricType":3})"}) {
    auto enc = JSONToEncoding("DataPoint", text_form);
    ASSERT_TRUE(enc) << text_form;
    DataPoint p;
    ASSERT_TRUE(p.Unmarshal(*enc));
    EXPECT_EQ(p.metric_type, CUMULATIVE_COUNTER) << text_form;
  }
  EXPECT_FALSE(JSONToEncoding("DataPoint", R"({"metricType":"NOPE"})"));
}

}  // namespace
}  // namespace quorv::endpoints::signalfx
