// The PCM ring between the decode thread and the mixer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "SDL.h"
#include "audio/mpeg_ring.h"

namespace {

using movara::detail::MPEG_ring;

TEST(AudioRingTest, CellsComeBackInOrderWithTheirStampsAndPartialReadsKeepTheRest) {
  MPEG_ring ring(8, 3);
  ASSERT_TRUE(ring.active());
  for (int round = 0; round < 3; ++round) {  // wraps around the cells
    for (int i = 0; i < 3; ++i) {
      uint8_t* cell = ring.NextWriteBuffer();
      ASSERT_NE(cell, nullptr);
      for (int k = 0; k < 8; ++k) cell[k] = static_cast<uint8_t>(10 * i + k);
      ring.WriteDone(i == 2 ? 100 : 6, i + 0.5);  // lengths beyond the cell are cut
    }
    EXPECT_EQ(ring.TryNextWriteBuffer(), nullptr) << "full";
    uint8_t* data;
    ASSERT_EQ(ring.NextReadBuffer(&data), 6);
    EXPECT_EQ(ring.ReadTimeStamp(), 0.5);
    ring.ReadSome(4);
    ASSERT_EQ(ring.NextReadBuffer(&data), 2) << "the cell stays readable";
    EXPECT_EQ(data[0], 4);
    EXPECT_EQ(data[1], 5);
    ring.ReadDone();
    ASSERT_EQ(ring.NextReadBuffer(&data), 6);
    EXPECT_EQ(data[0], 10);
    ring.ReadDone();
    ASSERT_EQ(ring.NextReadBuffer(&data), 8);
    EXPECT_EQ(ring.ReadTimeStamp(), 2.5);
    ring.ReadDone();
  }
}

TEST(AudioRingTest, ReleaseWakesAWriterOnAFullRingAndAReaderOnAnEmptyOne) {
  MPEG_ring full(4, 2);
  ASSERT_NE(full.NextWriteBuffer(), nullptr);
  full.WriteDone(4);
  ASSERT_NE(full.NextWriteBuffer(), nullptr);
  full.WriteDone(4);
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    EXPECT_EQ(full.NextWriteBuffer(), nullptr);
    writer_done = true;
  });

  MPEG_ring empty(4, 2);
  std::atomic<bool> reader_done{false};
  std::thread reader([&] {
    uint8_t* data;
    EXPECT_EQ(empty.NextReadBuffer(&data), 0);
    reader_done = true;
  });
  SDL_Delay(20);
  EXPECT_FALSE(writer_done);
  EXPECT_FALSE(reader_done);
  full.ReleaseThreads();
  empty.ReleaseThreads();
  writer.join();
  reader.join();
  // Once released, nothing waits any more.
  uint8_t* data;
  EXPECT_EQ(full.NextReadBuffer(&data), 0);
  EXPECT_EQ(empty.NextWriteBuffer(), nullptr);
}

}  // namespace
