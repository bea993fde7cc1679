/*
 * Feeds server-sent-event text to EventReader and checks which data strings reach the callback.
 * One helper cuts a stream at given offsets, the other passes it whole. A table fixes the framing,
 * joining and skipping rules, then a mixed stream is cut at each offset to show that piece borders
 * don't change the result.
 */
#include "speech/sse_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlix::sse {
namespace {

// Cuts are offsets from the start of the stream, ascending and at most its size. Cuts 2 and 5 of 8
// bytes feed [0,2), [2,5) and [5,8); a smaller later cut would make cut - at wrap round.
std::vector<std::string> read_in_pieces(std::string_view stream, const std::vector<std::size_t>& cuts) {
  EventReader reader;
  std::vector<std::string> out;
  std::size_t at = 0;
  auto collect = [&](std::string_view data) { out.emplace_back(data); };
  for (std::size_t cut : cuts) {
    reader.feed(stream.substr(at, cut - at), collect);
    at = cut;
  }
  reader.feed(stream.substr(at), collect);
  return out;
}

std::vector<std::string> read_all(std::string_view stream) { return read_in_pieces(stream, {}); }

TEST(SseEventReader, FramingAndDataLines) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
  };
  // In the mixed case the separator is the LF of a CRLF plus a bare LF, and the CR left behind
  // "one" must not end up in the data.
  const std::vector<Case> cases = {
      {"lf framing", "data: {\"a\":1}\n\ndata: {\"b\":2}\n\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"crlf framing", "data: {\"a\":1}\r\n\r\ndata: {\"b\":2}\r\n\r\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"crlf lines with lf framing", "event: x\r\ndata: one\r\n\ndata: two\n\n", {"one", "two"}},
      {"two data lines join without a line feed", "data: {\ndata: }\n\n", {"{}"}},
      {"data: without blank", "data:{\"x\":0}\n\n", {"{\"x\":0}"}},
      {"only the first blank is dropped", "data:  two\n\n", {" two"}},
      {"done is skipped", "data:[DONE]\n\ndata: [DONE] \n\ndata: z\n\n", {"z"}},
      {"no data line is skipped", "event: ping\nid: 4\n: comment\n\ndata: z\n\n", {"z"}},
      {"empty data is skipped", "data:\n\ndata: z\n\n", {"z"}},
      {"final event without separator is discarded", "data: a\n\ndata: b\n", {"a"}},
      {"earliest separator wins with mixed framing", "data: a\r\n\r\ndata: b\n\n", {"a", "b"}},
      {"invalid utf-8 replaced", "data: \xff!\n\n", {"\xEF\xBF\xBD!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.stream), c.events);
  }
}

TEST(SseEventReader, SameEventsWhateverTheChunking) {
  const std::string stream =
      "data: {\"t\":\"h\xC3\xA9\"}\r\n\r\nevent: e\ndata: {\ndata: \"x\":1}\n\ndata: [DONE]\n\ndata: last\r\n\r\n";
  const auto expected = read_all(stream);
  // Pinned to literal text first, since the chunked runs are compared only with this result.
  ASSERT_EQ(expected, (std::vector<std::string>{"{\"t\":\"h\xC3\xA9\"}", "{\"x\":1}", "last"}));

  // Split once at every position.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // Cuts at 0 and at the end feed an empty piece; others fall between CR and LF or inside the
    // two bytes of é.
    SCOPED_TRACE(cut);
    EXPECT_EQ(read_in_pieces(stream, {cut}), expected);
  }
  // Byte by byte.
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(read_in_pieces(stream, every), expected);
}

TEST(SseEventReader, EventWaitsForItsSeparator) {
  EventReader reader;
  std::vector<std::string> out;
  auto collect = [&](std::string_view data) { out.emplace_back(data); };
  reader.feed("data: {\"a\":", collect);
  reader.feed("1}\n", collect);
  EXPECT_TRUE(out.empty());
  // The data line is complete, but no blank line has ended the event, so its bytes stay buffered.
  EXPECT_GT(reader.pending(), 0u);
  reader.feed("\n", collect);
  EXPECT_EQ(out, std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(reader.pending(), 0u);
}

}  // namespace
}  // namespace parlix::sse
