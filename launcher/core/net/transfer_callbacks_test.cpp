/*
 * Calls the parser and libcurl's callbacks by hand, without a network and with a null easy handle.
 * A callback test builds a Transfer and a request over it, mostly feeds header lines until a
 * response is final, then offers body pieces or progress ticks. The verdict is read from two
 * places: the value libcurl would get back, and the fields the callback left in the request. The
 * caller's thread is played by the test itself, which empties the inbox under the request's mutex.
 */
#include "launcher/core/net/transfer_callbacks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vy::core {
namespace {

// Feeds header lines as libcurl hands them over, one call per line.
void headers(request& r, const std::vector<std::string>& lines) {
  // Each line is a copy, because the callback takes a mutable buffer.
  for (std::string line : lines) {
    // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
    ASSERT_EQ(onHeader(line.data(), 1, line.size(), &r), line.size()) << line;
  }
}

// Returns what libcurl would see: the full size when the piece was taken, CURL_WRITEFUNC_PAUSE to
// have it offered again later, and any other count, such as 0, to end the transfer.
size_t write(request& r, std::string data) { return onWrite(data.data(), 1, data.size(), &r); }

// Accepts every piece and drops it. What counts is that Transfer::out is set: that sends the body
// to the inbox instead of Transfer::body.
class memoryWriter final : public Writer {
 public:
  Status write(std::span<const std::uint8_t>) override { return {}; }
};

TEST(ContentRange, ParsesOnlyTheWholeForm) {
  struct Case {
    const char* text;
    bool parses;
    std::int64_t first, last, total;
  };
  // Leading blanks, the unit in any case and a trailing line end are accepted. The two largest
  // rows bracket the overflow guard: 9223372036854775799 parses, while the greatest 64-bit value,
  // 8 higher, does not. Whether the numbers fit the file is not the parser's question; that is
  // settled against from and whole when the headers end.
  const Case cases[] = {
      {"bytes 10-99/100", true, 10, 99, 100},
      {"  BYTES 0-0/1\r\n", true, 0, 0, 1},
      {"bytes 5-9/*", false, 0, 0, 0},
      {"bytes */100", false, 0, 0, 0},
      {"bytes 1-2/3 junk", false, 0, 0, 0},
      {"items 1-2/3", false, 0, 0, 0},
      {"bytes -2/3", false, 0, 0, 0},
      {"bytes 1-2/99999999999999999999", false, 0, 0, 0},
      {"bytes 9223372036854775799-9223372036854775799/9223372036854775799", true, 9223372036854775799,
       9223372036854775799, 9223372036854775799},
      {"bytes 0-1/9223372036854775807", false, 0, 0, 0},  // held below what could overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parseContentRange(c.text);
    ASSERT_EQ(r.has_value(), c.parses);
    if (!r) continue;
    EXPECT_EQ(r->first, c.first);
    EXPECT_EQ(r->last, c.last);
    EXPECT_EQ(r->total, c.total);
  }
}

// The final response is the first that is neither interim nor a followed redirect; only a 206 of
// exactly the rest asked for, unencoded, continues a resumed download.
TEST(TransferCallbacks, HeaderBlocksSettleTheFinalResponse) {
  struct Case {
    const char* name;
    std::int64_t from;  // 0: no Range asked
    std::vector<std::string> lines;
    long status;
    bool rangeTaken;
  };
  const Case cases[] = {
      {"plain 200", 0, {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}, 200, false},
      {"redirect followed",
       0,
       {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       200,
       false},
      {"redirect without Location is final", 0, {"HTTP/1.1 302 Found\r\n", "\r\n"}, 302, false},
      {"interim before the answer",
       0,
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n", "\n"},
       404,
       false},
      {"later blocks do not replace the final one",
       0,
       {"HTTP/2 503\r\n", "\r\n", "HTTP/2 200\r\n", "\r\n"},
       503,
       false},
      {"the exact rest", 10, {"HTTP/1.1 206 Partial\r\n", "content-range: bytes 10-99/100\r\n", "\r\n"}, 206, true},
      {"identity is no encoding",
       10,
       {"HTTP/1.1 206 Partial\r\n", "Content-Encoding:  identity\r\n", "Content-Range: bytes 10-99/100\r\n", "\r\n"},
       206,
       true},
      {"another start", 10, {"HTTP/1.1 206 Partial\r\n", "Content-Range: bytes 9-99/100\r\n", "\r\n"}, 206, false},
      {"one byte short", 10, {"HTTP/1.1 206 Partial\r\n", "Content-Range: bytes 10-98/100\r\n", "\r\n"}, 206, false},
      {"another file size",
       10,
       {"HTTP/1.1 206 Partial\r\n", "Content-Range: bytes 10-100/101\r\n", "\r\n"},
       206,
       false},
      {"encoded",
       10,
       {"HTTP/1.1 206 Partial\r\n", "Content-Range: bytes 10-99/100\r\n", "Content-Encoding: gzip\r\n", "\r\n"},
       206,
       false},
      {"not asked for", 0, {"HTTP/1.1 206 Partial\r\n", "Content-Range: bytes 0-99/100\r\n", "\r\n"}, 206, false},
      {"range of a redirect is forgotten",
       10,
       {"HTTP/1.1 301 Moved\r\n", "Location: /b\r\n", "Content-Range: bytes 10-99/100\r\n", "\r\n",
        "HTTP/1.1 206 Partial\r\n", "\r\n"},
       206,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t;
    // Deliberately not the file's size, so the check on the limit can tell them apart: a taken
    // rest from 10 leaves 101 - 10 = 91, and every other answer leaves 101.
    t.limit = 101;
    t.from = c.from;
    // With from at 10, only 10-99/100 is the exact rest: it starts at from, ends at whole - 1 and
    // names whole as the total. The range 10-100/101 is sound in itself, yet belongs to a file of
    // another size.
    t.whole = 100;
    request r(t, stallRule{}, nullptr);
    // The blank line that ends a block may be "\r\n" or a bare "\n". A redirect can be judged only
    // there, since its Location may stand in any line before it.
    headers(r, c.lines);
    EXPECT_TRUE(r.final);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.rangeTaken, c.rangeTaken);
    // A taken rest counts against what is left of the file.
    EXPECT_EQ(r.limit, c.rangeTaken ? 101 - c.from : 101);
  }
}

TEST(TransferCallbacks, HeadersPastTheTotalAreRefused) {
  Transfer t;
  t.limit = 10;
  request r(t, stallRule{}, nullptr);
  headers(r, {"HTTP/1.1 200 OK\r\n"});
  // One line is 7 + 8000 + 2 = 8009 bytes, well under libcurl's limit for a single line, so only
  // the total of 262144 can refuse it. The two bounds below admit 31 or 32 accepted lines: 32 make
  // 256288 bytes, and a 33rd would pass the total.
  std::string line = "X-Pad: " + std::string(8000, 'a') + "\r\n";
  std::size_t sent = 0;
  while (onHeader(line.data(), 1, line.size(), &r) == line.size()) sent += line.size();
  EXPECT_TRUE(r.headersTooLarge);
  EXPECT_LE(static_cast<std::int64_t>(sent), kMaxHeaderBytes);
  EXPECT_GT(static_cast<std::int64_t>(sent + 2 * line.size()), kMaxHeaderBytes);
  EXPECT_FALSE(r.final);
}

TEST(TransferCallbacks, ErrorBodiesAreDrainedUpToTheirCap) {
  Transfer t;
  t.limit = 1 << 20;
  request r(t, stallRule{}, nullptr);
  headers(r, {"HTTP/1.1 500 Oops\r\n", "\r\n"});
  // The cap is inclusive: exactly kDrainBytes are taken, and the single byte after them ends the
  // transfer. None of it reaches count or the body, so an error page cannot be mistaken for
  // content.
  EXPECT_EQ(write(r, std::string(Transfer::kDrainBytes, 'x')), static_cast<size_t>(Transfer::kDrainBytes));
  EXPECT_FALSE(r.cutOff);
  EXPECT_EQ(write(r, "y"), 0u);
  EXPECT_TRUE(r.cutOff);
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(t.body.empty());
}

TEST(TransferCallbacks, AMemoryBodyIsCutAtItsLimit) {
  Transfer t;
  t.limit = 10;
  request r(t, stallRule{}, nullptr);
  headers(r, {"HTTP/1.1 200 OK\r\n", "\r\n"});
  EXPECT_EQ(write(r, "abcdef"), 6u);
  EXPECT_FALSE(r.limitReached);
  // Four of these six bytes still fit, 6 + 4 = 10, and are kept. The result is 0 and not 4, and
  // cutOff tells this deliberate end from a failed write.
  EXPECT_EQ(write(r, "ghijkl"), 0u);
  EXPECT_TRUE(r.limitReached);
  EXPECT_TRUE(r.cutOff);
  EXPECT_EQ(r.count, 10);
  EXPECT_EQ(std::string(t.body.begin(), t.body.end()), "abcdefghij");
}

// A writer's body goes to the inbox; a full inbox pauses the transfer without taking the piece,
// and a failed writer ends it.
TEST(TransferCallbacks, AWritersBodyWaitsInABoundedInbox) {
  memoryWriter out;
  Transfer t;
  t.limit = 1 << 30;
  t.out = &out;
  request r(t, stallRule{}, nullptr);
  headers(r, {"HTTP/1.1 200 OK\r\n", "\r\n"});
  // Four pieces of 64 KiB fill the 256 KiB inbox exactly, so the fifth is the one that gets the
  // pause.
  const std::string piece(64 * 1024, 'p');
  std::size_t taken = 0;
  size_t got = 0;
  while ((got = write(r, piece)) == piece.size()) taken += piece.size();
  EXPECT_EQ(got, static_cast<size_t>(CURL_WRITEFUNC_PAUSE));
  EXPECT_TRUE(r.paused);
  EXPECT_TRUE(r.waitsForTaker);
  EXPECT_EQ(taken, kInboxBytes);
  EXPECT_EQ(r.queued, kInboxBytes);
  EXPECT_EQ(r.count, static_cast<std::int64_t>(kInboxBytes));
  EXPECT_TRUE(t.body.empty());

  {
    // Plays the caller's thread. The inbox and its byte count change together under the mutex,
    // because the callback decides by queued whether a piece fits.
    std::lock_guard lock(r.mu);
    r.inbox.clear();
    r.queued = 0;
    r.writerFailed = true;
  }
  // The inbox has room again, so the 0 can come only from the failed writer.
  EXPECT_EQ(write(r, piece), 0u);
  EXPECT_TRUE(r.cutOff);
  EXPECT_EQ(r.count, static_cast<std::int64_t>(kInboxBytes));
}

// Past the bandwidth limit the piece stays with libcurl: nothing is counted or queued.
TEST(TransferCallbacks, TheLimitHoldsBytesBack) {
  downloadControl control;
  control.setLimit(1);
  memoryWriter out;
  Transfer t;
  t.limit = 1 << 20;
  t.out = &out;
  request r(t, stallRule{}, nullptr);
  r.control = &control;
  headers(r, {"HTTP/1.1 200 OK\r\n", "\r\n"});
  // Even at a limit of 1 the first piece goes through whole; its 5 bytes are charged to the
  // control, and it is the next piece that has to wait.
  EXPECT_EQ(write(r, "first"), 5u);
  EXPECT_EQ(write(r, "second"), static_cast<size_t>(CURL_WRITEFUNC_PAUSE));
  EXPECT_TRUE(r.ratePaused);
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(r.queued, 5u);
  EXPECT_EQ(control.admitted(), 5);
}

// A piece refused for a full inbox comes again once the caller took the inbox: the control
// counts it once, when it is taken (no limit here, so that no wait for it comes in between).
TEST(TransferCallbacks, APieceOfferedAgainIsCountedOnce) {
  downloadControl control;
  memoryWriter out;
  Transfer t;
  t.limit = 1 << 30;
  t.out = &out;
  request r(t, stallRule{}, nullptr);
  r.control = &control;
  headers(r, {"HTTP/1.1 200 OK\r\n", "\r\n"});
  // As large as the whole inbox, so it fits only when nothing is queued. Of the four offers below
  // two are taken, which makes 2 * 262144 bytes admitted; charging the control before looking at
  // the inbox would make it four times.
  const std::string piece(kInboxBytes, 'p');
  EXPECT_EQ(write(r, piece), piece.size());
  EXPECT_EQ(write(r, piece), static_cast<size_t>(CURL_WRITEFUNC_PAUSE));
  EXPECT_EQ(write(r, piece), static_cast<size_t>(CURL_WRITEFUNC_PAUSE));
  EXPECT_EQ(control.admitted(), static_cast<std::int64_t>(kInboxBytes));
  {
    std::lock_guard lock(r.mu);
    r.inbox.clear();
    r.queued = 0;
  }
  EXPECT_EQ(write(r, piece), piece.size());
  EXPECT_EQ(control.admitted(), 2 * static_cast<std::int64_t>(kInboxBytes));
  EXPECT_EQ(r.count, 2 * static_cast<std::int64_t>(kInboxBytes));
}

// One tick of libcurl's progress call with dlnow bytes received so far. Any result but 0 makes
// libcurl abort the transfer.
int progress(request& r, curl_off_t dlnow) { return onProgress(&r, 0, dlnow, 0, 0); }

TEST(TransferCallbacks, AServerSilentAfterTheRequestTimesOut) {
  Transfer t;
  request r(t, stallRule{}, nullptr);
  std::string line = "x";
  onPrereq(&r, line.data(), line.data(), 0, 0);
  EXPECT_TRUE(r.connected);
  EXPECT_EQ(progress(r, 0), 0);
  // Setting the start 31 seconds back replaces the real wait of 30. The tick before it shows that
  // a request just sent is left alone.
  r.sentAt = request::Clock::now() - kResponseHeaderWait - std::chrono::seconds(1);
  EXPECT_EQ(progress(r, 0), 1);
  EXPECT_TRUE(r.headerTimeout);

  // Any header line, even of an interim answer, ends the wait.
  Transfer t2;
  request answered(t2, stallRule{}, nullptr);
  onPrereq(&answered, line.data(), line.data(), 0, 0);
  // No blank line follows, so the block is still open and nothing is final; the line alone is
  // enough.
  headers(answered, {"HTTP/1.1 100 Continue\r\n"});
  answered.sentAt = request::Clock::now() - kResponseHeaderWait - std::chrono::seconds(1);
  EXPECT_EQ(progress(answered, 0), 0);
  EXPECT_FALSE(answered.headerTimeout);
}

// A body that brings fewer than the rule's bytes over a whole window stalls; enough bytes, a
// pause for the caller's thread or a zero window never do.
TEST(TransferCallbacks, StallWatchOverTheBody) {
  struct Case {
    const char* name;
    std::chrono::milliseconds window;
    curl_off_t more;  // bytes that arrive during the window
    bool pausedForTaker;
    bool stalls;
  };
  const Case cases[] = {
      {"too few bytes", std::chrono::milliseconds(2), 100, false, true},
      {"enough bytes", std::chrono::milliseconds(2), 1024, false, false},
      {"waiting for the caller", std::chrono::milliseconds(2), 0, true, false},
      {"no window", std::chrono::milliseconds(0), 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t;
    t.limit = 1 << 20;
    request r(t, stallRule{1024, c.window}, nullptr);
    headers(r, {"HTTP/1.1 200 OK\r\n", "\r\n"});
    // The first tick after the final headers opens the window with 5000 bytes as its base. Only
    // growth counts from there: 5100 is 100 new bytes and stalls, while 6024 is 1024 and just
    // meets the rule.
    EXPECT_EQ(progress(r, 5000), 0);
    r.paused = c.pausedForTaker;
    // Longer than the 2 ms window, so that the next tick finds it over.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(progress(r, 5000 + c.more), c.stalls ? 1 : 0);
    EXPECT_EQ(r.stalled, c.stalls);
  }
}

TEST(TransferCallbacks, AStoppedWriterEndsTheTransfer) {
  std::stop_source stop;
  class stoppable final : public Writer {
   public:
    explicit stoppable(std::stop_token s) : s_(std::move(s)) {}
    Status write(std::span<const std::uint8_t>) override { return {}; }
    [[nodiscard]] std::stop_token cancellation() const override { return s_; }

   private:
    std::stop_token s_;
  } out(stop.get_token());
  Transfer t;
  t.out = &out;
  // The request takes the writer's stop token in its constructor, so out has to be set on the
  // Transfer before this line.
  request r(t, stallRule{}, nullptr);
  EXPECT_EQ(progress(r, 0), 0);
  // No header has arrived and nothing was sent, so the stop is obeyed at any stage, not just
  // during the body.
  stop.request_stop();
  EXPECT_EQ(progress(r, 0), 1);
}

}  // namespace
}  // namespace vy::core
