/*
 * Checks the pipe against a writer that records its input and can be told to fail. The cases cover
 * byte order for several piece sizes, a failure that reaches the producer while it is still
 * pushing, and one that only finish() can report. The writer has no lock, so its fields are read
 * only after finish() has joined the helper thread.
 */
#include "launcher/core/net/writer_pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vy::core {
namespace {

// Records what it got and on which thread; fails once it has seen failAfter bytes.
class RecordingWriter : public Writer {
 public:
  explicit RecordingWriter(size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  Status write(std::span<const std::uint8_t> piece) override {
    // Tested before appending, so a refused piece leaves data unchanged.
    if (data.size() >= failAfter_) return fail(Error("write game file: disk full"));
    data.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    if (std::this_thread::get_id() != caller) offThread = true;
    ++calls;
    return {};
  }
  std::string data;
  std::thread::id caller = std::this_thread::get_id();
  bool offThread = false;
  int calls = 0;

 private:
  size_t failAfter_;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 7919 term keeps chunks distinct: i * 131 alone repeats every 256 bytes, so swapped
  // chunks would look equal. With it, byte 0 is 0 and byte 524288, the start of the second chunk,
  // is 66.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  return s;
}

TEST(WriterPipe, KeepsOrderAcrossPiecesOfEverySize) {
  // Five full chunks and a tail: with chunk-sized pieces, the last 12345 bytes reach the writer
  // only through finish().
  const std::string body = pattern(5 * writerPipe::kChunkBytes + 12345);
  struct Case {
    const char* name;
    size_t piece;
  };
  const Case cases[] = {{"1 byte pieces", 1},
                        {"odd pieces", 16381},
                        {"chunk sized", writerPipe::kChunkBytes},
                        {"larger than a chunk", 3 * writerPipe::kChunkBytes / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter out;
    writerPipe pipe(out);
    for (size_t off = 0; off < body.size(); off += c.piece) {
      ASSERT_TRUE(pipe.push(asBytes(std::string_view(body).substr(off, c.piece))));
    }
    ASSERT_TRUE(pipe.finish());
    EXPECT_EQ(out.data.size(), body.size());
    EXPECT_TRUE(out.data == body);
    EXPECT_TRUE(out.offThread);
  }
}

TEST(WriterPipe, WriterFailureStopsThePushesAndIsReturned) {
  RecordingWriter out(writerPipe::kChunkBytes);  // the second chunk fails
  writerPipe pipe(out);
  const std::string piece = pattern(64 * 1024);
  bool refused = false;
  // Eight pieces fill a chunk. With one chunk written, one failing and four queued, the seventh
  // must be refused, so the loop ends by piece 56.
  for (int i = 0; i < 1000 && !refused; ++i) refused = !pipe.push(asBytes(piece));
  EXPECT_TRUE(refused);
  auto s = pipe.finish();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "write game file: disk full");
  EXPECT_EQ(out.data.size(), writerPipe::kChunkBytes);
}

TEST(WriterPipe, FailureOfTheLastChunkShowsInFinish) {
  RecordingWriter out(0);
  writerPipe pipe(out);
  // Four bytes stay in the filling buffer, so this push succeeds although the writer refuses
  // everything.
  ASSERT_TRUE(pipe.push(asBytes(std::string_view("tail"))));
  auto s = pipe.finish();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "write game file: disk full");
}

}  // namespace
}  // namespace vy::core
