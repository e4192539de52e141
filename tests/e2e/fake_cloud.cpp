// The drive service and its object storage as one process, for the engine's end-to-end tests.
//
// The drive API is served over TLS (the engine always speaks HTTPS to it) with a certificate of
// the throw-away test CA; parts and downloads go to the fake object storage over plain HTTP
// through presigned URLs. The service keeps its files in memory: uploads are assembled from
// their parts at completion and answered with the content's SHA-1 and CRC-64, as the real
// service does. Paths under /_fake/ let a test seed files, read what arrived and script
// failures. It prints one line, {"port":..,"ca":".."}, once it serves, and runs until killed.
#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parser.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/text/text.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "fakes/object_storage/fake_object_storage.h"
#include "support/test_ca.h"

namespace {

namespace hash = datatransfer::singlefiletransfer::hash;

std::string quote(const std::string& s) {
  std::string out;
  base::json::AppendQuoted(out, s, false);
  return out;
}

std::string sha1Upper(const std::string& data) {
  hash::Sha1 h;
  h.Update(data);
  return base::text::ToUpper(h.HexSum());
}

struct File {
  std::string id, parent, name, type;  // type "file" or "folder"
  std::string data;
};

struct Upload {
  std::string fileID;
  std::map<int64_t, int64_t> partSizes;  // asked part sizes by number
};

struct Failure {
  int status;
  std::string code;
  int remaining;
};

class Cloud {
 public:
  Cloud() {
    File root{"root", "", "", "folder", ""};
    files_["root"] = root;
  }

  fakes::object_storage::FakeObjectStorage storage;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    auto body = base::json::Parse(req.body.empty() ? "{}" : req.body);
    if (!body) return reply(res, 400, R"({"code":"InvalidParameter","message":"bad json"})");
    std::lock_guard lock(mu_);
    ++calls_[req.path];
    if (auto it = failures_.find(req.path); it != failures_.end() && it->second.remaining > 0) {
      --it->second.remaining;
      return reply(res, it->second.status,
                   fmt::format(R"({{"code":{},"message":"scripted"}})", quote(it->second.code)));
    }
    const base::json::Value& b = *body;
    if (req.path == "/v2/file/create") return create(b, res);
    if (req.path == "/v2/file/get_upload_url") return uploadURLs(b, res);
    if (req.path == "/v2/file/list_uploaded_parts") return uploadedParts(b, res);
    if (req.path == "/v2/file/complete") return complete(b, res);
    if (req.path == "/v2/file/get") return get(b, res);
    if (req.path == "/v2/file/get_download_url") return downloadURL(b, res);
    if (req.path == "/v2/file/list") return list(b, res);
    if (req.path.starts_with(kHostingPrefix)) {
      return hosting(req.path.substr(kHostingPrefix.size()), b, res);
    }
    if (req.path == "/v2/app/get_logging_info" && !loggingInfo_.empty()) {
      return reply(res, 200, loggingInfo_);
    }
    return notFound(res);
  }

