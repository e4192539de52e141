/*
 * Builds the layers around a control-API call: tracing, turning exceptions into errors, and
 * checking the user's IDs. A layer is a function that receives the next step as its handler;
 * calling it goes on, and returning without calling it ends the call with that result. The chain
 * functions fold a list of layers into one, the first of the list outermost. Validation reads the
 * IDs through protobuf reflection, so one layer serves all request types, and a process-wide map
 * remembers per type whether the ID fields exist.
 */
#include "engine/grpcmiddleware/interceptor.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <exception>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "base/log/log.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "datatransfer/utils/utils.h"
#include "engine/grpcerror/grpcerror.h"
#include "platform/trace/trace.h"
#include "zel/zelclient/client_factory.h"

namespace engine::grpcmiddleware {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Request type name -> whether requests of that type are validated. Entries are added once
// and never changed; two first calls of one type may both decide, with the same outcome.
class RequestMap {
 public:
  // An empty result means that the type is still undecided, which is not the same as a stored
  // false.
  std::optional<bool> Find(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(name);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const std::string& name, bool flag) {
    std::unique_lock lock(mu_);
    // emplace leaves an existing entry alone, so the later of two racing calls changes nothing.
    map_.emplace(name, flag);
  }

 private:
  mutable std::shared_mutex mu_;  // guards map_
  std::unordered_map<std::string, bool> map_;
};

RequestMap& requestMap() {
  static RequestMap m;
  return m;
}

// The field when it is a single string, else null; a missing, repeated or bytes field does not
// count. GetString may only be used on a field of this kind.
const FieldDescriptor* textField(const Message& msg, std::string_view name) {
  const FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(std::string(name));
  if (f && f->type() == FieldDescriptor::TYPE_STRING && !f->is_repeated()) return f;
  return nullptr;
}

bool validated(const Message& req) {
  const std::string& name = req.GetDescriptor()->name();
  if (auto flag = requestMap().Find(name)) return *flag;
  // Both fields must be there for a type to be validated, which lets validateRequest use them
  // without a null test.
  const bool flag = textField(req, "DomainID") && textField(req, "UserID");
  requestMap().Store(name, flag);
  return flag;
}

// Upper-case digits give -1 as well, since the header's form is lower case.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Needs exactly two digits per byte, so N = 8 takes 16 characters; "a3" gives 10 * 16 + 3 = 163.
// After a failure out may be partly filled and must not be used.
template <size_t N>
bool parseHex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// "00-<trace id>-<span id>-<flags>", lower-case hex; anything else carries no parent.
std::optional<platform::trace::SpanContext> parseTraceparent(std::string_view v) {
  // 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, with the dashes at 2, 35 and 52. The length is
  // tested first, so the fixed positions are within the text.
  if (v.size() != 55 || v.substr(0, 3) != "00-" || v[35] != '-' || v[52] != '-') {
    return std::nullopt;
  }
  platform::trace::SpanContext sc;
  std::array<uint8_t, 1> flags{};
  if (!parseHex(v.substr(3, 32), sc.traceID) || !parseHex(v.substr(36, 16), sc.spanID) ||
      !parseHex(v.substr(53, 2), flags) || !sc.IsValid()) {
    return std::nullopt;
  }
  // The lowest bit alone decides: "01" and "03" are sampled, "00" is not.
  sc.sampled = (flags[0] & 1) != 0;
  return sc;
}

// A missing or malformed header gives the context back unchanged, so it never fails a call. Of
// several values the first is used.
base::Context withRemoteParent(const base::Context& ctx) {
  const auto* md = ctx.ValueAs<base::log::Metadata>(base::log::kIncomingMetadataKey);
  if (!md) return ctx;
  auto it = md->find("traceparent");
  if (it == md->end() || it->second.empty()) return ctx;
  auto sc = parseTraceparent(it->second.front());
  if (!sc) return ctx;
  return platform::trace::ContextWithSpan(ctx, platform::trace::NonRecordingSpan(*sc));
}

}  // namespace

UnaryServerInterceptor ChainUnaryServer(std::vector<UnaryServerInterceptor> chain) {
  // Shared, so that copies of the returned function use one unchanging list.
  auto links = std::make_shared<const std::vector<UnaryServerInterceptor>>(std::move(chain));
  return [links](const base::Context& ctx, const Message& req, const UnaryServerInfo& info,
                 const UnaryHandler& handler) -> base::Error {
    // step(i) runs interceptor i with step(i + 1) as its next step; the last next is handler.
    std::function<base::Error(size_t, const base::Context&, const Message&)> step =
        [&](size_t i, const base::Context& c, const Message& r) -> base::Error {
      if (i == links->size()) return handler(c, r);
      // The next step refers to step on this call's stack, so an interceptor has to call it before
      // returning and must not keep it. With layers A and B the order is A, B, handler; an empty
      // list goes straight to the handler.
      return (*links)[i](c, r, info, [&step, i](const base::Context& c2, const Message& r2) {
        return step(i + 1, c2, r2);
      });
    };
    return step(0, ctx, req);
  };
}

