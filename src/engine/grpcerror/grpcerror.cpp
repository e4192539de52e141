/*
 * Makes errors that carry a gRPC status code, and reads the code back, with Unknown for errors
 * that have none.
 */
#include "engine/grpcerror/grpcerror.h"

#include <fmt/format.h>

namespace engine::grpcerror {

base::Error Unimplemented(std::string_view method) {
  return base::MakeError<StatusError>(kCodeUnimplemented,
                                      fmt::format("method {} not implemented", method));
}

int CodeOf(const base::Error& err) {
  if (const auto* s = base::As<StatusError>(err)) return s->Code();
  return kCodeUnknown;
}

}  // namespace engine::grpcerror
