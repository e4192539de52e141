// HistoryService: a user's finished transfers, listed, cleared and deleted.
#pragma once

#include <string>

#include "engine/proto/history_service.h"

namespace engine::gprccontroller {

class HistoryController : public proto::UnimplementedHistoryServiceServer {
 public:
  base::Result<::proto::ListHistoryResponse> ListHistory(
      const base::Context& ctx, const ::proto::ListHistoryRequest& req) override;
  base::Result<::proto::ClearHistoryResponse> ClearHistory(
      const base::Context& ctx, const ::proto::ClearHistoryRequest& req) override;
  base::Result<::proto::DeleteHistoryResponse> DeleteHistory(
      const base::Context& ctx, const ::proto::DeleteHistoryRequest& req) override;
};

// The client's ordering in the history table's terms ("CompleteTime desc" gives
// "end_time desc"); anything that is not a list of known columns, each optionally followed by
// " asc" or " desc", gives "id desc".
std::string historyOrderBy(const std::string& orderBy);

}  // namespace engine::gprccontroller
