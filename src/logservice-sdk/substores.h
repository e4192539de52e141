// Checks a caller can run on a sub-store definition before sending it; the operations
// themselves send whatever they are given.
#pragma once

#include "logservice-sdk/models/substores.h"

namespace logservicesdk {

// A named key of type "text", "long" or "double" (exactly so).
bool IsValid(const SubStoreKey& key);
// At least one sort key and at least one key after them; the time key is a "long" at or after
// the sort keys; no "double" among the sort keys; a time to live of 1 to 3650; every key valid.
bool IsValid(const SubStore& s);

}  // namespace logservicesdk
