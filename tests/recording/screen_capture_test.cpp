#include "recording/screen_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
  {
    auto gone = std::move(started->stream);
  }
  EXPECT_EQ(system.open_streams(), 0);
  while (started->chunks.recv()) {
  }
  EXPECT_EQ(started->chunks.recv_for(0ms).status, RecvStatus::closed);
}

TEST(SystemAudioStream, DropsChunksPastTheBoundWithoutStalling) {
  // 600 chunks as fast as they come, nobody reading: 512 wait, the rest are dropped, and the
  // capture runs to its end.
  FakeSystemAudio system(FakeSignal::silence(48000, 2), FakeFeed{{1}, false, 600, false, 0});
  auto started = SystemAudioStream::start(system);
  ASSERT_TRUE(started);
  // The feeder runs as fast as it can; two seconds leave room for a busy machine.
  std::this_thread::sleep_for(2s);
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
