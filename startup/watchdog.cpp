// Service of the board's watchdog device: two write-only 32-bit registers,
// each written with 0, always in the order 0xB060C010 then 0xB060C018.
//
// The reset sequence calls WatchdogInitEarly before the RAM is initialised:
// a read or a partial write of an uninitialised RAM word can raise an ECC
// fault, and even the stack is not usable yet. So it is naked: no prologue,
// no frame, no spill, only the two device stores and the return. It clobbers
// r0 and r1 only, which the procedure-call standard leaves to the callee.
// WatchdogInit and WatchdogTrigger run with a working stack and keep
// ordinary frames, so a debugger shows them like any other routine.

extern "C" {

void WatchdogInitEarly(void);
void WatchdogInit(void);
void WatchdogTrigger(void);

// The register addresses are spelled out in the instructions: a naked routine
// may contain nothing but basic asm. 0xB060C010 = movw/movt pair, and the
// second register is 8 bytes above the first.
__attribute__((naked)) void WatchdogInitEarly(void)
{
    __asm__ volatile(
        "movw   r0, #0xC010     \n\t"   // r0 = 0xB060C010, first register
        "movt   r0, #0xB060     \n\t"
        "mov    r1, #0          \n\t"
        "str    r1, [r0]        \n\t"   // 0 -> 0xB060C010
        "str    r1, [r0, #8]    \n\t"   // 0 -> 0xB060C018
        "bx     lr              \n\t");
}

void WatchdogInit(void)
{
    WatchdogInitEarly();
}

void WatchdogTrigger(void)
{
    WatchdogInitEarly();
}

}  // extern "C"
