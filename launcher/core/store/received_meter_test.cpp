#include "launcher/core/store/received_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace vy::core {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A source whose transfers the test writes: each Fetch runs the body given for it, which may
// start another file's transfer inside, as a second download running at the same time does.
class Transfers final : public fetcher {
 public:
  std::function<Status(Writer&)> next;
  std::string path, sha256;
  std::int64_t size = -1;

  Status Fetch(std::string_view p, std::string_view s, std::int64_t n, Writer& out) override {
    path = p;
    sha256 = s;
    size = n;
    std::function<Status(Writer&)> body = std::move(next);
    next = nullptr;
    return body(out);
  }
};

// The installer's side of the transfer.
class Installer final : public Writer {
 public:
  bool refuse = false;
  std::stop_source gone;
  std::int64_t took = 0;
  Status write(std::span<const std::uint8_t> piece) override {
    if (refuse) return fail(Error("no space left on device"));
    took += static_cast<std::int64_t>(piece.size());
    return {};
  }
  [[nodiscard]] std::stop_token cancellation() const override { return gone.get_token(); }
};

struct Reports final : Progress {
  std::vector<std::string> received;
  void Bytes(std::int64_t, std::int64_t) override {}
  void File(int, int, const ::vy::core::File&) override {}
  void Message(std::string_view) override {}
  void Plan(const ::vy::core::Plan&) override {}
  void Stage(::vy::core::Stage) override {}
  void Received(std::int64_t done, std::int64_t total) override {
    received.push_back(std::to_string(done) + "/" + std::to_string(total));
  }
  std::vector<std::string> turn;
  void TurnReceived(std::int64_t fileDone, std::int64_t total) override {
    turn.push_back(std::to_string(fileDone) + "/" + std::to_string(total));
  }
};

// A meter on a manual clock.
struct Metered {
  explicit Metered(std::int64_t total) : meter(transfers, reports, total, [this] { return now; }) {}

  Status fetch(const std::string& path, std::int64_t size, std::function<Status(Writer&)> body) {
    transfers.next = std::move(body);
    return meter.Fetch(path, "", size, installer);
  }
  void at(int ms) { now = Clock::time_point(milliseconds(ms)); }
  static Status send(Writer& w, std::size_t n) { return w.write(std::vector<std::uint8_t>(n, 'x')); }

  Transfers transfers;
  Reports reports;
  Installer installer;
  Clock::time_point now{};
  receivedMeter meter;
};

