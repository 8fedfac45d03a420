// The one owner of libcurl's URL handle (CURLU) in net/: parsing, reading and setting parts.
// Each object is used by one thread at a time; copies are independent.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace vy::core {

class curlURL {
 public:
  // What reading a part gave: its text, or the parser's code (CURLUE_NO_QUERY and the like
  // say the URL has no such part).
  struct part {
    CURLUcode rc = CURLUE_OK;
    std::string text;
    [[nodiscard]] bool ok() const { return rc == CURLUE_OK; }
  };

  // An empty URL; valid() is false only when libcurl had no memory for it.
  curlURL();
  [[nodiscard]] bool valid() const { return u_ != nullptr; }
  // An independent copy; invalid when out of memory.
  [[nodiscard]] curlURL copy() const;

  // value null clears the part (where libcurl allows it).
  [[nodiscard]] CURLUcode set(CURLUPart which, const char* value, unsigned flags = 0);
  [[nodiscard]] part get(CURLUPart which, unsigned flags = 0) const;
  // The part's text, empty when the URL has none or it cannot be read.
  [[nodiscard]] std::string text(CURLUPart which, unsigned flags = 0) const;

 private:
  struct release {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  explicit curlURL(CURLU* u) : u_(u) {}
  std::unique_ptr<CURLU, release> u_;
};

// The host of an absolute URL as libcurl reads it, an IPv6 address without its brackets;
// empty when it does not parse.
[[nodiscard]] std::string hostOf(const char* url);
// "https://host:port" of an https URL, lower-cased, the port written even when it is the
// default; empty for any other URL.
[[nodiscard]] std::string httpsOrigin(const std::string& url);

}  // namespace vy::core