  // Control paths of the hosting service's files: "add" makes a file of `size` bytes of a
  // pattern (or a folder, with `type` "folder") at `path`, with every missing folder above it.
  void HostingControl(const httplib::Request& req, httplib::Response& res) {
    auto body = base::json::Parse(req.body.empty() ? "{}" : req.body);
    std::lock_guard lock(mu_);
    hostingRoot();
    const std::string what = req.path.substr(std::string("/_fake/hosting/").size());
    if (what != "add" || !body || text(*body, "path").size() < 2 || text(*body, "path")[0] != '/') {
      res.status = 404;
      return;
    }
    const std::string path = text(*body, "path");
    std::string parent = "/";  // every folder above the path, from the root down
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
      const std::string folder = path.substr(0, at);
      files_.try_emplace(folder, File{folder, parent, baseName(folder), "folder", ""});
      parent = folder;
    }
    if (text(*body, "type") == "folder") {
      files_.try_emplace(path, File{path, parent, baseName(path), "folder", ""});
    } else {
      std::string data(static_cast<size_t>(number(*body, "size")), '\0');
      for (size_t j = 0; j < data.size(); ++j)
        data[j] = static_cast<char>('A' + (j * 7 + path.size()) % 26);
      files_[path] = File{path, parent, baseName(path), "file", std::move(data)};
    }
    res.set_content(fmt::format(R"({{"file_path":{}}})", quote(path)), "application/json");
  }

  // Control paths of the tests.
  void Control(const httplib::Request& req, httplib::Response& res) {
    auto body = base::json::Parse(req.body.empty() ? "{}" : req.body);
    std::lock_guard lock(mu_);
    const std::string what = req.path.substr(std::string("/_fake/").size());
    if (what == "seed_tree" && body) {
      // A folder under root with `count` files of `size` bytes each, named f0000...
      const std::string folder = newID();
      files_[folder] = File{folder, "root", text(*body, "name"), "folder", ""};
      const int64_t count = number(*body, "count");
      const int64_t size = number(*body, "size");
      for (int64_t i = 0; i < count; ++i) {
        std::string data(static_cast<size_t>(size + i), '\0');
        for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>('a' + (i + j) % 26);
        const std::string id = newID();
        files_[id] = File{id, folder, fmt::format("f{:04}", i), "file", data};
      }
      res.set_content(fmt::format(R"({{"file_id":"{}"}})", folder), "application/json");
    } else if (what == "add" && body) {
      // One item under `parent` (root when absent): `size` bytes of a pattern, and a size the
      // service reports for it when `reported_size` is given.
      const std::string id = newID();
      const std::string parent = text(*body, "parent").empty() ? "root" : text(*body, "parent");
      const std::string type = text(*body, "type").empty() ? "file" : text(*body, "type");
      files_[id] = File{id, parent, text(*body, "name"), type,
                        std::string(size_t(number(*body, "size")), 'z')};
      if (body->Find("reported_size")) reportedSizes_[id] = number(*body, "reported_size");
      res.set_content(fmt::format(R"({{"file_id":"{}"}})", id), "application/json");
    } else if (what == "loop_listing" && body) {
      // Every page of the folder's listing names the same next marker, the last one too.
      loopingFolders_[text(*body, "folder")] = text(*body, "marker");
      res.set_content("{}", "application/json");
    } else if (what == "files") {
      // Every file: id, parent, name, type, size, sha1.
      std::string out = "[";
      for (const auto& [id, f] : files_) {
        if (out.size() > 1) out += ",";
        out += fmt::format(
            R"({{"id":"{}","parent":"{}","name":{},"type":"{}","size":{},"sha1":"{}"}})", id,
            f.parent, quote(f.name), f.type, f.data.size(), sha1Upper(f.data));
      }
      res.set_content(out + "]", "application/json");
    } else if (what == "stats") {
      std::map<std::string, int> puts;
      for (const auto& r : storage.Requests()) {
        if (r.method == "PUT") ++puts[r.target.substr(0, r.target.find('?'))];
      }
      std::string out = R"({"puts":{)";
      bool first = true;
      for (const auto& [k, n] : puts) {
        out += fmt::format(R"({}{}:{})", first ? "" : ",", quote(k), n);
        first = false;
      }
      out += R"(},"calls":{)";
      first = true;
      for (const auto& [k, n] : calls_) {
        out += fmt::format(R"({}{}:{})", first ? "" : ",", quote(k), n);
        first = false;
      }
      out += fmt::format(R"(}},"stalled":{},"list_pages":{})", storage.Stalled(), listPages_);
      res.set_content(out + "}", "application/json");
    } else if (what == "stall" && body) {
      // The storage request after the next `after` ones is held until "release".
      std::vector<fakes::object_storage::FaultSpec> faults(
          static_cast<size_t>(number(*body, "after")));
      faults.push_back(
          {.kind = fakes::object_storage::Fault::Stall, .status = 500, .code = {}, .message = {}});
      storage.ScriptFaults(faults);
      res.set_content("{}", "application/json");
    } else if (what == "logging_info") {
      // The logging credentials the drive service hands out from now on (the body as given).
      loggingInfo_ = req.body;
      res.set_content("{}", "application/json");
    } else if (what == "release") {
      storage.Release();
      res.set_content("{}", "application/json");
    } else if (what == "fail" && body) {
      failures_[text(*body, "path")] =
          Failure{static_cast<int>(number(*body, "status")), text(*body, "code"),
                  static_cast<int>(number(*body, "count"))};
      res.set_content("{}", "application/json");
    } else {
      res.status = 404;
    }
  }

 private:
  static std::string text(const base::json::Value& b, std::string_view key) {
    const auto* v = b.Find(key);
    return v && v->IsString() ? v->text() : std::string();
  }
  static int64_t number(const base::json::Value& b, std::string_view key) {
    const auto* v = b.Find(key);
    return v ? v->AsInt64().value_or(0) : 0;
  }
  std::string newID() { return fmt::format("{:0>40}", ++nextID_); }

  void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }
  void notFound(httplib::Response& res) {
    return reply(res, 404, R"({"code":"NotFound","message":"The resource file cannot be found."})");
  }

  std::string record(const File& f) const {
    return fmt::format(
        R"({{"drive_id":"1","domain_id":"dom","file_id":"{}","parent_file_id":"{}","name":{},"type":"{}","size":{},"content_hash":"{}","content_hash_name":"sha1","crc64_hash":"{}","status":"available"}})",
        f.id, f.parent, quote(f.name), f.type,
        reportedSizes_.contains(f.id) ? reportedSizes_.at(f.id)
                                      : static_cast<int64_t>(f.data.size()),
        sha1Upper(f.data), hash::CRC64Text(hash::CRC64(f.data)));
  }

  std::string partURLs(const std::string& uploadID, const base::json::Value* asked) {
    std::string out = "[";
    if (asked && asked->IsArray()) {
      for (const auto& e : asked->array()) {
        const int64_t n = number(e, "part_number");
        uploads_[uploadID].partSizes[n] = number(e, "part_size");
        if (out.size() > 1) out += ",";
        out += fmt::format(R"({{"part_number":{},"upload_url":{}}})", n,
                           quote(storage.Presign(partKey(uploadID, n), time(nullptr) + 3600)));
      }
    }
    return out + "]";
  }
  static std::string partKey(const std::string& uploadID, int64_t n) {
    return fmt::format("up/{}/{}", uploadID, n);
  }

  void create(const base::json::Value& b, httplib::Response& res) {
    const std::string parent = text(b, "parent_file_id");
    const std::string name = text(b, "name");
    const std::string type = text(b, "type").empty() ? "file" : text(b, "type");
    if (!files_.count(parent)) return notFound(res);
    for (const auto& [id, f] : files_) {
      if (f.parent == parent && f.name == name && f.type == "folder" && type == "folder") {
        return reply(
            res, 201,
            fmt::format(
                R"({{"file_id":"{}","type":"folder","file_name":{},"parent_file_id":"{}","exist":true}})",
                id, quote(name), parent));
      }
    }
    const std::string id = newID();
    if (type == "folder") {
      files_[id] = File{id, parent, name, "folder", ""};
      return reply(
          res, 201,
          fmt::format(R"({{"file_id":"{}","type":"folder","file_name":{},"parent_file_id":"{}"}})",
                      id, quote(name), parent));
    }
    const std::string uploadID = "up" + id.substr(30);
    uploads_[uploadID].fileID = id;
    pending_[id] = File{id, parent, name, "file", ""};
    return reply(
        res, 201,
        fmt::format(
            R"({{"file_id":"{}","upload_id":"{}","file_name":{},"parent_file_id":"{}","type":"file","part_info_list":{}}})",
            id, uploadID, quote(name), parent, partURLs(uploadID, b.Find("part_info_list"))));
  }

  void uploadURLs(const base::json::Value& b, httplib::Response& res) {
    const std::string uploadID = text(b, "upload_id");
    if (!uploads_.count(uploadID))
      return reply(res, 404, R"({"code":"NotFound.UploadId","message":"m"})");
    return reply(res, 200,
                 fmt::format(R"({{"file_id":"{}","upload_id":"{}","part_info_list":{}}})",
                             uploads_[uploadID].fileID, uploadID,
                             partURLs(uploadID, b.Find("part_info_list"))));
  }

  void uploadedParts(const base::json::Value& b, httplib::Response& res) {
    const std::string uploadID = text(b, "upload_id");
    auto it = uploads_.find(uploadID);
    if (it == uploads_.end())
      return reply(res, 404, R"({"code":"NotFound.UploadId","message":"m"})");
    std::string parts = "[";
    for (const auto& [n, size] : it->second.partSizes) {
      auto data = storage.Object(partKey(uploadID, n));
      if (!data) continue;
      if (parts.size() > 1) parts += ",";
      // The ETag the storage answered the part's PUT with.
      parts += fmt::format(R"({{"part_number":{},"part_size":{},"etag":"\"{:016x}\""}})", n,
                           data->size(), hash::CRC64(*data));
    }
    return reply(res, 200,
                 fmt::format(R"({{"file_id":"{}","upload_id":"{}","uploaded_parts":{}}})",
                             it->second.fileID, uploadID, parts + "]"));
  }

  void complete(const base::json::Value& b, httplib::Response& res) {
    const std::string uploadID = text(b, "upload_id");
    auto it = uploads_.find(uploadID);
    if (it == uploads_.end())
      return reply(res, 404, R"({"code":"NotFound.UploadId","message":"m"})");
    File f = pending_[it->second.fileID];
    for (const auto& [n, size] : it->second.partSizes) {
      auto data = storage.Object(partKey(uploadID, n));
      if (!data) {
        return reply(res, 400,
                     R"({"code":"InvalidParameter.PartInfoList","message":"part missing"})");
      }
      f.data += *data;
    }
    files_[f.id] = f;
    storage.PutObject("file/" + f.id, f.data);
    return reply(res, 200, record(f));
  }

  void get(const base::json::Value& b, httplib::Response& res) {
    auto it = files_.find(text(b, "file_id"));
    if (it == files_.end()) return notFound(res);
    return reply(res, 200, record(it->second));
  }

  void downloadURL(const base::json::Value& b, httplib::Response& res) {
    auto it = files_.find(text(b, "file_id"));
    if (it == files_.end() || it->second.type != "file") return notFound(res);
    storage.PutObject("file/" + it->first, it->second.data);
    return reply(
        res, 200,
        fmt::format(
            R"({{"url":{},"size":{},"crc64_hash":"{}","content_hash":"{}","file_id":"{}","drive_id":"1"}})",
            quote(storage.Presign("file/" + it->first, time(nullptr) + 3600)),
            it->second.data.size(), hash::CRC64Text(hash::CRC64(it->second.data)),
            sha1Upper(it->second.data), it->first));
  }

  void list(const base::json::Value& b, httplib::Response& res) {
    const std::string parent = text(b, "parent_file_id");
    if (!files_.count(parent)) return notFound(res);
    const int64_t limit = number(b, "limit") > 0 ? number(b, "limit") : 100;
    const std::string marker = text(b, "marker");
    ++listPages_;
    std::vector<const File*> children;
    for (const auto& [id, f] : files_) {
      if (f.parent == parent && id > marker) children.push_back(&f);
    }
    std::string items = "[";
    size_t n = 0;
    for (; n < children.size() && static_cast<int64_t>(n) < limit; ++n) {
      if (items.size() > 1) items += ",";
      items += record(*children[n]);
    }
    std::string next = n < children.size() ? children[n - 1]->id : "";
    if (auto it = loopingFolders_.find(parent); it != loopingFolders_.end()) next = it->second;
    return reply(res, 200, fmt::format(R"({{"items":{},"next_marker":"{}"}})", items + "]", next));
  }

  // The hosting service names files by their paths ("/" the root, "/a/b" below it). Its files
  // are kept with the drive's, their paths as their IDs (which never begin with "/"), so each
  // operation is the drive's own with the path in place of the ID; the upload steps after the
  // create are keyed by the upload ID alone.
  static constexpr std::string_view kHostingPrefix = "/v2/hosting/file/";

  void hostingRoot() { files_.try_emplace("/", File{"/", "", "", "folder", ""}); }
  static std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  void hosting(const std::string& op, const base::json::Value& b, httplib::Response& res) {
    hostingRoot();
    if (op == "create") return hostingCreate(b, res);
    if (op == "get_upload_url") return uploadURLs(b, res);
    if (op == "list_uploaded_parts") return uploadedParts(b, res);
    if (op == "complete") return complete(b, res);
    base::json::Value q = b;
    if (op == "list") {
      q["parent_file_id"] = text(b, "parent_file_path");
      list(q, res);
    } else if (op == "get") {
      q["file_id"] = text(b, "file_path");
      get(q, res);
    } else if (op == "get_download_url") {
      q["file_id"] = text(b, "file_path");
      return downloadURL(q, res);
    } else {
      return notFound(res);
    }
    if (res.status == 200) res.body = withPaths(res.body);
  }

  // A drive reply with "file_path" beside every "file_id" and "parent_file_path" beside every
  // "parent_file_id" (in its items too).
  static std::string withPaths(const std::string& body) {
    auto v = base::json::Parse(body);
    if (!v || !v->IsObject()) return body;
    auto addPaths = [](base::json::Value& r) {
      if (const auto* id = r.Find("file_id")) r["file_path"] = base::json::Value(*id);
      if (const auto* id = r.Find("parent_file_id")) r["parent_file_path"] = base::json::Value(*id);
    };
    addPaths(*v);
    if (v->Find("items") && (*v)["items"].IsArray()) {
      for (auto& item : (*v)["items"].array()) addPaths(item);
    }
    base::json::Writer w;
    w.Write(*v);
    return w.Take();
  }

  void hostingCreate(const base::json::Value& b, httplib::Response& res) {
    const std::string parent = text(b, "parent_file_path");
    const std::string name = text(b, "name");
    auto folder = files_.find(parent);
    if (folder == files_.end() || folder->second.type != "folder" || name.empty() ||
        name.find('/') != std::string::npos) {
      return notFound(res);
    }
    const std::string path = (parent == "/" ? "" : parent) + "/" + name;
    if (text(b, "type") == "folder") {
      files_.try_emplace(path, File{path, parent, name, "folder", ""});
      return reply(
          res, 201,
          fmt::format(R"({{"drive_id":"1","file_path":{},"type":"folder"}})", quote(path)));
    }
    const std::string uploadID = "up" + newID().substr(30);
    uploads_[uploadID].fileID = path;
    pending_[path] = File{path, parent, name, "file", ""};
    return reply(
        res, 201,
        fmt::format(
            R"({{"drive_id":"1","file_path":{},"upload_id":"{}","type":"file","part_info_list":{}}})",
            quote(path), uploadID, partURLs(uploadID, b.Find("part_info_list"))));
  }

  std::mutex mu_;  // guards everything below
  std::map<std::string, File> files_;
  std::map<std::string, File> pending_;  // created, not completed
  std::map<std::string, Upload> uploads_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::string> loopingFolders_;  // folder ID to the marker it repeats
  std::map<std::string, int64_t> reportedSizes_;       // sizes reported other than the data's
  std::string loggingInfo_;                            // empty: no logging credentials (404)
  int64_t nextID_ = 1000;
  int listPages_ = 0;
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
  // The hosting control paths first: the server takes the first pattern that matches.
  server.Post("/_fake/hosting/.*", [&](const httplib::Request& req, httplib::Response& res) {
    cloud.HostingControl(req, res);
  });
  server.Post("/_fake/.*", [&](const httplib::Request& req, httplib::Response& res) {
    cloud.Control(req, res);
  });
  server.Get("/_fake/.*",
             [&](const httplib::Request& req, httplib::Response& res) { cloud.Control(req, res); });
  server.Post("/v2/.*",
              [&](const httplib::Request& req, httplib::Response& res) { cloud.Handle(req, res); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::printf("{\"port\":%d,\"ca\":\"%s\"}\n", port, pki.ca_file.c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
