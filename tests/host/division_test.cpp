// The host's stand-in for the board's division: the decoder of the trapping
// x86 instruction, the board's results, and real traps resumed.
#include "host_division.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>

namespace {

using sieve_host::IdivOperand;

// Used by the direct test and the trap test, so both state their expectations in the same terms.
struct DivideCase {
    int32_t dividend, divisor, quotient, remainder;
};

TEST(BoardDivide, FollowsTheBoardRuntime)
{
    // A zero divisor saturates by the sign of the dividend, 0 / 0 gives 0, and the remainder is 0
    // in each case. INT32_MIN / -1 wraps to INT32_MIN. Other rows truncate toward zero and the
    // remainder takes the dividend's sign: -7 / 2 is -3 with -1 left over.
    const DivideCase cases[] = {
        {7, 0, INT32_MAX, 0},          {-7, 0, INT32_MIN, 0},
        {0, 0, 0, 0},                  {INT32_MAX, 0, INT32_MAX, 0},
        {INT32_MIN, 0, INT32_MIN, 0},  {INT32_MIN, -1, INT32_MIN, 0},
        {7, 2, 3, 1},                  {-7, 2, -3, -1},
        {7, -2, -3, 1},                {INT32_MIN, 1, INT32_MIN, 0},
        {INT32_MAX, -1, -INT32_MAX, 0}, {60000, 1000, 60, 0},
    };
    for (const DivideCase &c : cases) {
        // Starting at 1 makes an unwritten result show up, since no row expects a quotient of 1.
        int32_t q = 1, r = 1;
        sieve_host::board_divide(c.dividend, c.divisor, &q, &r);
        EXPECT_EQ(q, c.quotient) << c.dividend << " / " << c.divisor;
        EXPECT_EQ(r, c.remainder) << c.dividend << " % " << c.divisor;
    }
}

// Only one of reg and address is compared, chosen by in_register; the other is a filler 0. Bytes
// left out of the initializer are zero.
struct DecodeCase {
    const char *form;
    unsigned char bytes[8];
    int length;
    bool in_register;
    int reg;
    uint32_t address;
};

// Register values: eax ecx edx ebx esp ebp esi edi.
const uint32_t kRegs[sieve_host::kX86RegCount] = {
    0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000, 0x8000};

TEST(DecodeIdiv, EveryAddressingForm)
{
    // The second byte splits into mode, operation and operand. 0x7D is 01 111 101: 8-bit
    // displacement, operation 7 (idiv), ebp, so 0xF8 means -8. Mode 0 with operand 5 is a bare
    // address, not (%ebp). Operand 4 adds a scale byte: 0xB7 is 10 110 111, esi times 4 plus edi,
    // giving 0x24010 with the displacement.
    const DecodeCase cases[] = {
        {"idivl %ecx", {0xF7, 0xF9}, 2, true, sieve_host::kEcx, 0},
        {"idivl %edi", {0xF7, 0xFF}, 2, true, sieve_host::kEdi, 0},
        {"idivl (%esi)", {0xF7, 0x3E}, 2, false, 0, 0x7000},
        {"idivl -8(%ebp)", {0xF7, 0x7D, 0xF8}, 3, false, 0, 0x6000 - 8},
        {"idivl 0x100(%ebp)", {0xF7, 0xBD, 0x00, 0x01, 0x00, 0x00}, 6, false, 0, 0x6100},
        {"idivl 0x12345678", {0xF7, 0x3D, 0x78, 0x56, 0x34, 0x12}, 6, false, 0, 0x12345678},
        {"idivl (%esp)", {0xF7, 0x3C, 0x24}, 3, false, 0, 0x5000},
        {"idivl 0x10(%edi,%esi,4)", {0xF7, 0x7C, 0xB7, 0x10}, 4, false, 0, 0x8000 + 0x7000 * 4 + 0x10},
        {"idivl 0x1000(,%ecx,4)", {0xF7, 0x3C, 0x8D, 0x00, 0x10, 0x00, 0x00}, 7, false, 0, 0x2000 * 4 + 0x1000},
        {"idivl -4(%ebx,%edx,2)", {0xF7, 0xBC, 0x53, 0xFC, 0xFF, 0xFF, 0xFF}, 7, false, 0, 0x4000 + 0x3000 * 2 - 4},
    };
    for (const DecodeCase &c : cases) {
        IdivOperand op = {};
        // ASSERT ends the test here because a refused form leaves nothing meaningful to compare.
        ASSERT_TRUE(sieve_host::decode_idiv32(c.bytes, kRegs, &op)) << c.form;
        EXPECT_EQ(op.length, c.length) << c.form;
        EXPECT_EQ(op.in_register, c.in_register) << c.form;
        if (c.in_register) {
            EXPECT_EQ(op.reg, c.reg) << c.form;
        } else {
            EXPECT_EQ(op.address, c.address) << c.form;
        }
    }
}

TEST(DecodeIdiv, RefusesOtherInstructions)
{
    // Opcode 0xF7 alone does not identify idivl: 0xF1 carries operation 6 (div) and 0xD9 operation
    // 3 (neg). The 0xF6 and 0x66 rows divide at other widths.
    const struct {
        const char *form;
        unsigned char bytes[8];
    } cases[] = {
        {"divl %ecx (unsigned)", {0xF7, 0xF1}},
        {"negl %ecx", {0xF7, 0xD9}},
        {"idivb %cl (8-bit)", {0xF6, 0xF9}},
        {"idivw %cx (operand-size prefix)", {0x66, 0xF7, 0xF9}},
        {"nop", {0x90}},
    };
    for (const auto &c : cases) {
        IdivOperand op = {};
        // A marker no successful decode would produce, to detect a write on the refusal path.
        op.length = -1;
        EXPECT_FALSE(sieve_host::decode_idiv32(c.bytes, kRegs, &op)) << c.form;
        EXPECT_EQ(op.length, -1) << c.form << ": output written although refused";
    }
}

// Real trapping divisions, one per operand form that the compiler may pick.
int32_t g_divisor_table[4];

void idiv_register(int32_t x, int32_t d, int32_t *q, int32_t *r)
{
    int32_t a = x, rem;
    // Assembly forces a real idivl, where a C division by zero would be undefined and open to
    // folding. cltd sign-extends eax into edx, forming the 64-bit dividend.
    asm volatile("cltd\n\tidivl %[d]" : "+a"(a), "=&d"(rem) : [d] "c"(d) : "cc");
    *q = a;
    *r = rem;
}

void idiv_memory(int32_t x, int32_t d, int32_t *q, int32_t *r)
{
    int32_t a = x, rem;
    // The early clobber on edx matters here: cltd overwrites it before idivl reads the operand, so
    // the operand's address must not depend on edx.
    asm volatile("cltd\n\tidivl %[d]" : "+a"(a), "=&d"(rem) : [d] "m"(d) : "cc");
    *q = a;
    *r = rem;
}

void idiv_indexed(int32_t x, int32_t d, int32_t *q, int32_t *r)
{
    g_divisor_table[3] = d;
    int32_t a = x, rem;
    const int32_t *base = g_divisor_table;
    const int32_t index = 3;
    // The operand lies at base + 3 * 4, the element just stored. The otherwise unused "m" input
    // tells the compiler that the table is read, so the store cannot be dropped or delayed past
    // the division.
    asm volatile("cltd\n\tidivl (%[b],%[i],4)"
                 : "+a"(a), "=&d"(rem)
                 : [b] "S"(base), [i] "D"(index), "m"(g_divisor_table)
                 : "cc");
    *q = a;
    *r = rem;
}

TEST(DivisionTrap, ResumesWithTheBoardResults)
{
    const struct {
        const char *form;
        void (*divide)(int32_t, int32_t, int32_t *, int32_t *);
    } forms[] = {{"register", idiv_register}, {"memory", idiv_memory}, {"indexed", idiv_indexed}};
    // The first four rows trap, and their checks are reached only if execution continues after the
    // idivl. The last divides normally, showing that ordinary results are unaffected.
    const DivideCase cases[] = {
        {5, 0, INT32_MAX, 0}, {-5, 0, INT32_MIN, 0}, {0, 0, 0, 0},
        {INT32_MIN, -1, INT32_MIN, 0}, {-7, 2, -3, -1},
    };
    for (const auto &form : forms) {
        for (const DivideCase &c : cases) {
            int32_t q = 1, r = 1;
            form.divide(c.dividend, c.divisor, &q, &r);
            EXPECT_EQ(q, c.quotient) << form.form << ": " << c.dividend << " / " << c.divisor;
            EXPECT_EQ(r, c.remainder) << form.form << ": " << c.dividend << " % " << c.divisor;
        }
    }
}

// A quotient that overflows from a genuine 64-bit dividend is no C
// division: it is a fault, and the process must stop, saying so.
void divide_wide_dividend()
{
    // Without cltd, edx:eax stays 1:0, which is 2^32. Divided by 1 it does not fit in 32 bits, so
    // it traps although the divisor is neither 0 nor -1.
    int32_t a = 0, high = 1, d = 1;
    asm volatile("idivl %[d]" : "+a"(a), "+d"(high) : [d] "c"(d) : "cc");
}

TEST(DivisionTrapDeathTest, OtherArithmeticFaultsStillStop)
{
    // The statement runs in a child process, which must both die by SIGFPE and print the message
    // to stderr; resuming with a made-up quotient would fail the test.
    EXPECT_EXIT(divide_wide_dividend(), testing::KilledBySignal(SIGFPE),
                "not a 32-bit signed division");
}

}  // namespace
