#include "recording/screen_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/fake/fake_audio.h"

namespace parlix::screen_capture {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeFeed;
using platform::fake::FakeSignal;
using platform::fake::FakeSystemAudio;

TEST(ChunkFromBytes, RoundsDownToWholeFloats) {
  EXPECT_EQ(chunk_from_bytes(std::vector<std::byte>(4099)).size(), 1024u);
  EXPECT_TRUE(chunk_from_bytes(std::vector<std::byte>(3)).empty());
}

TEST(SystemAudioStream, DeliversChunksAndClosesTheChannelWhenDropped) {
  FakeSystemAudio system(FakeSignal::constant(48000, 2, 0.25f), FakeFeed{{480}, true, std::nullopt, false, 3});
  auto started = SystemAudioStream::start(system);
  ASSERT_TRUE(started) << started.error();
  auto chunk = started->chunks.recv_for(2s);
  ASSERT_EQ(chunk.status, RecvStatus::value);
  // 480 stereo frames; the three stray bytes are not a sample.
  ASSERT_EQ(chunk.value->size(), 960u);
  EXPECT_EQ(chunk.value->front(), 0.25f);
  { auto gone = std::move(started->stream); }
  EXPECT_EQ(system.open_streams(), 0);
  while (started->chunks.recv()) {
  }
  EXPECT_EQ(started->chunks.recv_for(0ms).status, RecvStatus::closed);
}

TEST(SystemAudioStream, DropsChunksPastTheBoundWithoutStalling) {
  // 600 chunks as fast as they come, nobody reading: 512 wait, the rest are dropped, and the
  // capture runs to its end.
  // The device is "lost" after its 600 chunks: the stream's log line says the feeder is done.
  std::mutex m;
  std::condition_variable logged;
  bool ended = false;
  log::set_sink([&](std::string_view line) {
    if (line.find("device lost") == std::string_view::npos) return;
    {
      std::lock_guard l(m);
      ended = true;
    }
    logged.notify_all();
  });
  FakeSystemAudio system(FakeSignal::silence(48000, 2), FakeFeed{{1}, false, 600, true, 0});
  auto started = SystemAudioStream::start(system);
  ASSERT_TRUE(started);
  {
    std::unique_lock l(m);
    logged.wait_for(l, 30s, [&] { return ended; });
  }
  log::set_sink(nullptr);
  ASSERT_TRUE(ended);
  std::size_t count = 0;
  while (started->chunks.try_recv().status == RecvStatus::value) ++count;
  EXPECT_EQ(count, kChunkSlots);
}

TEST(SystemAudioStream, StartFailureIsTheSystemsText) {
  FakeSystemAudio system;
  system.fail_open("No default output device");
  auto started = SystemAudioStream::start(system);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No default output device");
  EXPECT_EQ(system.open_streams(), 0);
}

}  // namespace
}  // namespace parlix::screen_capture
