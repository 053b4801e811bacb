// Division on the host as the board's runtime does it.
//
// The board divides in software (the ARM-state core has no divide
// instruction), and its runtime never traps: a division by zero gives the
// saturated quotient and a remainder of 0, and INT_MIN / -1 gives INT_MIN.
// On x86 both trap in `idiv`. The host build keeps plain `/` and `%` in the
// demonstration and instead catches the trap, works out which `idiv` raised
// it, writes the board's quotient and remainder into EAX and EDX and
// resumes after the instruction.
#pragma once

#include <cstdint>

namespace sieve_host {

// x86 register numbers as ModRM and SIB encode them.
enum X86Reg : int { kEax, kEcx, kEdx, kEbx, kEsp, kEbp, kEsi, kEdi, kX86RegCount };

// Where the divisor of a decoded `idiv r/m32` lives.
struct IdivOperand {
    int length;         // bytes of the whole instruction
    bool in_register;   // register operand (ModRM mod == 3)
    int reg;            // its number, when in_register
    uint32_t address;   // effective address of the memory operand otherwise
};

// Decodes the instruction at `code` as a 32-bit signed divide (F7 /7,
// without prefixes), computing a memory operand's address from `regs`.
// Returns false for any other instruction; `out` is then untouched.
bool decode_idiv32(const unsigned char *code, const uint32_t regs[kX86RegCount],
                   IdivOperand *out);

// Quotient and remainder of a signed 32-bit division by the board's rule:
// x / 0 is 2147483647 for x > 0, -2147483648 for x < 0 and 0 for 0, with
// remainder 0; INT_MIN / -1 is INT_MIN with remainder 0; everything else
// truncates toward zero.
void board_divide(int32_t dividend, int32_t divisor, int32_t *quotient, int32_t *remainder);

// Installs the SIGFPE handler. A constructor in the host runtime calls it
// before main; calling it again is harmless.
void install_division_rule();

}  // namespace sieve_host
