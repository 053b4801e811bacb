// What the board gives the demonstration, for a build on this machine.
//
// - watchdogTrigger: on the board the start-up defines this hook word and
//   stores the watchdog routine's address into it. The host has no watchdog,
//   so the word stays null and each pass skips the call, exactly like the
//   board image linked without the watchdog unit. A person (or a test) may
//   still point it at a routine.
// - The board's division rule (see host_division.h).
#include "host_division.h"

#include <csignal>
#include <cstring>
#include <ucontext.h>
#include <unistd.h>

extern "C" {
void (*watchdogTrigger)(void) = nullptr;
}

namespace sieve_host {

bool decode_idiv32(const unsigned char *code, const uint32_t regs[kX86RegCount],
                   IdivOperand *out)
{
    if (code[0] != 0xF7) {
        return false;
    }
    const unsigned modrm = code[1];
    const unsigned mod = modrm >> 6;
    const unsigned op = (modrm >> 3) & 7;
    const unsigned rm = modrm & 7;
    if (op != 7) {  // F7 /6 is the unsigned divide, /0 to /5 are not divides
        return false;
    }

    IdivOperand result = {};
    int length = 2;
    if (mod == 3) {
        result.in_register = true;
        result.reg = static_cast<int>(rm);
        result.length = length;
        *out = result;
        return true;
    }

    uint32_t address = 0;
    bool base_is_disp32 = false;
    if (rm == 4) {  // SIB byte follows
        const unsigned sib = code[length++];
        const unsigned scale = sib >> 6;
        const unsigned index = (sib >> 3) & 7;
        const unsigned base = sib & 7;
        if (index != 4) {  // index 4 means no index
            address += regs[index] << scale;
        }
        if (base == 5 && mod == 0) {
            base_is_disp32 = true;
        } else {
            address += regs[base];
        }
    } else if (rm == 5 && mod == 0) {
        base_is_disp32 = true;
    } else {
        address += regs[rm];
    }

    if (mod == 1) {
        address += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(code[length])));
        length += 1;
    } else if (mod == 2 || base_is_disp32) {
        uint32_t disp;
        std::memcpy(&disp, code + length, sizeof disp);
        address += disp;
        length += 4;
    }

    result.in_register = false;
    result.address = address;
    result.length = length;
    *out = result;
    return true;
}

void board_divide(int32_t dividend, int32_t divisor, int32_t *quotient, int32_t *remainder)
{
    if (divisor == 0) {
        *quotient = dividend > 0 ? INT32_MAX : (dividend < 0 ? INT32_MIN : 0);
        *remainder = 0;
    } else if (divisor == -1 && dividend == INT32_MIN) {
        *quotient = INT32_MIN;
        *remainder = 0;
    } else {
        *quotient = dividend / divisor;
        *remainder = dividend % divisor;
    }
}

namespace {

void say(const char *text)
{
    // Only async-signal-safe calls in here.
    ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void on_sigfpe(int, siginfo_t *, void *context)
{
#if defined(__i386__)
    ucontext_t *uc = static_cast<ucontext_t *>(context);
    greg_t *g = uc->uc_mcontext.gregs;
    const uint32_t regs[kX86RegCount] = {
        static_cast<uint32_t>(g[REG_EAX]), static_cast<uint32_t>(g[REG_ECX]),
        static_cast<uint32_t>(g[REG_EDX]), static_cast<uint32_t>(g[REG_EBX]),
        static_cast<uint32_t>(g[REG_ESP]), static_cast<uint32_t>(g[REG_EBP]),
        static_cast<uint32_t>(g[REG_ESI]), static_cast<uint32_t>(g[REG_EDI]),
    };
    const unsigned char *pc = reinterpret_cast<const unsigned char *>(g[REG_EIP]);
    IdivOperand operand;
    const int32_t low = static_cast<int32_t>(regs[kEax]);
    const int32_t high = static_cast<int32_t>(regs[kEdx]);
    // Only the 32-by-32 form that C's `/` and `%` compile to: EDX holds
    // the sign extension of EAX.
    if (decode_idiv32(pc, regs, &operand) && high == (low < 0 ? -1 : 0)) {
        int32_t divisor;
        if (operand.in_register) {
            divisor = static_cast<int32_t>(regs[operand.reg]);
        } else {
            std::memcpy(&divisor, reinterpret_cast<const void *>(operand.address), sizeof divisor);
        }
        int32_t quotient;
        int32_t remainder;
        board_divide(low, divisor, &quotient, &remainder);
        g[REG_EAX] = quotient;
        g[REG_EDX] = remainder;
        g[REG_EIP] += operand.length;
        return;
    }
#else
    (void)context;
#endif
    // Not a division that the board's rule covers: a real fault. Let the
    // default action end the process when the instruction runs again.
    say("sieve-host: arithmetic fault that is not a 32-bit signed division; "
        "stopping\n");
    signal(SIGFPE, SIG_DFL);
}

__attribute__((constructor)) void install_before_main()
{
    install_division_rule();
}

}  // namespace

void install_division_rule()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_sigfpe;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGFPE, &action, nullptr) != 0) {
        say("sieve-host: cannot install the division handler; a division by "
            "zero will stop the program\n");
    }
}

}  // namespace sieve_host
