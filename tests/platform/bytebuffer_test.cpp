// ByteBuffer: construction, sharing and slicing, bounds, equality, lazily committed large blocks.
#include "quorvex/bytebuffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/memory.hpp"

namespace quorvex {
namespace {

// Widens each signed byte to int, so expectations can be written as plain numbers; a byte of 0xFF
// comes out as -1.
std::vector<int> bytesOf(const ByteBuffer& buffer) { return {buffer.begin(), buffer.end()}; }

TEST(ByteBuffer, ConstructorsHoldTheGivenBytes) {
  EXPECT_TRUE(ByteBuffer().empty());
  EXPECT_EQ(bytesOf(ByteBuffer(std::size_t{3})), (std::vector<int>{0, 0, 0}));
  // A byte may be given signed or unsigned: 0xFF and -1 store the same bits, and 0x80 reads back
  // as -128.
  EXPECT_EQ(bytesOf(ByteBuffer{0x61, 0xFF, -1, 0x80}), (std::vector<int>{0x61, -1, -1, -128}));
  EXPECT_EQ(bytesOf(ByteBuffer(std::string_view("ab"))), (std::vector<int>{'a', 'b'}));
  const std::vector<std::int8_t> source{1, 2, 3};
  const ByteBuffer copy = ByteBuffer::copyOf(source);
  EXPECT_EQ(bytesOf(copy), (std::vector<int>{1, 2, 3}));
  EXPECT_NE(copy.data(), source.data());
  EXPECT_EQ(ByteBuffer("text").toString(), "text");
}

TEST(ByteBuffer, RejectsByteValuesOutsideOneByte) {
  // 256 and -129 are the first values past either end: 255 is the largest unsigned byte and -128
  // the smallest signed one.
  EXPECT_THROW((ByteBuffer{256}), std::out_of_range);
  EXPECT_THROW((ByteBuffer{-129}), std::out_of_range);
}

TEST(ByteBuffer, CopiesAndSlicesShareStorage) {
  const ByteBuffer parent{1, 2, 3, 4, 5};
  const ByteBuffer copy = parent;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the subject
  EXPECT_EQ(copy.data(), parent.data());
  EXPECT_TRUE(copy.sharesStorageWith(parent));

  const ByteBuffer tail = parent.slice(2);
  EXPECT_EQ(bytesOf(tail), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(tail.data(), parent.data() + 2);
  EXPECT_TRUE(tail.sharesStorageWith(parent));
  // The arguments are offset and length: two bytes from offset 1 are 2 and 3.
  EXPECT_EQ(bytesOf(parent.slice(1, 2)), (std::vector<int>{2, 3}));
  // An offset equal to the size is still in range and gives an empty slice; one further throws.
  EXPECT_TRUE(parent.slice(5).empty());

  // The handle is const, but its bytes are not.
  parent[2] = 42;  // a write through one handle shows through every other
  EXPECT_EQ(tail[0], 42);

  // Equal content in separate blocks is not sharing, and two empty buffers have no block to share.
  EXPECT_FALSE((ByteBuffer{1, 2, 3, 4, 5}.sharesStorageWith(parent)));
  EXPECT_FALSE(ByteBuffer().sharesStorageWith(ByteBuffer()));
}

TEST(ByteBuffer, SliceOutlivesItsParent) {
  ByteBuffer tail;
  {
    const ByteBuffer parent("header:payload");
    // "header:" is seven characters long, so the slice starts at the payload. When the parent goes
    // at the end of this scope, the slice alone keeps the block alive.
    tail = parent.slice(7);
  }
  // Under AddressSanitizer a freed parent block would make this read fail.
  EXPECT_EQ(tail.toString(), "payload");
}

TEST(ByteBuffer, HandlesMoveAndAssignWithoutLosingOrFreeingStorageEarly) {
  ByteBuffer first("first");
  ByteBuffer moved(std::move(first));
  // A moved-from handle is empty.
  EXPECT_TRUE(first.empty());        // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(first.data(), nullptr);  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(moved.toString(), "first");

  ByteBuffer other("other");
  other = moved;  // the old block of `other` is freed, `moved`'s is shared
  EXPECT_TRUE(other.sharesStorageWith(moved));
  other = other.slice(1);  // assigning a slice of itself keeps the block
  EXPECT_EQ(other.toString(), "irst");
  moved = std::move(other);
  EXPECT_EQ(moved.toString(), "irst");
  const ByteBuffer& self = moved;
  // Self-assignment must not release the block before taking hold of it again.
  moved = self;
  EXPECT_EQ(moved.toString(), "irst");
}

TEST(ByteBuffer, AdoptedStorageIsKeptUntilTheLastHandleGoes) {
  // A weak pointer owns nothing, so it expires exactly when the last owner of the storage goes.
  std::weak_ptr<std::int8_t[]> watch;
  ByteBuffer tail;
  {
    auto storage = std::make_shared<std::int8_t[]>(4);
    for (std::ptrdiff_t i = 0; i < 4; ++i) {
      storage[i] = static_cast<std::int8_t>(i + 1);
    }
    watch = storage;
    // The test's own pointer is moved in; had it kept a reference, that would hide whether the
    // handles keep the storage alive.
    const ByteBuffer whole = ByteBuffer::adopt(std::move(storage), 4);
    tail = whole.slice(2);
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(bytesOf(tail), (std::vector<int>{3, 4}));
  tail = ByteBuffer();
  EXPECT_TRUE(watch.expired());
}

TEST(ByteBuffer, SliceOutsideTheBufferThrows) {
  const ByteBuffer buffer{1, 2, 3};
  EXPECT_THROW((void)buffer.slice(4), std::out_of_range);
  EXPECT_THROW((void)buffer.slice(2, 2), std::out_of_range);
  // Offset 1 plus SIZE_MAX wraps round to 0, so a bounds check on the plain sum would let this
  // slice through.
  EXPECT_THROW((void)buffer.slice(1, SIZE_MAX), std::out_of_range);
}

TEST(ByteBuffer, EqualityComparesContentNotStorage) {
  EXPECT_EQ(ByteBuffer("abc"), (ByteBuffer{'a', 'b', 'c'}));
  EXPECT_EQ(ByteBuffer("xabc").slice(1), ByteBuffer("abc"));
  EXPECT_NE(ByteBuffer("abc"), ByteBuffer("abd"));
  EXPECT_NE(ByteBuffer("abc"), ByteBuffer("ab"));
  EXPECT_EQ(ByteBuffer(), ByteBuffer(std::string_view()));
}

TEST(ByteBuffer, LargeBufferIsZeroAndCommitsOnlyWhatIsWritten) {
  // The peak is reset before the baseline is read, since an earlier, higher peak would hide growth
  // caused here.
  testing::resetPeakResident();
  const std::size_t before = testing::peakResidentBytes();
  const ByteBuffer large(std::size_t{1} << 32);  // 4 GiB
  EXPECT_EQ(large[0], 0);
  EXPECT_EQ(large[large.size() - 1], 0);
  large[12345678] = 7;
  EXPECT_EQ(large[12345678], 7);
  // The limit is 64 MiB, a sixty-fourth of the buffer: touching a few pages stays far below it,
  // while writing zeros over the whole block would exceed it.
  EXPECT_LT(testing::peakGrowthSince(before), std::size_t{64} << 20);
}

}  // namespace
}  // namespace quorvex
