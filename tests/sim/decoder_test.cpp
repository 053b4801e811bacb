// The instruction decoder that tells the board which bytes a load or store
// touches (watchpoints, fault addresses): every form against the
// architecture's rule, the quick looks that skip non-memory instructions,
// conditions and IT blocks.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

#include "board/fault_decode.h"

namespace sim {
namespace {

// Registers the decoder may ask for; anything else it asks for is a fault.
struct TableRegisters final : RegisterSource {
  // Indexes 0 to 15 are the core registers and index 16 holds the status flags, which the RRX
  // cases need for the carry. Everything starts at zero, and r[15] stays zero: the PC-relative
  // cases get their PC from the instruction address passed to the decoder, not from here.
  std::array<std::uint32_t, 17> r{};
  // The array index is not range-checked, so n must lie between 0 and 16.
  std::uint32_t get(int n) const override { return r[static_cast<std::size_t>(n)]; }
};

// Each row is decoded from the same base registers and compared field by field. The matching quick
// look is checked on the same encoding, so a form added to the table covers both functions.
TEST(DecoderTest, EachLoadAndStoreFormAccessesTheArchitecturesBytes) {
  TableRegisters regs;
  // The expected addresses below are worked out by hand from these three values, so changing one
  // means reworking the rows that use it. For example, "ldr reg lsl" is r1 + (r2 << 2) = 0x1000 +
  // 0x40 = 0x1040.
  regs.r[1] = 0x1000;
  regs.r[2] = 0x10;
  regs.r[13] = 0x3F00;
  struct Case {
    const char* what;
    bool thumb;
    // The Thumb packing reads backwards from a listing: 0x4003E92D is halfword 0xE92D followed by
    // 0x4003. A 16-bit instruction leaves the high half zero.
    std::uint32_t insn;     // ARM word, or Thumb halfwords: first in the low 16 bits
    // Where the instruction itself sits, which matters for PC-relative loads. The Thumb literal at
    // T + 6 reads PC as T + 10, aligns it down to T + 8, then adds its offset of 8.
    std::uint32_t address;
    // RRX shifts this into bit 31: r2 = 0x10 becomes 0x80000008 with carry set and 8 with it
    // clear, hence 0x80001008 and 0x1008.
    std::uint32_t carry;    // C flag for RRX
    // False means the decoder must return no access at all; the remaining fields of such a row are
    // fillers that are not compared.
    bool access;
    // The lowest address touched and the byte count of the whole transfer, whichever way the
    // instruction counts. "ldmda" with two registers ends at 0x1000, so it starts at 0xFFC and
    // spans 8 bytes.
    std::uint32_t first, length;
    // Both are true for the swaps, which read and write the same location.
    bool load, store;
    // The condition field of an ARM instruction, such as 1 for "ldrne". Thumb rows expect 0xE
    // because the decoder is given no IT state.
    unsigned cond;
  };
  const std::uint32_t A = 0x00A00100;
  const std::uint32_t T = 0x00A00200;
  // Pre-indexed rows expect the adjusted address, and post-indexed rows the untouched base, since
  // the offset is applied only after the access.
  const Case cases[] = {
      {"ldr imm", false, 0xE5910008, A, 0, true, 0x1008, 4, true, false, 0xE},
      {"ldr pre-index write-back", false, 0xE5310008, A, 0, true, 0xFF8, 4, true, false, 0xE},
      {"ldr post-index", false, 0xE4910008, A, 0, true, 0x1000, 4, true, false, 0xE},
      {"ldr reg lsl", false, 0xE7910102, A, 0, true, 0x1040, 4, true, false, 0xE},
      {"ldr reg subtracted", false, 0xE7110002, A, 0, true, 0xFF0, 4, true, false, 0xE},
      {"ldr reg rrx, carry set", false, 0xE7910062, A, 1, true, 0x80001008, 4, true, false, 0xE},
      {"ldr reg rrx, carry clear", false, 0xE7910062, A, 0, true, 0x1008, 4, true, false, 0xE},
      {"ldr literal", false, 0xE59F0010, A, 0, true, A + 8 + 16, 4, true, false, 0xE},
      {"strb", false, 0xE5C10003, A, 0, true, 0x1003, 1, false, true, 0xE},
      {"strh negative", false, 0xE14100B2, A, 0, true, 0xFFE, 2, false, true, 0xE},
      {"ldrh reg", false, 0xE19100B2, A, 0, true, 0x1010, 2, true, false, 0xE},
      {"ldrsb", false, 0xE1D100D1, A, 0, true, 0x1001, 1, true, false, 0xE},
      {"ldrsh post-index", false, 0xE0D100F2, A, 0, true, 0x1000, 2, true, false, 0xE},
      {"ldrd", false, 0xE1C120D8, A, 0, true, 0x1008, 8, true, false, 0xE},
      {"strd write-back", false, 0xE16120F8, A, 0, true, 0xFF8, 8, false, true, 0xE},
      {"ldrex", false, 0xE1910F9F, A, 0, true, 0x1000, 4, true, false, 0xE},
      {"strex", false, 0xE1810F92, A, 0, true, 0x1000, 4, false, true, 0xE},
      {"ldrexb", false, 0xE1D10F9F, A, 0, true, 0x1000, 1, true, false, 0xE},
      {"strexd", false, 0xE1A10F92, A, 0, true, 0x1000, 8, false, true, 0xE},
      {"swp", false, 0xE1010092, A, 0, true, 0x1000, 4, true, true, 0xE},
      {"swpb", false, 0xE1410092, A, 0, true, 0x1000, 1, true, true, 0xE},
      {"ldmia", false, 0xE891000D, A, 0, true, 0x1000, 12, true, false, 0xE},
      {"ldmib", false, 0xE9910005, A, 0, true, 0x1004, 8, true, false, 0xE},
      {"ldmda", false, 0xE8110005, A, 0, true, 0xFFC, 8, true, false, 0xE},
      {"stmdb write-back", false, 0xE921001D, A, 0, true, 0xFF0, 16, false, true, 0xE},
      {"push fp lr", false, 0xE92D4800, A, 0, true, 0x3EF8, 8, false, true, 0xE},
      {"pop r4 pc", false, 0xE8BD8010, A, 0, true, 0x3F00, 8, true, false, 0xE},
      {"push one (str pre-index)", false, 0xE52DB004, A, 0, true, 0x3EFC, 4, false, true, 0xE},
      {"ldrne", false, 0x15910000, A, 0, true, 0x1000, 4, true, false, 0x1},
      {"add", false, 0xE0810002, A, 0, false, 0, 0, false, false, 0},
      {"mul", false, 0xE0000291, A, 0, false, 0, 0, false, false, 0},
      {"movw", false, 0xE30039C4, A, 0, false, 0, 0, false, false, 0},
      {"b", false, 0xEAFFFFFE, A, 0, false, 0, 0, false, false, 0},
      {"bx lr", false, 0xE12FFF1E, A, 0, false, 0, 0, false, false, 0},
      {"thumb push r4-r6 lr", true, 0xB570, T, 0, true, 0x3EF0, 16, false, true, 0xE},
      {"thumb pop r4-r6 pc", true, 0xBD70, T, 0, true, 0x3F00, 16, true, false, 0xE},
      {"thumb str.w pre-index write-back", true, 0xCD04F84D, T, 0, true, 0x3EFC, 4, false, true, 0xE},
      {"thumb ldr.w post-index", true, 0x0B04F85D, T, 0, true, 0x3F00, 4, true, false, 0xE},
      {"thumb ldr.w pc post-index", true, 0xFB08F85D, T, 0, true, 0x3F00, 4, true, false, 0xE},
      {"thumb stmdb sp!", true, 0x4003E92D, T, 0, true, 0x3EF4, 12, false, true, 0xE},
      {"thumb ldmia.w sp!", true, 0x4006E8BD, T, 0, true, 0x3F00, 12, true, false, 0xE},
      {"thumb ldr imm5", true, 0x6848, T, 0, true, 0x1004, 4, true, false, 0xE},
      {"thumb str reg", true, 0x5088, T, 0, true, 0x1010, 4, false, true, 0xE},
      {"thumb ldrb imm5", true, 0x7948, T, 0, true, 0x1005, 1, true, false, 0xE},
      {"thumb strh imm5", true, 0x80C8, T, 0, true, 0x1006, 2, false, true, 0xE},
      {"thumb ldr sp-relative", true, 0x9801, T, 0, true, 0x3F04, 4, true, false, 0xE},
      {"thumb ldr literal, pc aligned down", true, 0x4802, T + 6, 0, true, T + 8 + 8, 4, true, false, 0xE},
      {"thumb ldrd", true, 0x0102E9DD, T, 0, true, 0x3F08, 8, true, false, 0xE},
      {"thumb strd pre-index write-back", true, 0x0102E962, T, 0, true, 0x8, 8, false, true, 0xE},
      {"thumb ldr.w reg lsl", true, 0x0022F851, T, 0, true, 0x1040, 4, true, false, 0xE},
      {"thumb ldrsh.w negative", true, 0x0C02F931, T, 0, true, 0xFFE, 2, true, false, 0xE},
      {"thumb ldr.w imm12", true, 0x0800F8D1, T, 0, true, 0x1800, 4, true, false, 0xE},
      {"thumb ldrex", true, 0x0F01E851, T, 0, true, 0x1004, 4, true, false, 0xE},
      {"thumb tbb", true, 0xF002E8D1, T, 0, true, 0x1010, 1, true, false, 0xE},
      {"thumb stmia", true, 0xC105, T, 0, true, 0x1000, 8, false, true, 0xE},
      {"thumb adds", true, 0x1840, T, 0, false, 0, 0, false, false, 0},
      {"thumb add.w", true, 0x0002EB01, T, 0, false, 0, 0, false, false, 0},
      {"thumb pld (a hint)", true, 0xF000F891, T, 0, false, 0, 0, false, false, 0},
      {"thumb it", true, 0xBFC8, T, 0, false, 0, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    // Puts the carry at bit 29, where the status register keeps C, and clears whatever the
    // previous row left.
    regs.r[16] = c.carry << 29;
    std::optional<MemoryAccess> a;
    if (c.thumb) {
      a = thumb_memory_access(static_cast<std::uint16_t>(c.insn), static_cast<std::uint16_t>(c.insn >> 16), c.address, regs);
      if (c.access) {
        // The check runs one way only: a quick look may say yes to an instruction that accesses
        // nothing, which merely costs a full decode, but a wrong no would lose an access.
        EXPECT_TRUE(thumb_may_access(static_cast<std::uint16_t>(c.insn))) << c.what << ": the quick look would skip it";
      }
    } else {
      a = arm_memory_access(c.insn, c.address, regs);
      if (c.access) {
        EXPECT_TRUE(arm_may_access(c.insn)) << c.what << ": the quick look would skip it";
      }
    }
    // Fatal, because past this point a present result must belong to a row with real expected
    // values.
    ASSERT_EQ(a.has_value(), c.access) << c.what;
    if (!a) continue;
    EXPECT_EQ(a->first, c.first) << c.what;
    EXPECT_EQ(a->length, c.length) << c.what;
    EXPECT_EQ(a->load, c.load) << c.what;
    EXPECT_EQ(a->store, c.store) << c.what;
    EXPECT_EQ(a->cond, c.cond) << c.what;
  }
}

// The quick looks that let the watchpoints skip most instructions never
// skip one that the decoder finds a load or store: every Thumb first
// halfword (with second halfwords of each kind), and every ARM encoding of
// the bits that tell instruction classes apart (31-20 and 7-4).
TEST(DecoderTest, QuickLooksNeverSkipALoadOrStore) {
  // All registers stay zero, since only whether an access is found matters here, not its address.
  TableRegisters regs;
  const std::uint16_t seconds[] = {0x0000, 0x0F00, 0x0800, 0x0C04, 0x0B08, 0xF000, 0x4006, 0x0F4F, 0x0070, 0xFFFF};
  for (std::uint32_t first = 0; first < 0x10000; ++first) {
    for (std::uint16_t second : seconds) {
      // The quick look sees just the first halfword, so it has to say yes if even one second
      // halfword makes the pair a load or store.
      if (thumb_memory_access(static_cast<std::uint16_t>(first), second, 0x00A00200, regs)) {
        ASSERT_TRUE(thumb_may_access(static_cast<std::uint16_t>(first))) << std::hex << first << " " << second;
      }
    }
  }
  for (std::uint32_t high = 0; high < 0x1000; ++high) {
    for (std::uint32_t low = 0; low < 0x10; ++low) {
      for (std::uint32_t rest : {0x00000u, 0x0F00Fu, 0xFF00Fu}) {
        // The mask keeps the filler out of the bits being swept. With high 0xE59, low 0 and rest
        // 0x0F00F the word is 0xE590F00F.
        const std::uint32_t insn = (high << 20) | (low << 4) | (rest & 0xFFF0F);
        if (arm_memory_access(insn, 0x00A00100, regs)) {
          ASSERT_TRUE(arm_may_access(insn)) << std::hex << insn;
        }
      }
    }
  }
}

TEST(DecoderTest, ConditionsAndItBlocks) {
  // The flags sit at their status register positions, so they can be passed to condition_passed as
  // they are.
  constexpr std::uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
  struct Case { unsigned cond; std::uint32_t flags; bool passed; };
  // The compound conditions get inputs that separate their parts: HI needs C set and Z clear, GE
  // needs N equal to V, and GT needs Z clear as well as N equal to V.
  const Case cases[] = {
      {0x0, Z, true}, {0x0, 0, false}, {0x1, 0, true},           // EQ, NE
      {0x2, C, true}, {0x3, C, false},                          // CS, CC
      {0x4, N, true}, {0x5, N, false}, {0x6, V, true}, {0x7, V, false},
      {0x8, C, true}, {0x8, C | Z, false}, {0x9, 0, true},      // HI, LS
      {0xA, N | V, true}, {0xB, N, true}, {0xB, 0, false},      // GE, LT
      {0xC, 0, true}, {0xC, Z, false}, {0xC, N, false}, {0xD, Z, true},  // GT, LE
      {0xE, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(condition_passed(c.cond, c.flags), c.passed) << std::hex << c.cond << " " << c.flags;

  // IT GT covers one instruction; ITE EQ an EQ one, then an NE one.
  ASSERT_EQ(it_begins(0xBFC8), std::optional<std::uint8_t>(0xC8));
  // The condition is the top four bits of the state, here 0xC for GT.
  EXPECT_EQ(it_condition(0xC8), 0xCu);
  // The low three bits of 0xC8 are zero, so this was the block's last instruction and the state
  // drops to 0.
  EXPECT_EQ(it_advance(0xC8), 0);
  // State 0 means outside an IT block, where instructions run unconditionally.
  EXPECT_EQ(it_condition(0), 0xEu);
  ASSERT_EQ(it_begins(0xBF0C), std::optional<std::uint8_t>(0x0C));
  EXPECT_EQ(it_condition(0x0C), 0x0u);
  // Advancing shifts the low five bits left by one: 0x0C becomes 0x18, whose top four bits are now
  // 1, the NE condition.
  EXPECT_EQ(it_condition(it_advance(0x0C)), 0x1u);
  EXPECT_EQ(it_advance(it_advance(0x0C)), 0);
  EXPECT_FALSE(it_begins(0xBF00));  // NOP, not IT
  // Bits 15 to 10 of 0x1800 hold 6, which lands in the state's upper six bits as 6 << 2 = 0x18.
  EXPECT_EQ(it_state(0x1800), 0x18);                 // IT[7:2] in CPSR[15:10]
  // The extra 0x1D3 sets only bits below both IT fields, so it must not leak into the result.
  EXPECT_EQ(it_state((3u << 25) | 0x1D3), 0x03);     // IT[1:0] in CPSR[26:25]
}

}  // namespace
}  // namespace sim
