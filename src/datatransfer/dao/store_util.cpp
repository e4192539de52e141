/*
 * Turns what the stores receive from outside, namely SQLite failures, ordering text and typed
 * condition values, into the named errors, SQL fragments and statement parameters they work with.
 */
#include "datatransfer/dao/store_util.h"

#include <fmt/format.h>

#include "datatransfer/dao/time_text.h"
#include "datatransfer/dao/transfer_db.h"

namespace datatransfer::dao {

base::Error parseError(const base::Error& err) {
  if (sqlite::IsKeyClash(err)) return ErrorTaskAlreadyExisted;
  return err;
}

// An ordering cannot be bound as a parameter, so it becomes part of the SQL text; that is why the
// column must be one of the schema's and is quoted.
base::Result<std::string> orderByClause(const TableSchema& schema,
                                        const std::optional<std::string>& orderBy) {
  if (!orderBy) return std::string();
  std::string_view text = *orderBy;
  std::string_view column = text;
  std::string_view direction = "ASC";
  // The split is at the first blank and directions match in lower case only: "create_id desc"
  // passes, while "create_id DESC", "create_id " and a doubled blank are refused.
  if (const size_t blank = text.find(' '); blank != std::string_view::npos) {
    column = text.substr(0, blank);
    const std::string_view rest = text.substr(blank + 1);
    if (rest == "asc") {
      direction = "ASC";
    } else if (rest == "desc") {
      direction = "DESC";
    } else {
      return base::Fail(base::Wrapf(ErrInvalidOrderBy, "ordering {:?}", text));
    }
  }
  if (!schema.HasColumn(column)) {
    return base::Fail(base::Wrapf(ErrInvalidOrderBy, "ordering {:?}", text));
  }
  return fmt::format(" ORDER BY {} {}", TableSchema::Quote(column), direction);
}

void bindValue(sqlite::Statement& st, int index, const ColumnValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The last branch takes every remaining alternative as a time, so a new kind in
        // ColumnValue needs its own branch.
        if constexpr (std::is_same_v<T, int64_t>)
          st.BindInt64(index, x);
        else if constexpr (std::is_same_v<T, std::string>)
          st.BindText(index, x);
        else
          st.BindText(index, FormatTimeText(x));
      },
      v);
}

}  // namespace datatransfer::dao
