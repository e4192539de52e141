// The text a time is stored as: "2006-01-02 15:04:05.999999999-07:00" in the time's own zone,
// fraction trimmed of trailing zeros and left out when zero. Conditions on time columns
// compare these texts, so the form must not change.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "datatransfer/model/time.h"

namespace datatransfer::dao {

std::string FormatTimeText(const model::Time& t);

// Reads the stored form; also "T" for the blank, "Z" for +00:00 and no offset at all (UTC),
// as a row written by another tool may hold.
base::Result<model::Time> ParseTimeText(std::string_view text);

}  // namespace datatransfer::dao
