#pragma once

#include <memory>
#include <span>

#include "base/labels/labels.h"
#include "scrape/relabel/config.h"

namespace quorv::relabel {

// Applies an ordered list of relabel rules to label sets. A processor belongs to one task at a time (a scrape
// loop, a matcher, one call of the target-label code).
//
// Texts in a result: labels that the rules left alone keep pointing where they pointed; texts that rules create
// depend on the processor:
// - NewProcessor's results own every text as soon as a rule wrote anything, so they stay valid after the call
//   and after the rules are gone.
// - NewMemoryEfficientProcessor's results point into the processor's scratch space and into the rules' own
//   texts. They are valid until the next Process or ShouldRetain on the same processor, while the rules live; a
//   caller that keeps a result longer copies it (DeepCopy, or packs it into CompactLabels). In exchange a warm
//   processor allocates nothing.
class Processor {
 public:
  virtual ~Processor() = default;

  // Rewrites ls in place and sorts it by name. False, with ls emptied, when a rule dropped the set or removed its
  // last label; later rules are not applied then.
  virtual bool Process(labels::Labels& ls, std::span<const Config> rules) = 0;

  // Whether ls survives the rules. Only the rules up to the last one that can empty a set (keep, drop,
  // keepequal, dropequal, labelkeep, labeldrop) run, on a scratch copy: ls is not changed.
  virtual bool ShouldRetain(const labels::Labels& ls, std::span<const Config> rules) = 0;
};

std::unique_ptr<Processor> NewProcessor();
std::unique_ptr<Processor> NewMemoryEfficientProcessor();

}  // namespace quorv::relabel
