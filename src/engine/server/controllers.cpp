/*
 * Creates the controllers that initGrpcServer passes to GrpcServer::Start, one new object for each
 * service.
 */
#include "engine/gprccontroller/auth_controller.h"
#include "engine/gprccontroller/configuration_controller.h"
#include "engine/gprccontroller/event_stream_controller.h"
#include "engine/gprccontroller/history_controller.h"
#include "engine/gprccontroller/task_controller.h"
#include "engine/server/server.h"

namespace engine::server {

// A field left null is no start-up error: Start substitutes the default implementation, and that
// service's operations then answer Unimplemented.
Controllers registerGrpcController() {
  Controllers c;
  c.auth = std::make_shared<gprccontroller::AuthController>();
  c.task = std::make_shared<gprccontroller::TaskController>();
  c.history = std::make_shared<gprccontroller::HistoryController>();
  c.configuration = std::make_shared<gprccontroller::ConfigurationController>();
  c.notify = std::make_shared<gprccontroller::EventStreamController>();
  return c;
}

}  // namespace engine::server