TEST(ReceivedMeter, ReportsForwardOnlyWithinTheSizesAndTenTimesASecondAtMost) {
  struct Case {
    const char* name;
    std::int64_t total;
    std::function<void(Metered&)> run;
    std::vector<std::string> reported;
    std::int64_t downloaded;  // every byte that came, whatever the report showed
  };
  using M = Metered;
  const Case cases[] = {
      {"each piece as it arrives, held back within 100 ms of the last report",
       1000,
       [](M& m) {
         (void)m.fetch("a", 1000, [&](Writer& w) {
           m.at(0);
           (void)M::send(w, 100);
           m.at(50);
           (void)M::send(w, 100);
           m.at(99);
           (void)M::send(w, 100);
           m.at(100);
           (void)M::send(w, 100);
           m.at(250);
           return M::send(w, 600);
         });
       },
       {"100/1000", "400/1000", "1000/1000"},
       1000},
      {"what a file brings past its signed size shows nothing",
       1000,
       [](M& m) {
         (void)m.fetch("a", 100, [&](Writer& w) { return M::send(w, 150); });
         m.at(200);
         (void)m.fetch("b", 900, [&](Writer& w) { return M::send(w, 450); });
       },
       {"100/1000", "550/1000"},
       600},
      {"never past the total",
       500,
       [](M& m) {
         (void)m.fetch("a", 1000, [&](Writer& w) {
           (void)M::send(w, 800);
           m.at(200);
           return M::send(w, 200);
         });
       },
       {"500/500"},
       1000},
      {"a new attempt counts from nothing and never moves the report back",
       1000,
       [](M& m) {
         (void)m.fetch("a", 1000, [&](Writer& w) {
           (void)M::send(w, 600);
           return fail(Error("connection reset"));
         });
         (void)m.fetch("a", 1000, [&](Writer& w) {
           m.at(200);
           (void)M::send(w, 300);
           m.at(400);
           return M::send(w, 400);
         });
       },
       {"600/1000", "700/1000"},
       1300},
      {"what the limit held back is not shown late by an attempt that only repeats it",
       1000,
       [](M& m) {
         (void)m.fetch("a", 1000, [&](Writer& w) {
           (void)M::send(w, 100);
           m.at(50);
           (void)M::send(w, 500);
           return fail(Error("hash mismatch"));
         });
         (void)m.fetch("a", 1000, [&](Writer& w) {
           m.at(1000);
           (void)M::send(w, 600);
           m.at(1200);
           return M::send(w, 100);
         });
       },
       {"100/1000", "700/1000"},
       1300},
      {"downloads at the same time add up",
       1000,
       [](M& m) {
         (void)m.fetch("a", 600, [&](Writer& w) {
           (void)M::send(w, 100);
           m.at(100);
           (void)m.fetch("b", 400, [&](Writer& wb) { return M::send(wb, 200); });
           m.at(200);
           return M::send(w, 500);
         });
       },
       {"100/1000", "300/1000", "800/1000"},
       800},
      {"a piece the installer refused counts nothing",
       1000,
       [](M& m) {
         m.installer.refuse = true;
         (void)m.fetch("a", 1000, [&](Writer& w) { return M::send(w, 100); });
       },
       {},
       0},
      {"nothing without a total",
       0,
       [](M& m) { (void)m.fetch("a", 100, [&](Writer& w) { return M::send(w, 100); }); },
       {},
       100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metered m(c.total);
    c.run(m);
    EXPECT_EQ(m.reports.received, c.reported);
    EXPECT_EQ(m.meter.downloaded(), c.downloaded);
  }
}

// Beside each report, the bytes of the file whose turn it is alone: not those of the files
// downloading ahead of it, and from nothing again when it is tried again.
TEST(ReceivedMeter, TellsTheBytesOfTheFileWhoseTurnItIs) {
  Metered m(2000);
  (void)m.fetch("ahead", 1000, [&](Writer& w) { return Metered::send(w, 300); });
  m.meter.turn("mine");
  m.at(200);
  (void)m.fetch("ahead", 1000, [&](Writer& w) { return Metered::send(w, 700); });
  m.at(400);
  (void)m.fetch("mine", 1000, [&](Writer& w) {
    (void)Metered::send(w, 400);
    return fail(Error("connection reset"));
  });
  m.at(600);
  (void)m.fetch("mine", 1000, [&](Writer& w) {
    (void)Metered::send(w, 500);
    m.at(800);
    return Metered::send(w, 200);
  });
  EXPECT_EQ(m.reports.received,
            (std::vector<std::string>{"300/2000", "700/2000", "1100/2000", "1200/2000", "1400/2000"}));
  EXPECT_EQ(m.reports.turn, (std::vector<std::string>{"0/2000", "400/2000", "500/2000", "700/2000"}));
}

TEST(ReceivedMeter, PassesTheTransferThroughUnchanged) {
  Metered m(1000);
  m.transfers.next = [&](Writer& w) -> Status {
    EXPECT_FALSE(w.cancellation().stop_requested());
    m.installer.gone.request_stop();
    EXPECT_TRUE(w.cancellation().stop_requested()) << "the installer's wish reaches the source";
    if (Status s = Metered::send(w, 300); !s) return s;
    return fail(Error("HTTP 503"));
  };
  const Status s = m.meter.Fetch("data/world.pak", "ab12", 1000, m.installer);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "HTTP 503");
  EXPECT_EQ(m.transfers.path, "data/world.pak");
  EXPECT_EQ(m.transfers.sha256, "ab12");
  EXPECT_EQ(m.transfers.size, 1000);
  EXPECT_EQ(m.installer.took, 300);
}

// A file the plan counted as mostly on this computer that comes whole after all (its pieces
// failed) must grow the total: the bar would otherwise sit full while the file comes.
TEST(ReceivedMeter, AFileCountedAsReusedThatComesWholeGrowsTheTotal) {
  Metered m(100 + 50);  // 100 of pieces for "big" (900 reused), and "small" whole
  m.meter.expectReuse({{"big", 900}});
  ASSERT_TRUE(m.fetch("small", 50, [](Writer& w) { return Metered::send(w, 50); }));
  EXPECT_EQ(m.meter.total(), 150);
  EXPECT_FALSE(m.meter.cameWhole("small"));

  m.at(1000);
  ASSERT_TRUE(m.fetch("big", 1000, [&](Writer& w) {
    if (Status s = Metered::send(w, 600); !s) return s;
    m.at(2000);
    return Metered::send(w, 400);
  }));
  EXPECT_EQ(m.meter.total(), 1050);
  EXPECT_TRUE(m.meter.cameWhole("big"));
  // A second attempt of the same file adds nothing more.
  m.at(3000);
  ASSERT_TRUE(m.fetch("big", 1000, [](Writer& w) { return Metered::send(w, 1000); }));
  EXPECT_EQ(m.meter.total(), 1050);
  EXPECT_EQ(m.reports.received, (std::vector<std::string>{"50/150", "650/1050", "1050/1050"}));
}

}  // namespace
}  // namespace vy::core
