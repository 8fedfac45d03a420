#include "tests/support/fake_s3.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

#include "tools/release-sign/s3_xml.h"

namespace vy::test {
namespace {

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string keyOf(const httplib::Request& req) {
  const std::string path = req.path;  // "/realm/key"
  const std::string head = "/" + FakeS3::bucket();
  if (path.size() <= head.size() + 1) return {};
  return path.substr(head.size() + 1);
}

void xmlError(httplib::Response& res, int status, const std::string& code) {
  res.status = status;
  res.set_content("<Error><Code>" + code + "</Code><Message>" + code + "</Message></Error>", "application/xml");
}

}  // namespace

FakeS3::FakeS3() : server_(std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_timeout(1);
  server_->set_payload_max_length(std::size_t{1} << 31);
  const auto record = [this](const httplib::Request& req) {
    std::string q;
    for (const auto& [k, v] : req.params) q += (q.empty() ? "?" : "&") + k + (v.empty() ? "" : "=" + v);
    seen_.push_back(req.method + " " + keyOf(req) + q);
  };
  server_->Get(".*", [this, record](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard lock(mu_);
    record(req);
    const std::string key = keyOf(req);
    if (key.empty() && req.has_param("uploads")) {
      std::string xml = "<ListMultipartUploadsResult>";
      for (const auto& [id, u] : uploads_) {
        xml += "<Upload><Key>" + sign::xmlEscape(u.key) + "</Key><UploadId>" + id +
               "</UploadId><Initiated>2000-01-01T00:00:00.000Z</Initiated></Upload>";
      }
      res.set_content(xml + "<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>", "application/xml");
      return;
    }
    if (key.empty()) {
      const std::string prefix = req.get_param_value("prefix");
      const std::string token = req.get_param_value("continuation-token");
      std::string xml = "<ListBucketResult>";
      if (endless_) {
        for (std::size_t i = 0; i < pageSize_; ++i) {
          char name[32];
          std::snprintf(name, sizeof name, "%020zu", endlessCounter_++);
          xml += "<Contents><Key>" + sign::xmlEscape(prefix) + name + "</Key><Size>1</Size></Contents>";
        }
        res.set_content(xml + "<IsTruncated>true</IsTruncated><NextContinuationToken>t" +
                            std::to_string(endlessCounter_) + "</NextContinuationToken></ListBucketResult>",
                        "application/xml");
        return;
      }
      std::map<std::string, std::int64_t> listed;
      for (const auto& [k, v] : objects_) listed[k] = static_cast<std::int64_t>(v.size());
      for (const auto& [k, size] : phantoms_) listed[k] = size;
      std::size_t n = 0;
      auto it = token.empty() ? listed.lower_bound(prefix) : listed.upper_bound(token);
      std::string last;
      bool more = false;
      for (; it != listed.end() && it->first.starts_with(prefix); ++it) {
        if (hidden_.contains(it->first)) continue;
        if (n == pageSize_) {
          more = true;
          break;
        }
        xml += "<Contents><Key>" + sign::xmlEscape(it->first) + "</Key><Size>" + std::to_string(it->second) +
               "</Size></Contents>";
        last = it->first;
        ++n;
      }
      xml += more ? "<IsTruncated>true</IsTruncated><NextContinuationToken>" + sign::xmlEscape(last) +
                        "</NextContinuationToken>"
                  : "<IsTruncated>false</IsTruncated>";
      res.set_content(xml + "</ListBucketResult>", "application/xml");
      return;
    }
    const auto found = objects_.find(key);
    if (found == objects_.end()) return xmlError(res, 404, "NoSuchKey");
    res.set_content(found->second, "application/octet-stream");
  });
  server_->Put(".*", [this, record](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("partNumber") && holdParts_) {
      ++partsHeld_;
      for (int i = 0; i < 3000 && holdParts_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::lock_guard lock(mu_);
    record(req);
    const std::string key = keyOf(req);
    if (req.has_param("uploadId")) {
      auto u = uploads_.find(req.get_param_value("uploadId"));
      if (u == uploads_.end()) return xmlError(res, 404, "NoSuchUpload");
      const int part = std::atoi(req.get_param_value("partNumber").c_str());
      u->second.parts[part] = req.body;
      res.set_header("ETag", "\"part" + std::to_string(part) + "\"");
      return;
    }
    if (req.get_header_value("If-None-Match") == "*" && objects_.contains(key))
      return xmlError(res, 412, "PreconditionFailed");
    const std::string source = req.get_header_value("x-amz-copy-source");
    if (!source.empty()) {
      const std::string from = percentDecoded(source).substr(bucket().size() + 2);
      const auto found = objects_.find(from);
      if (found == objects_.end()) return xmlError(res, 404, "NoSuchKey");
      objects_[key] = found->second;
      res.set_content("<CopyObjectResult><ETag>\"x\"</ETag></CopyObjectResult>", "application/xml");
      return;
    }
    objects_[key] = req.body;
    phantoms_.erase(key);
    res.set_header("ETag", "\"x\"");
  });
  server_->Post(".*", [this, record](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard lock(mu_);
    record(req);
    const std::string key = keyOf(req);
    if (req.has_param("uploads")) {
      const std::string id = "up" + std::to_string(nextUpload_++);
      uploads_[id] = Upload{key, {}};
      res.set_content("<InitiateMultipartUploadResult><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>",
                      "application/xml");
      return;
    }
    auto u = uploads_.find(req.get_param_value("uploadId"));
    if (u == uploads_.end()) return xmlError(res, 404, "NoSuchUpload");
    std::string whole;
    for (const auto& [n, bytes] : u->second.parts) whole += bytes;
    objects_[u->second.key] = whole;
    phantoms_.erase(u->second.key);
    uploads_.erase(u);
    res.set_content("<CompleteMultipartUploadResult></CompleteMultipartUploadResult>", "application/xml");
  });
  server_->Delete(".*", [this, record](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard lock(mu_);
    record(req);
    if (req.has_param("uploadId")) {
      if (uploads_.erase(req.get_param_value("uploadId")) == 0) return xmlError(res, 404, "NoSuchUpload");
      res.status = 204;
      return;
    }
    objects_.erase(keyOf(req));
    res.status = 204;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake S3: no port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Connections made before the loop runs wait in the listen backlog; that is enough.
}

FakeS3::~FakeS3() {
  holdParts_ = false;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeS3::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeS3::toolEnv() const {
  std::vector<std::string> env = {"AWS_ACCESS_KEY_ID=fake", "AWS_SECRET_ACCESS_KEY=fake-secret",
                                  "AWS_ENDPOINT_URL=" + endpoint()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

void FakeS3::listPhantoms(std::map<std::string, std::int64_t> keys) {
  const std::lock_guard lock(mu_);
  phantoms_ = std::move(keys);
}

void FakeS3::hideFromListings(std::set<std::string> keys) {
  const std::lock_guard lock(mu_);
  hidden_ = std::move(keys);
}

void FakeS3::endlessListing(bool on) {
  const std::lock_guard lock(mu_);
  endless_ = on;
}

void FakeS3::pageSize(std::size_t keys) {
  const std::lock_guard lock(mu_);
  pageSize_ = keys;
}

void FakeS3::holdParts(bool on) { holdParts_ = on; }

std::size_t FakeS3::partsHeld() const { return partsHeld_; }

std::map<std::string, std::string> FakeS3::objects() const {
  const std::lock_guard lock(mu_);
  return objects_;
}

std::size_t FakeS3::incompleteUploads() const {
  const std::lock_guard lock(mu_);
  return uploads_.size();
}

void FakeS3::put(const std::string& key, std::string bytes) {
  const std::lock_guard lock(mu_);
  objects_[key] = std::move(bytes);
}

void FakeS3::erase(const std::string& key) {
  const std::lock_guard lock(mu_);
  objects_.erase(key);
}

std::vector<std::string> FakeS3::requests() const {
  const std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace vy::test
