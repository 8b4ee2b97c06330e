#pragma once

#include "onpremgatewaypb/onpremgateway.pb.h"

namespace quorv::wire::onpremgatewaypb {

// Puts a target set into a fixed order in place:
// 1. targets by job name; within a job, a target that has meta labels sorts by its meta labels, one that has
//    none by its target labels (each label set compared as its pairs in name order, a proper prefix first);
// 2. configurations by job name;
// 3. each configuration's URL parameters by name.
// Nothing else moves. The target order is not consistent when targets of one job differ in having meta labels;
// the sort still ends and stays within the list, and their order among themselves is then unspecified.
void Sort(::onpremgateway::ScrapeTargetSet* set);

}  // namespace quorv::wire::onpremgatewaypb
