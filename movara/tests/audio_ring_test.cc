// The PCM ring between the decode thread and the mixer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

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

struct RingShape {
  int count, batch;
};

class AudioRingThreadsTest : public ::testing::TestWithParam<RingShape> {};

// A writer and a reader on their own threads: every cell arrives once, in
// order, with its bytes and stamp, whatever the turns the two take; partial
// reads take the rest of a cell on the next call.
TEST_P(AudioRingThreadsTest, HandsEveryCellOverInOrder) {
  const RingShape shape = GetParam();
  constexpr int kSize = 64, kCells = 2000;
  MPEG_ring ring(kSize, shape.count, shape.batch);
  ASSERT_TRUE(ring.active());
  auto length_of = [](int i) { return 1 + i % kSize; };
  std::thread writer([&] {
    for (int i = 0; i < kCells; ++i) {
      uint8_t* cell = ring.NextWriteBuffer();
      ASSERT_NE(cell, nullptr);
      for (int k = 0; k < length_of(i); ++k) cell[k] = static_cast<uint8_t>(i + k);
      ring.WriteDone(length_of(i), i);
    }
    uint8_t* cell = ring.NextWriteBuffer();  // the end: an empty cell
    ASSERT_NE(cell, nullptr);
    ring.WriteDone(0);
  });
  int i = 0;
  for (;;) {
    uint8_t* data = nullptr;
    int n = ring.NextReadBuffer(&data);
    if (n == 0) break;
    ASSERT_LT(i, kCells);
    ASSERT_EQ(n, length_of(i));
    ASSERT_EQ(ring.ReadTimeStamp(), i);
    int taken = 0;
    if (i % 3 == 0 && n > 1) {  // the first part now, the rest on the next call
      ring.ReadSome(n / 2);
      taken = n / 2;
      ASSERT_EQ(ring.NextReadBuffer(&data), n - taken);
    }
    for (int k = taken; k < n; ++k) ASSERT_EQ(data[k - taken], static_cast<uint8_t>(i + k)) << i;
    ring.ReadDone();
    ++i;
  }
  EXPECT_EQ(i, kCells);
  writer.join();
}

INSTANTIATE_TEST_SUITE_P(Shapes, AudioRingThreadsTest,
                         ::testing::Values(RingShape{1, 0}, RingShape{2, 1}, RingShape{3, 0}, RingShape{16, 8},
                                           RingShape{32, 24}, RingShape{8, 8}),
                         [](const auto& param_info) {
                           return std::to_string(param_info.param.count) + "_cells_batch_" +
                                  std::to_string(param_info.param.batch);
                         });

TEST(AudioRingTest, AnEmptyCellWakesAReaderWaitingForABatch) {
  // The reader waits for eight cells; the writer ends after one.
  MPEG_ring ring(4, 8, 8);
  std::thread reader([&] {
    uint8_t* data;
    EXPECT_EQ(ring.NextReadBuffer(&data), 4);
    ring.ReadDone();
    EXPECT_EQ(ring.NextReadBuffer(&data), 0) << "the empty cell";
  });
  SDL_Delay(10);  // most likely asleep by now; the outcome is the same if not
  ASSERT_NE(ring.NextWriteBuffer(), nullptr);
  ring.WriteDone(4);
  ASSERT_NE(ring.NextWriteBuffer(), nullptr);
  ring.WriteDone(0);
  reader.join();
}

TEST(AudioRingTest, AWriterOnAFullRingResumesOnceABatchIsFree) {
  MPEG_ring ring(4, 4, 3);
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(ring.NextWriteBuffer(), nullptr);
    ring.WriteDone(4, i);
  }
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 4; i < 7; ++i) {
      uint8_t* cell = ring.NextWriteBuffer();
      ASSERT_NE(cell, nullptr);
      ring.WriteDone(4, i);
      ++written;
    }
  });
  SDL_Delay(10);
  uint8_t* data;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ring.NextReadBuffer(&data), 4);
    EXPECT_EQ(ring.ReadTimeStamp(), i);
    ring.ReadDone();
  }
  writer.join();
  EXPECT_EQ(written, 3);
  for (int i = 3; i < 7; ++i) {
    ASSERT_EQ(ring.NextReadBuffer(&data), 4);
    EXPECT_EQ(ring.ReadTimeStamp(), i);
    ring.ReadDone();
  }
}

}  // namespace
