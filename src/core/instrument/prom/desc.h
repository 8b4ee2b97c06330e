#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/instrument/prom/model.h"

namespace quorv::instrument::prom {

bool IsValidMetricName(std::string_view name);  // [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidLabelName(std::string_view name);   // [a-zA-Z_][a-zA-Z0-9_]*, and not starting with "__"
bool IsValidUTF8(std::string_view s);

// What a collector exports under one name: the help text, the constant labels and the names of the variable
// labels. A description that cannot be exported carries its error and is refused at registration.
struct Desc {
  std::string fq_name;
  std::string help;
  std::vector<LabelPair> const_labels;  // sorted by name
  std::vector<std::string> variable_labels;
  Error err;
  uint64_t id = 0;        // name and constant label values
  uint64_t dim_hash = 0;  // name, help and every label name

  // Desc{fqName: "x", help: "y", constLabels: {a="b"}, variableLabels: {c,d}}
  std::string String() const;
};

Desc NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
             const std::map<std::string, std::string>& const_labels = {});

}  // namespace quorv::instrument::prom
