#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

// The `logging` section of the configuration. Every key may be left out.
//
// Configuration records describe their YAML keys with a Describe function: v(key, member) for each key, in
// declaration order. The strict decoder (core/config) walks it to read and write the record.
namespace quorv::log {

struct EncoderConfiguration {
  std::string message_key;
  std::string level_key;
  std::string time_key;
  std::string name_key;
  std::string caller_key;
  std::string function_key;
  std::string stacktrace_key;
  std::string line_ending;
  std::string level_encoder;
  std::string time_encoder;
  std::string duration_encoder;
  std::string caller_encoder;
  std::string name_encoder;
};

template <class V>
void Describe(V& v, EncoderConfiguration& c) {
  v("messageKey", c.message_key);
  v("levelKey", c.level_key);
  v("timeKey", c.time_key);
  v("nameKey", c.name_key);
  v("callerKey", c.caller_key);
  v("functionKey", c.function_key);
  v("stacktraceKey", c.stacktrace_key);
  v("lineEnding", c.line_ending);
  v("levelEncoder", c.level_encoder);
  v("timeEncoder", c.time_encoder);
  v("durationEncoder", c.duration_encoder);
  v("callerEncoder", c.caller_encoder);
  v("nameEncoder", c.name_encoder);
}

struct Configuration {
  std::string file;
  std::string level;
  std::map<std::string, nlohmann::json> fields;  // any YAML value, kept as JSON
  EncoderConfiguration encoder_config;
};

template <class V>
void Describe(V& v, Configuration& c) {
  v("file", c.file);
  v("level", c.level);
  v("fields", c.fields);
  v("encoderConfig", c.encoder_config);
}

}  // namespace quorv::log
