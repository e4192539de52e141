// The results of the machine-group and collection-configuration listings that are not records
// of the service: a page of names with the service's total.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logservice-sdk/models/machinegroups.h"

namespace logservicesdk {

struct NameList {
  std::vector<std::string> Names;  // in reply order
  int64_t Total = 0;               // all that match, as the service counts them
};

}  // namespace logservicesdk
