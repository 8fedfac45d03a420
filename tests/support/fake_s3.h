// Test-only: an in-memory S3 bucket on loopback that can be told to lie. It answers the
// requests the publisher makes (HEAD, GET, PUT with If-None-Match, server-side copy, DELETE,
// list-type=2 listings, multipart uploads and their listing) without checking signatures, and
// records every request. Lies: keys that the listing names but that are not there, a listing
// whose pages never end, a listing that leaves keys out. Thread-safe: the test thread may change
// it while it serves.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vy::test {

class FakeS3 {
 public:
  FakeS3();
  ~FakeS3();
  FakeS3(const FakeS3&) = delete;
  FakeS3& operator=(const FakeS3&) = delete;

  [[nodiscard]] std::string endpoint() const;
  [[nodiscard]] static std::string bucket() { return "realm"; }
  // The environment that points a tool at this store, on top of PATH.
  [[nodiscard]] std::vector<std::string> toolEnv() const;

  // Listed with a size, absent for HEAD and GET (a listing that lags behind deletes).
  void listPhantoms(std::map<std::string, std::int64_t> keys);
  // Present, but left out of every listing (a listing that lags behind writes).
  void hideFromListings(std::set<std::string> keys);
  // Every page says it is truncated and names new keys below the listed prefix.
  void endlessListing(bool on);
  void pageSize(std::size_t keys);
  // Parts of multipart uploads are taken in but not answered while on (at most 30 s).
  void holdParts(bool on);
  [[nodiscard]] std::size_t partsHeld() const;

  [[nodiscard]] std::map<std::string, std::string> objects() const;
  [[nodiscard]] std::size_t incompleteUploads() const;
  void put(const std::string& key, std::string bytes);
  void erase(const std::string& key);
  // "METHOD key?query" of every request so far.
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  struct Upload {
    std::string key;
    std::map<int, std::string> parts;
  };
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, std::int64_t> phantoms_;
  std::set<std::string> hidden_;
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> seen_;
  bool endless_ = false;
  std::atomic<bool> holdParts_{false};
  std::atomic<std::size_t> partsHeld_{0};
  std::size_t pageSize_ = 1000;
  std::size_t nextUpload_ = 1;
  std::size_t endlessCounter_ = 0;
};

}  // namespace vy::test
