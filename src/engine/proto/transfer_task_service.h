// TransferTaskService as the controllers implement it; the default implementation answers
// every operation with status Unimplemented.
#pragma once

#include "base/context/context.h"
#include "engine/grpcerror/grpcerror.h"
#include "engine/proto/transfer_task.pb.h"

namespace engine::proto {

// The gRPC adapter calls one shared implementation through this interface, with each call on a
// thread of its own, so an implementation must guard the state its operations share. The adapter's
// macro derives the message types from the operation's name: PauseTransferTask must take
// PauseTransferTaskRequest and return PauseTransferTaskResponse.
class TransferTaskServiceServer {
 public:
  virtual ~TransferTaskServiceServer() = default;
  // On failure the gRPC response stays unfilled: the adapter turns the error into a status, with
  // the code from grpcerror::CodeOf and the error's text as the message.
  virtual base::Result<::proto::CreateUploadTransferTaskResponse> CreateUploadTransferTask(
      const base::Context& ctx, const ::proto::CreateUploadTransferTaskRequest& req) = 0;
  virtual base::Result<::proto::CreateDownloadTransferTaskResponse> CreateDownloadTransferTask(
      const base::Context& ctx, const ::proto::CreateDownloadTransferTaskRequest& req) = 0;
  virtual base::Result<::proto::PauseTransferTaskResponse> PauseTransferTask(
      const base::Context& ctx, const ::proto::PauseTransferTaskRequest& req) = 0;
  virtual base::Result<::proto::ResumeTransferTaskResponse> ResumeTransferTask(
      const base::Context& ctx, const ::proto::ResumeTransferTaskRequest& req) = 0;
  // As for the other unary operations, ctx starts from the background context plus the client's
  // metadata; only stream calls are registered with the watcher that cancels on a client's
  // departure.
  virtual base::Result<::proto::CancelTransferTaskResponse> CancelTransferTask(
      const base::Context& ctx, const ::proto::CancelTransferTaskRequest& req) = 0;
  virtual base::Result<::proto::ListTransferTaskResponse> ListTransferTask(
      const base::Context& ctx, const ::proto::ListTransferTaskRequest& req) = 0;
  virtual base::Result<::proto::ResolveFailedTaskResponse> ResolveFailedTask(
      const base::Context& ctx, const ::proto::ResolveFailedTaskRequest& req) = 0;
};

// GrpcServer::Start falls back to this class when it is given no task controller, so the service
// is registered either way. An operation added to the interface needs an override here too, or the
// class turns abstract and that fallback no longer compiles.
class UnimplementedTransferTaskServiceServer : public TransferTaskServiceServer {
 public:
  base::Result<::proto::CreateUploadTransferTaskResponse> CreateUploadTransferTask(
      const base::Context&, const ::proto::CreateUploadTransferTaskRequest&) override {
    // Neither argument is read, so the answer is the same for a malformed request as for a good
    // one.
    return base::Fail(grpcerror::Unimplemented("CreateUploadTransferTask"));
  }
  base::Result<::proto::CreateDownloadTransferTaskResponse> CreateDownloadTransferTask(
      const base::Context&, const ::proto::CreateDownloadTransferTaskRequest&) override {
    return base::Fail(grpcerror::Unimplemented("CreateDownloadTransferTask"));
  }
  base::Result<::proto::PauseTransferTaskResponse> PauseTransferTask(
      const base::Context&, const ::proto::PauseTransferTaskRequest&) override {
    return base::Fail(grpcerror::Unimplemented("PauseTransferTask"));
  }
  base::Result<::proto::ResumeTransferTaskResponse> ResumeTransferTask(
      const base::Context&, const ::proto::ResumeTransferTaskRequest&) override {
    return base::Fail(grpcerror::Unimplemented("ResumeTransferTask"));
  }
  base::Result<::proto::CancelTransferTaskResponse> CancelTransferTask(
      const base::Context&, const ::proto::CancelTransferTaskRequest&) override {
    return base::Fail(grpcerror::Unimplemented("CancelTransferTask"));
  }
  base::Result<::proto::ListTransferTaskResponse> ListTransferTask(
      const base::Context&, const ::proto::ListTransferTaskRequest&) override {
    return base::Fail(grpcerror::Unimplemented("ListTransferTask"));
  }
  base::Result<::proto::ResolveFailedTaskResponse> ResolveFailedTask(
      const base::Context&, const ::proto::ResolveFailedTaskRequest&) override {
    return base::Fail(grpcerror::Unimplemented("ResolveFailedTask"));
  }
};

}  // namespace engine::proto
