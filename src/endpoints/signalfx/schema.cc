/*
 * Builds a protobuf schema at run time from two tables, without generated message classes, and
 * uses it to turn encoded messages into text or JSON and JSON back into bytes. The first call of a
 * function here reaches TheSchema, which turns the tables into a file descriptor, registers it
 * with the runtime and keeps the result for the life of the process. The conversions then create a
 * dynamic message by its short name, fill it from one form and print it in the other. Bytes are
 * parsed and written with the partial calls, so a missing required field does not fail there.
 */
#include "endpoints/signalfx/schema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <memory>
#include <mutex>

#include "core/compress/gzip_deflater.h"

namespace quorv::endpoints::signalfx {
namespace {

namespace pb = google::protobuf;
using Field = pb::FieldDescriptorProto;

// One field of a message table. type_name must be set for TYPE_MESSAGE and TYPE_ENUM and stay null
// for scalars, since BuildFile copies it whenever it is not null.
struct FieldSpec {
  int number;
  const char* name;
  Field::Label label;
  Field::Type type;
  const char* type_name = nullptr;  // messages and enums, by short name
};

struct MessageSpec {
  const char* name;
  std::vector<FieldSpec> fields;
  // Single field numbers, not ranges.
  std::vector<int> reserved;
};

// Messages and enums in declaration order: their indexes are the descriptor's.
const std::vector<MessageSpec>& Messages() {
  constexpr auto kOpt = Field::LABEL_OPTIONAL;
  constexpr auto kRep = Field::LABEL_REPEATED;
  // Allocated once and not freed, so no destructor runs at exit while other code may still read
  // the table.
  static const auto* messages = new std::vector<MessageSpec>{
      {"Datum", {{2, "doubleValue", kOpt, Field::TYPE_DOUBLE}, {3, "intValue", kOpt, Field::TYPE_INT64}}, {1}},
      {"Dimension", {{1, "key", kOpt, Field::TYPE_BYTES}, {2, "value", kOpt, Field::TYPE_BYTES}}, {}},
      {"DataPoint",
       {{2, "metric", kOpt, Field::TYPE_BYTES},
        {3, "timestamp", kOpt, Field::TYPE_INT64},
        {4, "value", kOpt, Field::TYPE_MESSAGE, "Datum"},
        {5, "metricType", kOpt, Field::TYPE_ENUM, "MetricType"},
        {6, "dimensions", kRep, Field::TYPE_MESSAGE, "Dimension"}},
       {1}},
      {"DataPointUploadMessage", {{1, "datapoints", kRep, Field::TYPE_MESSAGE, "DataPoint"}}, {}},
      {"PointValue", {{3, "timestamp", kOpt, Field::TYPE_INT64}, {4, "value", kOpt, Field::TYPE_MESSAGE, "Datum"}}, {}},
      {"Property",
       {{1, "key", kOpt, Field::TYPE_STRING}, {2, "value", kOpt, Field::TYPE_MESSAGE, "PropertyValue"}},
       {}},
      {"PropertyValue",
       {{1, "strValue", kOpt, Field::TYPE_STRING},
        {2, "doubleValue", kOpt, Field::TYPE_DOUBLE},
        {3, "intValue", kOpt, Field::TYPE_INT64},
        {4, "boolValue", kOpt, Field::TYPE_BOOL}},
       {}},
      {"Event",
       {{1, "eventType", Field::LABEL_REQUIRED, Field::TYPE_STRING},
        {2, "dimensions", kRep, Field::TYPE_MESSAGE, "Dimension"},
        {3, "properties", kRep, Field::TYPE_MESSAGE, "Property"},
        {4, "category", kOpt, Field::TYPE_ENUM, "EventCategory"},
        {5, "timestamp", kOpt, Field::TYPE_INT64}},
       {}},
      {"EventUploadMessage", {{1, "events", kRep, Field::TYPE_MESSAGE, "Event"}}, {}},
  };
  return *messages;
}

struct EnumSpec {
  const char* name;
  std::vector<std::pair<const char*, int>> values;
};

// Proto2 takes the first listed value as an enum's default, so GAUGE and UNSET must stay first: a
// data point without metricType reads as GAUGE. The numbers need not ascend.
const std::vector<EnumSpec>& Enums() {
  static const auto* enums = new std::vector<EnumSpec>{
      {"MetricType", {{"GAUGE", 0}, {"COUNTER", 1}, {"ENUM", 2}, {"CUMULATIVE_COUNTER", 3}}},
      {"EventCategory",
       {{"UNSET", 0},
        {"USER_DEFINED", 1000000},
        {"ALERT", 100000},
        {"AUDIT", 200000},
        {"JOB", 300000},
        {"COLLECTD", 400000},
        {"SERVICE_DISCOVERY", 500000},
        {"EXCEPTION", 700000},
        {"AGENT", 2000000}}},
  };
  return *enums;
}

// Copies type names without resolving them. The pool links them when it builds the file, so a
// message may refer to one listed after it, as Property does with PropertyValue.
pb::FileDescriptorProto BuildFile() {
  pb::FileDescriptorProto file;
  file.set_name(std::string(kSchemaFile));
  file.set_package(std::string(kSchemaPackage));
  file.set_syntax("proto2");
  // The leading dot marks a fully qualified name, such as ".com.signalfx.metrics.model.Datum",
  // which is resolved from the root and not relative to the enclosing message.
  const std::string prefix = "." + std::string(kSchemaPackage) + ".";
  for (const auto& m : Messages()) {
    auto* msg = file.add_message_type();
    msg->set_name(m.name);
    for (int r : m.reserved) {
      auto* range = msg->add_reserved_range();
      range->set_start(r);
      // The end of a message's reserved range is exclusive: reserved number 1 becomes [1, 2).
      range->set_end(r + 1);
    }
    for (const auto& f : m.fields) {
      auto* field = msg->add_field();
      field->set_name(f.name);
      field->set_json_name(f.name);
      field->set_number(f.number);
      field->set_label(f.label);
      field->set_type(f.type);
      if (f.type_name != nullptr) field->set_type_name(prefix + f.type_name);
    }
  }
  for (const auto& e : Enums()) {
    auto* en = file.add_enum_type();
    en->set_name(e.name);
    for (const auto& [name, number] : e.values) {
      auto* v = en->add_value();
      v->set_name(name);
      v->set_number(number);
    }
  }
  return file;
}

// Finish must follow Write, as it emits what the deflater still holds and the gzip trailer. If
// either fails the result is empty and partial output is dropped.
std::vector<uint8_t> Gzip(const std::string& data) {
  compress::GzipDeflater deflater(Z_BEST_COMPRESSION);
  std::string out;
  if (deflater.Write(data, out) || deflater.Finish(out)) return {};
  return std::vector<uint8_t>(out.begin(), out.end());
}

struct Schema {
  std::string serialized;  // the runtime keeps pointing into it
  const pb::FileDescriptor* file = nullptr;
  std::vector<uint8_t> compressed;
  std::unique_ptr<pb::DynamicMessageFactory> factory;
};

// The static initializer runs once even when several threads make the first call; the others wait
// for it. That matters because the same file must not be registered twice.
const Schema& TheSchema() {
  static const Schema* schema = [] {
    auto* s = new Schema();
    s->serialized = BuildFile().SerializeAsString();
    // Registered with the runtime's own pool, as compiled schemas are: every user of the runtime finds the names.
    // The runtime reads the bytes where they are, so they live as long as the process.
    pb::DescriptorPool::InternalAddGeneratedFile(s->serialized.data(), static_cast<int>(s->serialized.size()));
    // Registration only records the bytes; this lookup makes the pool parse and link them. It
    // gives null if the file cannot be built, so the lookups below test file first.
    s->file = pb::DescriptorPool::generated_pool()->FindFileByName(std::string(kSchemaFile));
    s->compressed = Gzip(s->serialized);
    s->factory = std::make_unique<pb::DynamicMessageFactory>(pb::DescriptorPool::generated_pool());
    return s;
  }();
  return *schema;
}

// The prototype belongs to the factory, while New() returns a separate message that the caller
// owns. The factory must outlive such messages, which holds because the schema is not destroyed.
// An unknown name gives null.
std::unique_ptr<pb::Message> NewMessage(std::string_view name) {
  const pb::Descriptor* d = MessageDescriptor(name);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(TheSchema().factory->GetPrototype(d)->New());
}

}  // namespace

const pb::Descriptor* MessageDescriptor(std::string_view name) {
  const Schema& s = TheSchema();
  return s.file == nullptr ? nullptr : s.file->FindMessageTypeByName(std::string(name));
}

const pb::EnumDescriptor* EnumDescriptorOf(std::string_view name) {
  const Schema& s = TheSchema();
  return s.file == nullptr ? nullptr : s.file->FindEnumTypeByName(std::string(name));
}

// All types are top-level, so a path holds one index: "DataPoint" gives {2}. Messages and enums
// are counted separately, so {1} stands for both "Dimension" and "EventCategory", and the caller
// must know which kind it asked for. An unknown name leaves the path empty.
DescriptorRef Descriptor(std::string_view message_or_enum) {
  const Schema& s = TheSchema();
  DescriptorRef ref{&s.compressed, {}};
  if (const auto* m = MessageDescriptor(message_or_enum)) ref.path = {m->index()};
  if (const auto* e = EnumDescriptorOf(message_or_enum)) ref.path = {e->index()};
  return ref;
}

// An unknown name gives an empty string, and so does a message with no fields set; the caller
// cannot tell them apart.
std::string CompactText(std::string_view message, std::span<const uint8_t> encoding) {
  auto m = NewMessage(message);
  if (!m) return {};
  // The runtime's partial parse keeps what a message without its required field still holds.
  m->ParsePartialFromArray(encoding.data(), static_cast<int>(encoding.size()));
  return m->ShortDebugString();
}

Result<std::string> EncodingToJSON(std::string_view message, std::span<const uint8_t> encoding) {
  auto m = NewMessage(message);
  if (!m) return Fail(errors::Errorf("unknown message {}", message));
  // Unlike CompactText, malformed bytes are an error here, but an Event without its eventType
  // still converts.
  if (!m->ParsePartialFromArray(encoding.data(), static_cast<int>(encoding.size()))) {
    return Fail(errors::Errorf("invalid {} encoding", message));
  }
  pb::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string out;
  if (auto st = pb::util::MessageToJsonString(*m, &out, options); !st.ok()) {
    return Fail(errors::New(std::string(st.message())));
  }
  return out;
}

Result<std::vector<uint8_t>> JSONToEncoding(std::string_view message, std::string_view json) {
  auto m = NewMessage(message);
  if (!m) return Fail(errors::Errorf("unknown message {}", message));
  if (auto st = pb::util::JsonStringToMessage(std::string(json), m.get()); !st.ok()) {
    return Fail(errors::New(std::string(st.message())));
  }
  // The partial call writes the fields that are set without checking for required ones.
  std::string bytes = m->SerializePartialAsString();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace quorv::endpoints::signalfx
