// NotifyService as the controllers implement it; the default implementation answers every
// stream with status Unimplemented.
#pragma once

#include "base/context/context.h"
#include "engine/grpcerror/grpcerror.h"
#include "engine/proto/event_stream.pb.h"
#include "engine/proto/stream.h"

namespace engine::proto {

using NotifyService_KeepAliveServer =
    ServerStream<::proto::KeepAliveResponse, ::proto::KeepAliveRequest>;
using NotifyService_TaskProgressServer = ServerStreamWriter<::proto::TaskProgressResponse>;
using NotifyService_ErrorNotifyServer = ServerStreamWriter<::proto::ErrorEventResponse>;

// Two stream shapes meet here. KeepAlive has no request parameter, because its KeepAliveRequest
// messages arrive on the stream itself; TaskProgress and ErrorNotify get their one request as a
// parameter and a writer for the responses. Responses travel on the streams, so each operation
// returns only an error.
class NotifyServiceServer {
 public:
  virtual ~NotifyServiceServer() = default;
  virtual base::Error KeepAlive(NotifyService_KeepAliveServer& stream) = 0;
  virtual base::Error TaskProgress(const ::proto::TaskProgressRequest& req,
                                   NotifyService_TaskProgressServer& stream) = 0;
  virtual base::Error ErrorNotify(const ::proto::ErrorEventRequest& req,
                                  NotifyService_ErrorNotifyServer& stream) = 0;
};

// A derived class can take over one stream and leave the other two to this class. Marking its
// methods `override` lets the compiler catch a signature that no longer matches.
class UnimplementedNotifyServiceServer : public NotifyServiceServer {
 public:
  base::Error KeepAlive(NotifyService_KeepAliveServer&) override {
    return grpcerror::Unimplemented("KeepAlive");
  }
  base::Error TaskProgress(const ::proto::TaskProgressRequest&,
                           NotifyService_TaskProgressServer&) override {
    return grpcerror::Unimplemented("TaskProgress");
  }
  base::Error ErrorNotify(const ::proto::ErrorEventRequest&,
                          NotifyService_ErrorNotifyServer&) override {
    return grpcerror::Unimplemented("ErrorNotify");
  }
};

}  // namespace engine::proto
