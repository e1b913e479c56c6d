// The memory and string shims on guest memory, called as a title calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Calls the shims on small guest buffers and compares the raw bytes afterwards, including bytes
// next to the written range.
class MemoryStringShimTest : public TitleFixture {
 protected:
  // Takes a length instead of stopping at a zero, so terminators and padding can be compared too.
  std::string Bytes(uint32_t address, size_t n) { return std::string(reinterpret_cast<const char*>(Host(address)), n); }
};

TEST_F(MemoryStringShimTest, CopyAndFillReturnTheGuestDestination) {
  const uint32_t source = Alloc(16), destination = Alloc(16);
  std::memcpy(Host(source), "0123456789", 10);
  EXPECT_EQ(Call("orbshim_XMemCpy", destination, source, 10), destination);
  EXPECT_EQ(Bytes(destination, 10), "0123456789");
  // Only the low 8 bits of the fill value count.
  EXPECT_EQ(Call("orbshim_XMemSet", destination + 2, 0x1FF, 3), destination + 2);
  // The literal is split because "\xFF5" would be read as one hex escape.
  EXPECT_EQ(Bytes(destination, 6), std::string("01\xFF\xFF\xFF" "5"));
  EXPECT_EQ(Call("orbshim_XMemCpy", 0, source, 0), 0u);
}

TEST_F(MemoryStringShimTest, CopiesThatWouldLeaveGuestMemoryAreNotMade) {
  const uint32_t buffer = Alloc(16);
  std::memset(Host(buffer), 'k', 16);
  // A count that runs past 4 GiB, and a null destination.
  EXPECT_EQ(Call("orbshim_XMemSet", buffer, 0, 0xFFFFFFFFu), buffer);
  EXPECT_EQ(Bytes(buffer, 2), "kk");
  // 0xFFFFFFF0 + 0x20 passes 4 GiB, so here the source range is the bad one. The destination is
  // still returned.
  EXPECT_EQ(Call("orbshim_XMemCpy", buffer, 0xFFFFFFF0u, 0x20), buffer);
  EXPECT_EQ(Bytes(buffer, 2), "kk");
  EXPECT_EQ(Call("orbshim_XMemSet", 0, 1, 8), 0u);
  EXPECT_EQ(Call("orbshim_lstrcpynA", 0xFFFFFFFCu, buffer, 16), 0xFFFFFFFCu);
}

TEST_F(MemoryStringShimTest, LengthCopyAndConcatenation) {
  const uint32_t text = Alloc(32), destination = Alloc(32);
  WriteString(text, "abc");
  EXPECT_EQ(Call("orbshim_lstrlenA", text), 3u);
  EXPECT_EQ(Call("orbshim_lstrlenA", 0), 0u);
  std::memset(Host(destination), 'z', 32);
  EXPECT_EQ(Call("orbshim_lstrcpyA", destination, text), destination);
  // The explicit length keeps the embedded zero, and the "z" after it shows that nothing was
  // written past the terminator.
  EXPECT_EQ(Bytes(destination, 5), std::string("abc\0z", 5));
  EXPECT_EQ(Call("orbshim_lstrcatA", destination, text), destination);
  EXPECT_EQ(Bytes(destination, 8), std::string("abcabc\0z", 8));
  EXPECT_EQ(Call("orbshim_lstrlenA", destination), 6u);
}

TEST_F(MemoryStringShimTest, CopyNWritesExactlyNBytes) {
  struct Case {
    int32_t n;
    std::string expected;  // the destination's first 8 bytes afterwards
  };
  // The count includes the terminator: 2 copies one character and a zero, 4 fits "abc" exactly,
  // and 6 pads with zeros up to six bytes. 0 and -1 write nothing.
  const Case cases[] = {
      {6, std::string("abc\0\0\0zz", 8)},
      {2, std::string("a\0zzzzzz", 8)},
      {0, std::string("zzzzzzzz", 8)},
      {-1, std::string("zzzzzzzz", 8)},
      {4, std::string("abc\0zzzz", 8)},
  };
  const uint32_t text = Alloc(8), destination = Alloc(16);
  WriteString(text, "abc");
  for (const Case& c : cases) {
    // Refilled for each case, so bytes from the previous one cannot pass as this one's result.
    std::memset(Host(destination), 'z', 16);
    // The cast passes -1 as 0xFFFFFFFF, which the shim has to treat as negative and not as a huge
    // count.
    EXPECT_EQ(Call("orbshim_lstrcpynA", destination, text, static_cast<uint32_t>(c.n)), destination) << c.n;
    EXPECT_EQ(Bytes(destination, 8), c.expected) << "n = " << c.n;
  }
}

}  // namespace
}  // namespace orb::testkit
