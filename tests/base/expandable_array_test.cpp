// ExpandableArray and LogicalExpandableArray: the block chain's addressing, and a table of grow and
// shrink steps checked against a plain model (a byte vector) after every step.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "ExpandableArray.h"

TEST(ExpandableArray, BlocksAreZeroFilledAndAddressedAcrossTheChain) {
  ExpandableArray array(5);
  EXPECT_EQ(array.At(0), nullptr);
  EXPECT_EQ(array.Block(0), nullptr);
  EXPECT_FALSE(array.RemoveLastBlock());
  for (int b = 0; b < 3; ++b) {
    uint8_t* block = array.AddBlock();
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(block[i], 0);
    for (int i = 0; i < 5; ++i) block[i] = static_cast<uint8_t>(b * 5 + i);
  }
  EXPECT_EQ(array.BlockCount(), 3u);
  EXPECT_EQ(array.Capacity(), 15u);
  for (size_t i = 0; i < 15; ++i) {
    ASSERT_NE(array.At(i), nullptr) << i;
    EXPECT_EQ(*array.At(i), i) << i;
  }
  EXPECT_EQ(array.At(15), nullptr);
  EXPECT_EQ(array.Block(1), array.At(5));
  EXPECT_EQ(array.Block(2), array.At(10));
  EXPECT_EQ(array.Block(3), nullptr);

  // The last block goes; a block added again is zero-filled.
  EXPECT_TRUE(array.RemoveLastBlock());
  EXPECT_EQ(array.At(10), nullptr);
  EXPECT_EQ(*array.At(9), 9);
  uint8_t* again = array.AddBlock();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(again[i], 0);
  EXPECT_EQ(array.At(10), again);

  array.RemoveAll();
  EXPECT_EQ(array.BlockCount(), 0u);
  EXPECT_EQ(array.At(0), nullptr);
  EXPECT_NE(array.AddBlock(), nullptr);  // usable after RemoveAll
  EXPECT_EQ(ExpandableArray(0).BlockSize(), 1u);
}

TEST(LogicalExpandableArray, GrowAndShrinkStepsAgainstAModel) {
  constexpr uint32_t kBlock = 8;
  const struct Step {
    bool grow;
    size_t n;
  } steps[] = {
      {true, 0},   {true, 1},   {true, 7},  {true, 1},  {true, 15}, {false, 1}, {false, 8},
      {false, 7},  {false, 0},  {true, 17}, {false, 9}, {false, 100}, {true, 8}, {true, 64},
      {false, 64}, {false, 8},  {false, 1},
  };
  LogicalExpandableArray array(kBlock);
  std::vector<uint8_t> model;  // the bytes below the logical size
  uint8_t next = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.grow ? "grow " : "shrink ") + std::to_string(step.n) + " from " +
                 std::to_string(model.size()));
    const size_t old = model.size();
    if (step.grow) {
      ASSERT_TRUE(array.Grow(step.n));
      model.resize(old + step.n);
      // New blocks read zero; the grown bytes then get values of their own, compared with the model
      // after every later grow or shrink.
      for (size_t i = (old + kBlock - 1) / kBlock * kBlock; i < array.Capacity(); ++i) ASSERT_EQ(*array.At(i), 0);
      for (size_t i = old; i < model.size(); ++i) *array.At(i) = model[i] = next++;
    } else {
      array.Shrink(step.n);
      model.resize(step.n >= old ? 0 : old - step.n);
    }
    ASSERT_EQ(array.Size(), model.size());
    EXPECT_EQ(array.BlockCount(), (model.size() + kBlock - 1) / kBlock);
    EXPECT_EQ(array.Capacity(), array.BlockCount() * size_t(kBlock));
    for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(*array.At(i), model[i]) << i;
    EXPECT_EQ(array.At(array.Capacity()), nullptr);
  }
}

TEST(LogicalExpandableArray, AGrowThatCannotBeMetChangesNothing) {
  LogicalExpandableArray array(4);
  ASSERT_TRUE(array.Grow(6));
  EXPECT_FALSE(array.Grow(std::numeric_limits<size_t>::max()));
  EXPECT_EQ(array.Size(), 6u);
  EXPECT_EQ(array.BlockCount(), 2u);
  array.RemoveAll();
  EXPECT_EQ(array.Size(), 0u);
  EXPECT_EQ(array.BlockCount(), 0u);
}
