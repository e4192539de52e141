// HistoryService as the controllers implement it; the default implementation answers every
// operation with status Unimplemented.
#pragma once

#include "base/context/context.h"
#include "engine/grpcerror/grpcerror.h"
#include "engine/proto/history.pb.h"

namespace engine::proto {

// Each operation answers one request with one message or an error, held together in a Result. A
// pure virtual operation added here stops implementations from being instantiated until they, or
// the default class below, override it.
class HistoryServiceServer {
 public:
  virtual ~HistoryServiceServer() = default;
  virtual base::Result<::proto::ListHistoryResponse> ListHistory(
      const base::Context& ctx, const ::proto::ListHistoryRequest& req) = 0;
  virtual base::Result<::proto::ClearHistoryResponse> ClearHistory(
      const base::Context& ctx, const ::proto::ClearHistoryRequest& req) = 0;
  virtual base::Result<::proto::DeleteHistoryResponse> DeleteHistory(
      const base::Context& ctx, const ::proto::DeleteHistoryRequest& req) = 0;
};

// Deriving from this class lets a controller implement, for example, ListHistory alone.
class UnimplementedHistoryServiceServer : public HistoryServiceServer {
 public:
  base::Result<::proto::ListHistoryResponse> ListHistory(
      const base::Context&, const ::proto::ListHistoryRequest&) override {
    // The request is not looked at, so the answer is the same whatever its time range or limit.
    return base::Fail(grpcerror::Unimplemented("ListHistory"));
  }
  base::Result<::proto::ClearHistoryResponse> ClearHistory(
      const base::Context&, const ::proto::ClearHistoryRequest&) override {
    return base::Fail(grpcerror::Unimplemented("ClearHistory"));
  }
  base::Result<::proto::DeleteHistoryResponse> DeleteHistory(
      const base::Context&, const ::proto::DeleteHistoryRequest&) override {
    return base::Fail(grpcerror::Unimplemented("DeleteHistory"));
  }
};

}  // namespace engine::proto
