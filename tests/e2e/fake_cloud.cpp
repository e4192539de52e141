// The drive service and its object storage as one process, for the engine's end-to-end tests.
//
// The strict drive model is served over TLS (the engine always speaks HTTPS to it) with a
// certificate of the throw-away test CA; parts and downloads go to the fake object storage over
// plain HTTP through presigned URLs. Paths under /_fake/ let a test seed files, read what
// arrived and script failures. It prints one line, {"port":..,"ca":".."}, once it serves, and
// runs until killed.
#include <fmt/format.h>
#include <httplib.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parser.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/text/text.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "fakes/drive_model/drive_model.h"
#include "fakes/object_storage/fake_object_storage.h"
#include "support/test_ca.h"

namespace {

using fakes::drive_model::DriveModel;

std::string quote(const std::string& s) {
  std::string out;
  base::json::AppendQuoted(out, s, false);
  return out;
}

std::string text(const base::json::Value& b, std::string_view key) {
  const auto* v = b.Find(key);
  return v && v->IsString() ? v->text() : std::string();
}

int64_t number(const base::json::Value& b, std::string_view key) {
  const auto* v = b.Find(key);
  return v ? v->AsInt64().value_or(0) : 0;
}

std::string sha1Upper(const std::string& data) {
  datatransfer::singlefiletransfer::hash::Sha1 h;
  h.Update(data);
  return base::text::ToUpper(h.HexSum());
}

// `{"k":n,...}` of counts by name.
std::string counts(const std::map<std::string, int>& by) {
  std::string out = "{";
  for (const auto& [k, n] : by)
    out += fmt::format(R"({}{}:{})", out.size() > 1 ? "," : "", quote(k), n);
  return out + "}";
}

class Cloud {
 public:
  Cloud() {
    std::lock_guard lock(model_.mu);
    model_.strict = true;
    model_.objectStorage = &storage_;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    fakes::drive_service::RecordedRequest r{req.method, req.target, req.path, {}, req.body};
    auto reply = model_.Handle(r);
    if (!reply) {
      res.status = 404;
      return;
    }
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    res.set_content(reply->body, reply->contentType);
  }

  // Control paths of the tests; "hosting/add" makes a file of `size` bytes of a pattern (or a
  // folder, with `type` "folder") at the hosting path `path`, with every folder above it.
  void Control(const httplib::Request& req, httplib::Response& res) {
    auto body = base::json::Parse(req.body.empty() ? "{}" : req.body);
    const std::string what = req.path.substr(std::string("/_fake/").size());
    std::string out = "{}";
    if (what == "hosting/add" && body) {
      const std::string path = text(*body, "path");
      if (!model_.AddPath(path, text(*body, "type") == "folder", number(*body, "size"))) {
        res.status = 404;
        return;
      }
      out = fmt::format(R"({{"file_path":{}}})", quote(path));
    } else if (what == "seed_tree" && body) {
      out = fmt::format(
          R"({{"file_id":"{}"}})",
          model_.Seed(text(*body, "name"), number(*body, "count"), number(*body, "size")));
    } else if (what == "add" && body) {
      std::optional<int64_t> reported;
      if (body->Find("reported_size")) reported = number(*body, "reported_size");
      out = fmt::format(R"({{"file_id":"{}"}})",
                        model_.Add(text(*body, "parent"), text(*body, "name"), text(*body, "type"),
                                   number(*body, "size"), reported));
    } else if (what == "loop_listing" && body) {
      model_.LoopListing(text(*body, "folder"), text(*body, "marker"));
    } else if (what == "files") {
      // Every file: id, parent, name, type, size, sha1.
      out = "[";
      for (const auto& f : model_.Files()) {
        if (out.size() > 1) out += ",";
        out += fmt::format(
            R"({{"id":"{}","parent":"{}","name":{},"type":"{}","size":{},"sha1":"{}"}})", f.id,
            f.parent, quote(f.name), f.type, f.data.size(), sha1Upper(f.data));
      }
      out += "]";
    } else if (what == "stats") {
      std::map<std::string, int> puts;
      for (const auto& r : storage_.Requests()) {
        if (r.method == "PUT") ++puts[r.target.substr(0, r.target.find('?'))];
      }
      out = fmt::format(R"({{"puts":{},"calls":{},"stalled":{},"list_pages":{}}})", counts(puts),
                        counts(model_.Calls()), storage_.Stalled(), model_.ListPages());
    } else if (what == "stall" && body) {
      // The storage request after the next `after` ones is held until "release".
      std::vector<fakes::object_storage::FaultSpec> faults(
          static_cast<size_t>(number(*body, "after")));
      faults.push_back(
          {.kind = fakes::object_storage::Fault::Stall, .status = 500, .code = {}, .message = {}});
      storage_.ScriptFaults(faults);
    } else if (what == "logging_info") {
      // The logging credentials the drive service hands out from now on (the body as given).
      std::lock_guard lock(model_.mu);
      model_.loggingInfo = req.body;
    } else if (what == "release") {
      storage_.Release();
    } else if (what == "fail" && body) {
      model_.Fail(text(*body, "path"), static_cast<int>(number(*body, "status")),
                  text(*body, "code"), static_cast<int>(number(*body, "count")));
    } else {
      res.status = 404;
      return;
    }
    res.set_content(out, "application/json");
  }

 private:
  fakes::object_storage::FakeObjectStorage storage_;
  DriveModel model_;  // after the storage it points to
};

}  // namespace

int main() {
  const auto& pki = testsupport::TestPki();
  if (!pki.ok) {
    std::fprintf(stderr, "no test PKI\n");
    return 1;
  }
  Cloud cloud;
  httplib::SSLServer server(pki.server_cert.c_str(), pki.server_key.c_str());
  auto control = [&](const httplib::Request& req, httplib::Response& res) {
    cloud.Control(req, res);
  };
  server.Post("/_fake/.*", control);
  server.Get("/_fake/.*", control);
  server.Post("/v2/.*",
              [&](const httplib::Request& req, httplib::Response& res) { cloud.Handle(req, res); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::printf("{\"port\":%d,\"ca\":\"%s\"}\n", port, pki.ca_file.c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
