#include "launcher/core/net/transfer_callbacks.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace vy::core {
namespace {

using Clock = request::Clock;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool followed(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

enum class handOver { taken, full, refused };

// Whether the inbox takes a piece now; never waits: a full inbox pauses the transfer, and
// libcurl offers the same piece again once it is resumed. Only the loop thread adds to the
// inbox, so one that has room still has it when the piece comes.
handOver inboxRoom(request& r) {
  std::lock_guard lock(r.mu);
  if (r.writerFailed) return handOver::refused;
  if (r.queued >= kInboxBytes) {
    r.waitsForTaker = true;
    r.paused = true;
    return handOver::full;
  }
  return handOver::taken;
}

// Hands a piece to the caller's thread.
void toInbox(request& r, ByteView piece) {
  std::lock_guard lock(r.mu);
  if (r.inbox.empty() || r.inbox.back().size() + piece.size() > kInboxBytes) r.inbox.emplace_back();
  r.inbox.back().insert(r.inbox.back().end(), piece.begin(), piece.end());
  r.queued += piece.size();
  r.cv.notify_one();
}

}  // namespace

std::optional<contentRange> parseContentRange(std::string_view v) {
  const auto number = [&v](std::int64_t& out) {
    std::size_t i = 0;
    out = 0;
    for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
      if (out > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return false;
      out = out * 10 + (v[i] - '0');
    }
    v.remove_prefix(i);
    return i > 0;
  };
  const auto skip = [&v](char c) {
    if (v.empty() || v.front() != c) return false;
    v.remove_prefix(1);
    return true;
  };
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  if (!startsWithNoCase(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  contentRange r;
  if (!number(r.first) || !skip('-') || !number(r.last) || !skip('/') || !number(r.total) || !v.empty()) {
    return std::nullopt;
  }
  return r;
}

size_t onHeader(char* buf, size_t size, size_t items, void* userdata) {
  auto& r = *static_cast<request*>(userdata);
  size_t n = size * items;
  std::string_view line(buf, n);
  r.headerSeen = true;
  r.headerBytes += static_cast<std::int64_t>(n);
  if (r.headerBytes > kMaxHeaderBytes) {
    r.headersTooLarge = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    r.blockHasLocation = false;
    r.blockRange.reset();
    r.blockEncoded = false;
    r.blockStatus = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      r.blockStatus = code;
    }
  } else if (startsWithNoCase(line, "location:")) {
    r.blockHasLocation = true;
  } else if (startsWithNoCase(line, "content-range:")) {
    r.blockRange = parseContentRange(line.substr(14));
  } else if (startsWithNoCase(line, "content-encoding:")) {
    std::string_view v = line.substr(17);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    r.blockEncoded = !startsWithNoCase(v, "identity");
  } else if (line == "\r\n" || line == "\n") {
    long s = r.blockStatus;
    bool interim = s >= 100 && s < 200;
    if (!interim && !(followed(s) && r.blockHasLocation) && !r.final) {
      r.final = true;
      r.status = s;
      // Only exactly the rest that was asked for continues what the writer holds; the file's
      // hash names its bytes, so no other check of them is needed here.
      Transfer& t = r.t;
      if (s == 206 && t.from > 0 && r.blockRange && !r.blockEncoded && r.blockRange->first == t.from &&
          r.blockRange->total == t.whole && r.blockRange->last == t.whole - 1) {
        r.rangeTaken = true;
        r.limit -= t.from;
      }
    }
  }
  return n;
}

size_t onWrite(char* data, size_t size, size_t items, void* userdata) {
  auto& r = *static_cast<request*>(userdata);
  Transfer& t = r.t;
  size_t n = size * items;
  if (n == 0) return 0;
  if (r.status != 200 && !r.rangeTaken) {
    r.drained += static_cast<std::int64_t>(n);
    if (r.drained > Transfer::kDrainBytes) {
      r.cutOff = true;
      return 0;
    }
    return n;
  }
  std::int64_t room = std::max<std::int64_t>(r.limit - r.count, 0);
  size_t take = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), room));
  // Room in the inbox first: a piece offered again after a pause is counted against the limit
  // only once.
  if (take > 0 && t.out != nullptr) {
    const handOver got = inboxRoom(r);
    if (got == handOver::full) return CURL_WRITEFUNC_PAUSE;
    if (got == handOver::refused) {
      r.cutOff = true;  // the writer's error is the caller's
      return 0;
    }
  }
  // Bytes past the limit wait where they are; libcurl offers them again once resumed.
  if (take > 0 && r.control != nullptr && r.control->admit(static_cast<std::int64_t>(take)) > Clock::duration::zero()) {
    r.ratePaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (take > 0) {
    auto piece = ByteView(reinterpret_cast<const std::uint8_t*>(data), take);
    if (t.out != nullptr) {
      toInbox(r, piece);
    } else {
      t.body.insert(t.body.end(), piece.begin(), piece.end());
    }
    r.count += static_cast<std::int64_t>(take);
  }
  if (r.count >= r.limit) {
    r.limitReached = true;
    r.cutOff = true;
    return 0;
  }
  return n;
}

int onPrereq(void* userdata, char*, char*, int, int) {
  auto& r = *static_cast<request*>(userdata);
  r.sentAt = Clock::now();
  r.headerSeen = false;
  r.connected = true;
  return CURL_PREREQFUNC_OK;
}

int onProgress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto& r = *static_cast<request*>(userdata);
  // A stop also wakes the loop, which ends the transfer at once; this is the fallback.
  if (r.stop.stop_requested()) return 1;
  const auto now = Clock::now();
  if (r.paused) {
    // Waiting for the caller's thread is no stall of the server.
    r.windowStart = now;
    r.windowBytes = dlnow;
    return 0;
  }
  if (r.sentAt && !r.headerSeen && now - *r.sentAt > kResponseHeaderWait) {
    r.headerTimeout = true;
    return 1;
  }
  if (r.final && r.stall.window.count() > 0) {
    // Held back by the limit, a transfer is stalled only when all of them together bring too
    // little: then the limit is below what the stall rule allows, and the rule stands.
    const std::int64_t admitted = r.control != nullptr ? r.control->admitted() : 0;
    const bool othersFlow = r.ratePaused && admitted - r.windowAdmitted >= r.stall.bytes;
    if (!r.windowStart || othersFlow || dlnow - r.windowBytes >= r.stall.bytes) {
      r.windowStart = now;
      r.windowBytes = dlnow;
      r.windowAdmitted = admitted;
    } else if (now - *r.windowStart >= r.stall.window) {
      r.stalled = true;
      return 1;
    }
  }
  return 0;
}

}  // namespace vy::core
