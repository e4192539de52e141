// Projects: the service's top-level containers, each addressed by a host of its own (the
// project name in front of the endpoint's host). Every operation goes through a fresh handle
// and its retrying request path.
#include "logservice-sdk/client.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk {

namespace {

// The service's code for a project that does not exist.
constexpr std::string_view kProjectNotExist = "ProjectNotExist";

// Create and update differ only in method and body. The handle returned is built from the client
// and the name, never from the reply, so its Description stays empty even when one was just sent.
base::Result<LogProject> sendWithDescription(Client& c, const std::string& method,
                                             const std::string& name, std::string body) {
  // convert reports no failure of its own; a name that cannot be a host label comes back as the
  // error of Send.
  LogProject p = convert(c, name);
  auto reply = Send(p, {.method = method,
                        .uri = ResourcePath({}),
                        .headers = HeaderSet::JSONBody,
                        .deflate = true,
                        .body = std::move(body),
                        .reply = ReplyUse::Unused});
  if (!reply) return base::Fail(reply.error());
  return p;
}

}  // namespace

// An encoding failure returns before anything is sent. The name travels twice, in the body and as
// the host label.
base::Result<LogProject> Client::CreateProject(const std::string& name,
                                               const std::string& description) {
  auto body = Encode(CreateProjectBody{name, description});
  if (!body) return base::Fail(body.error());
  return sendWithDescription(*this, "POST", name, std::move(*body));
}

// The body holds the description alone; which project is meant follows from the host.
base::Result<LogProject> Client::UpdateProject(const std::string& name,
                                               const std::string& description) {
  auto body = Encode(UpdateProjectBody{description});
  if (!body) return base::Fail(body.error());
  return sendWithDescription(*this, "PUT", name, std::move(*body));
}

// Has three outcomes: a failed request gives no handle and a wrapped error, an unreadable reply
// gives the handle together with the decoder's error, and otherwise the error is empty. Callers
// have to look at both parts.
Decoded<std::optional<LogProject>> Client::GetProject(const std::string& name) {
  LogProject p = convert(*this, name);
  auto reply = Send(p, {.method = "GET", .uri = ResourcePath({}), .headers = HeaderSet::Bare});
  if (!reply) return {std::nullopt, NewClientError(reply.error())};
  // Only what describes the project comes from the reply: a reply can neither re-address the
  // handle nor touch its credentials, and the handle keeps the name it was asked for.
  LogProjectRecord got;
  base::Error err = Decode(reply->body, got);
  // Must come before the assignment below, or a reply naming "other" would rename the handle.
  got.Name = p.Name;
  // Assigning through the base reference replaces the record's fields only; the rest of the handle
  // stays as convert made it.
  static_cast<LogProjectRecord&>(p) = std::move(got);
  return {std::move(p), std::move(err)};
}

Decoded<std::vector<std::string>> Client::ListProject() {
  // An empty name addresses the endpoint's own host, with no project label in front.
  LogProject p = convert(*this, "");
  auto reply = Send(p, {.method = "GET", .uri = ResourcePath({}), .headers = HeaderSet::Bare});
  if (!reply) return {{}, NewClientError(reply.error())};
  ProjectList list;
  base::Error err = Decode(reply->body, list);
  Decoded<std::vector<std::string>> out{{}, std::move(err)};
  // Runs even after a decoder error, so names read before it are still returned. An entry of the
  // wrong kind stays in the list as an empty name.
  for (auto& project : list.Projects) out.value.push_back(std::move(project.ProjectName));
  return out;
}

Decoded<ProjectListV2> Client::ListProjectV2(int offset, int size) {
  LogProject p = convert(*this, "");
  auto reply = Send(p, {.method = "GET",
                        .uri = ResourcePath({}) + FormQuery({{"offset", std::to_string(offset)},
                                                             {"size", std::to_string(size)}}),
                        .headers = HeaderSet::Bare});
  if (!reply) return {{}, NewClientError(reply.error())};
  Decoded<ProjectListV2> out;
  out.err = Decode(reply->body, out.value);
  return out;
}

// Any successful reply means the project exists; its body is not read.
base::Result<bool> Client::CheckProjectExist(const std::string& name) {
  LogProject p = convert(*this, name);
  auto reply = Send(p, {.method = "GET",
                        .uri = ResourcePath({}),
                        .headers = HeaderSet::Bare,
                        .reply = ReplyUse::Unused});
  if (reply) return true;
  // Compares the service's code, not the HTTP status. Every other failure, such as a refused
  // request or retries that ran out of time, is returned as an error, so that "unknown" is not
  // taken for "missing".
  if (const Error* e = AsServiceError(reply.error()); e && e->Code == kProjectNotExist) {
    return false;
  }
  return base::Fail(reply.error());
}

base::Error Client::DeleteProject(const std::string& name) {
  LogProject p = convert(*this, name);
  auto reply = Send(p, {.method = "DELETE",
                        .uri = ResourcePath({}),
                        .headers = HeaderSet::Bare,
                        .reply = ReplyUse::Unused});
  // An empty Error means success; a failure is passed on unwrapped, unlike in the readers above.
  return reply ? base::Error() : reply.error();
}

// ---- handle settings ----

LogProject& LogProject::WithToken(std::string token) {
  // Changes this handle alone, not the client it came from. Like the other setters it returns the
  // same handle, so calls can be chained.
  SecurityToken = std::move(token);
  return *this;
}

LogProject& LogProject::WithRequestTimeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}

LogProject& LogProject::WithRetryTimeout(std::chrono::milliseconds timeout) {
  retryTimeout_ = timeout;
  return *this;
}

}  // namespace logservicesdk
