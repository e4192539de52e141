/*
 * Sorts shared parts by number, keeping the order of equal numbers; each pointer is dereferenced,
 * so none may be null.
 */
#include "datatransfer/model/transfer_part.h"

#include <algorithm>

namespace datatransfer::model {

bool PartNumberLess(const PartPtr& a, const PartPtr& b) { return a->PartNumber < b->PartNumber; }

void SortByPartNumber(PartList& parts) {
  std::stable_sort(parts.begin(), parts.end(), PartNumberLess);
}

}  // namespace datatransfer::model