StreamServerInterceptor ChainStreamServer(std::vector<StreamServerInterceptor> chain) {
  auto links = std::make_shared<const std::vector<StreamServerInterceptor>>(std::move(chain));
  return [links](const base::Context& ctx, const StreamServerInfo& info,
                 const StreamHandler& handler) -> base::Error {
    // The same walk as for unary calls, without a request message to pass along.
    std::function<base::Error(size_t, const base::Context&)> step =
        [&](size_t i, const base::Context& c) -> base::Error {
      if (i == links->size()) return handler(c);
      return (*links)[i](c, info, [&step, i](const base::Context& c2) { return step(i + 1, c2); });
    };
    return step(0, ctx);
  };
}

// Must be called from within a catch block: the bare throw raises the current exception again to
// learn its type, and with none in flight it would end the process.
base::Error RecoverPanic() {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  base::log::Errorf("StackTrace", {base::log::Stack("stack")});
  return base::Errorf("panic triggered: {}", what);
}

// Covers just the layers inside it and the handler, so its place in the chain decides what is
// caught.
UnaryServerInterceptor RecoveryUnaryServerInterceptor() {
  return [](const base::Context& ctx, const Message& req, const UnaryServerInfo&,
            const UnaryHandler& handler) -> base::Error {
    try {
      return handler(ctx, req);
    } catch (...) {
      return RecoverPanic();
    }
  };
}

StreamServerInterceptor RecoveryStreamServerInterceptor() {
  return [](const base::Context& ctx, const StreamServerInfo&,
            const StreamHandler& handler) -> base::Error {
    try {
      return handler(ctx);
    } catch (...) {
      return RecoverPanic();
    }
  };
}

UnaryServerInterceptor TracingUnaryServerInterceptor() {
  // Taken once, when the interceptor is built, and shared by its calls.
  auto tracer = platform::trace::GetTracerProvider()->GetTracer("otelgrpc");
  return [tracer](const base::Context& ctx, const Message& req, const UnaryServerInfo& info,
                  const UnaryHandler& handler) -> base::Error {
    std::string_view method = info.FullMethod;
    // "/pkg.Svc/Do" becomes "pkg.Svc/Do", which gives service "pkg.Svc" and method "Do".
    if (method.starts_with('/')) method.remove_prefix(1);
    platform::trace::StartOptions options;
    options.kind = platform::trace::SpanKind::Server;
    options.attributes.push_back({"rpc.system", std::string("grpc")});
    if (auto slash = method.find('/'); slash != std::string_view::npos) {
      options.attributes.push_back({"rpc.service", std::string(method.substr(0, slash))});
      options.attributes.push_back({"rpc.method", std::string(method.substr(slash + 1))});
    }
    auto [spanCtx, span] = tracer->Start(withRemoteParent(ctx), method, options);
    // The span ends however the call ends, an escaping exception included.
    const datatransfer::utils::SpanScope ender(span);
    base::Error err = handler(spanCtx, req);
    // 0 is gRPC's OK; a plain error is recorded as 2. An escaping exception skips this line.
    span->SetAttribute("rpc.grpc.status_code",
                       static_cast<int64_t>(err ? grpcerror::CodeOf(err) : 0));
    return err;
  };
}

base::Error validateRequest(const Message& req, zel::zelclient::clientFactory& registry) {
  if (!validated(req)) return {};
  const auto* reflection = req.GetReflection();
  const std::string domainID = reflection->GetString(req, textField(req, "DomainID"));
  const std::string userID = reflection->GetString(req, textField(req, "UserID"));
  if (base::Error err = validateIDs(domainID, userID)) return err;
  // The client is not used, only whether one is registered for the user.
  if (!registry.GetClient(domainID, userID)) return grpcerror::ErrNoCredential;
  return {};
}

base::Error validateIDs(std::string_view domainID, std::string_view userID) {
  // The order fixes which error is reported: with both IDs empty it is the domain's.
  if (domainID.empty()) return grpcerror::ErrDomainIDEmpty;
  if (userID.empty()) return grpcerror::ErrUserDEmpty;
  // Before anything else looks at them: an ID that long would reach folder names, the
  // registry and the texts of errors.
  if (domainID.size() > kMaxIDBytes) return grpcerror::ErrDomainIDTooLong;
  if (userID.size() > kMaxIDBytes) return grpcerror::ErrUserIDTooLong;
  // What the task manager would refuse to build its folders from is refused here already, on
  // every call and on the token stream alike.
  return datatransfer::taskmanager::ValidateIDs(domainID, userID);
}

base::Error validateRequest(const Message& req) {
  return validateRequest(req, zel::zelclient::DefaultFactory());
}

UnaryServerInterceptor UnaryReqValidateInterceptor(zel::zelclient::clientFactory& registry) {
  // The registry is held by reference and has to outlive the interceptor.
  return [&registry](const base::Context& ctx, const Message& req, const UnaryServerInfo&,
                     const UnaryHandler& handler) -> base::Error {
    // Logged before the check, so that refused requests are recorded too.
    base::log::Infof("GRPCRequest", {base::log::String("Request", req.ShortDebugString())});
    if (base::Error err = validateRequest(req, registry)) return err;
    return handler(ctx, req);
  };
}

UnaryServerInterceptor UnaryReqValidateInterceptor() {
  return UnaryReqValidateInterceptor(zel::zelclient::DefaultFactory());
}

}  // namespace engine::grpcmiddleware
