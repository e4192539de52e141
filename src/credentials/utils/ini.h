// A reader of credential profile files in the INI dialect.
//
// We read INI ourselves rather than through a library built with a fixed line length: security
// tokens and bearer tokens are routinely longer than such a limit, and a line cut in two would
// silently give a wrong secret. Dialect:
//   [section]            names a section; keys before the first one belong to section ""
//   key = value          or key: value; key and value trimmed of blanks and tabs
//   ; comment, # comment whole-line comments; " ;" or " #" after a value starts a comment
//   "value", 'value'     quotes around a whole value are removed (keeping ; and # inside)
// A later duplicate key replaces the earlier one; blank lines are skipped; a CR before the line
// feed is dropped. Any other line is a syntax error naming its line number.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace credentials::utils {

using IniSection = std::map<std::string, std::string>;
using IniFile = std::map<std::string, IniSection>;

base::Result<IniFile> ParseIni(std::string_view text);

}  // namespace credentials::utils
