/*
 * Board start-up: exception vectors, reset entry, second-core entry.
 *
 * _start runs straight out of reset on the primary core, in Supervisor mode
 * with the caches and the MPU in their reset state and the RAM uninitialised
 * (its ECC check bits are garbage, so a read or a partial-word write of an
 * untouched word may fault). In order it:
 *   1. writes SCTLR: caches, branch prediction and MPU off, low vectors;
 *   2. writes CPSR_fc: Supervisor mode, IRQ and FIQ masked, flags clear;
 *   3. sets sp (rounded down to 8 bytes), fp = 0, lr = 0;
 *   4. calls WatchdogInitEarly, which touches no RAM (skipped if not linked);
 *   5. writes every word of the RAM with a full 32-bit zero store, which
 *      initialises its ECC (only when .data is loaded elsewhere than it runs);
 *   6. copies .data from its load image, byte by byte (same condition);
 *   7. clears .bss, byte by byte;
 *   8. calls WatchdogInit (skipped if not linked);
 *   9. stores the address of WatchdogTrigger (0 if not linked) into the hook
 *      word watchdogTrigger that main calls on every pass;
 *  10. calls the constructor table;
 *  11. calls main; if main returns, the core parks at _exit.crt0.
 *
 * Every call goes through crt0_veneer, which hands the routine two zero
 * arguments. The watchdog routines are weak references: an image linked
 * without them sees zero addresses, and the calls are skipped.
 *
 * Every constant that the code reads sits in a labelled word after
 * _start_secondary; nothing here uses an assembler literal pool, so the
 * words stay in the order and place that a person at the debugger expects.
 */
	.syntax unified
	.arch	armv7-r
	.arm
	.cfi_sections .debug_frame

	.weak	WatchdogInitEarly
	.weak	WatchdogInit
	.weak	WatchdogTrigger

/* ------------------------------------------------------------------------ */
/* Exception vectors. Seven entries: FIQ stays masked for the whole run, so */
/* the table has no entry for it.                                           */

	.section .isr_vector, "ax", %progbits
	.balign	4
	.type	isr_vector_base, %object
isr_vector_base:
	b	_start			/* 0x00 reset */
	b	_hang			/* 0x04 undefined instruction */
	b	_hang			/* 0x08 supervisor call */
	b	_hang			/* 0x0C prefetch abort */
	b	_hang			/* 0x10 data abort */
	b	_hang			/* 0x14 not used by the architecture */
	b	_hang			/* 0x18 IRQ */
	.size	isr_vector_base, . - isr_vector_base

/* ------------------------------------------------------------------------ */
/* Reset entry. The linker script puts this section first in .text.         */

	.section .text.crt0, "ax", %progbits
	.balign	4
	/* The slot after the seven vectors, where a FIQ vector would be: zero,
	   so that _start begins on an 8-byte boundary. */
	.word	0

	.global	_start
	.type	_start, %function
_start:
	.cfi_startproc
	.cfi_undefined lr		/* outermost frame: backtraces stop here */

	/* 1. SCTLR = 0x00C50078: only the should-be-one bits 3-6, 16, 18, 22,
	   23 set. M=0 (MPU off), A=0, C=0, Z=0, I=0 (caches and branch
	   prediction off), V=0 (low vectors), RR=0, BR=0, DZ=0 (division by
	   zero gives 0), FI=0, VE=0, EE=0 and TE=0 (exceptions little-endian,
	   ARM state). */
	ldr	r0, .SCTLR_VALUE
	mcr	p15, 0, r0, c1, c0, 0
	isb

	/* 2. CPSR control field = 0xD3 (Supervisor, IRQ and FIQ masked, ARM
	   state), flags field = 0. The A bit (bit 8) is in the extension field,
	   which _fc does not write. */
	ldr	r0, .CPSR_VALUE
	msr	CPSR_fc, r0

	/* 3. The procedure-call standard wants an 8-byte aligned stack at
	   every public interface; __stack_end need not be. */
	ldr	r0, .SP
	bic	r0, r0, #7
	mov	sp, r0
	mov	fp, #0
	mov	lr, #0

	/* 4. Early watchdog service, before anything touches RAM. */
	ldr	r12, .WDG_INIT_EARLY
	cmp	r12, #0
	blne	crt0_veneer
wdg_init_early_done:

	/* 5. and 6. only when .data has a separate load image. */
	ldr	r0, .DATA_S
	ldr	r1, .DATA_LADDR
	cmp	r0, r1
	beq	data_done

	/* 5. RAM clear, ascending, whole words. __SRAM_start and __SRAM_size
	   come in as immediates so that no literal pool appears. */
	movw	r2, #:lower16:__SRAM_start
	movt	r2, #:upper16:__SRAM_start
	movw	r3, #:lower16:__SRAM_size
	movt	r3, #:upper16:__SRAM_size
	add	r3, r2, r3		/* r3 = end of RAM */
	mov	r4, #0
	b	ecc_check
ecc_clear:
	str	r4, [r2], #4
ecc_check:
	cmp	r2, r3
	blo	ecc_clear

	/* 6. Data copy: r0 = destination, r1 = source, r2 = end. */
	ldr	r2, .DATA_SIZE
	add	r2, r0, r2
data_copy:
	cmp	r0, r2
	ldrblo	r3, [r1], #1
	strblo	r3, [r0], #1
	blo	data_copy
data_done:

	/* 7. .bss clear, always. */
	ldr	r0, .BSS_S
	ldr	r1, .BSS_E
	mov	r2, #0
	b	bss_check
bss_clear:
	strb	r2, [r0], #1
bss_check:
	cmp	r0, r1
	blo	bss_clear
bss_done:

	/* 8. Watchdog service now that RAM and the stack are usable. */
	ldr	r12, .WDG_INIT
	cmp	r12, #0
	blne	crt0_veneer
wdg_init_done:

	/* 9. Hook for main's pass loop; zero when the unit is not linked. */
	ldr	r0, .WDG_TRIGGER
	ldr	r1, .WDG_HOOK
	str	r0, [r1]

	/* 10. Constructor table, ascending. r4/r5 are callee-saved, so they
	   survive the calls. */
	ldr	r4, .INIT_S
	ldr	r5, .INIT_E
	b	init_check
init:
	ldr	r12, [r4], #4
	bl	crt0_veneer
init_check:
	cmp	r4, r5
	blo	init
init_done:

	/* 11. main(0, 0). */
gomain:
	ldr	r12, .MAIN
	bl	crt0_veneer

	/* 12. main returned: park the core where a debugger finds it. */
	.global	_exit.crt0
	.type	_exit.crt0, %function
_exit.crt0:
	b	_exit.crt0
	.size	_exit.crt0, . - _exit.crt0
	.cfi_endproc
	.size	_start, _exit.crt0 - _start

/* Every exception other than reset ends here, with the core state as the
   exception left it. */
	.type	_hang, %function
_hang:
	.cfi_startproc
	b	_hang
	.cfi_endproc
	.size	_hang, . - _hang

/* Call veneer. In: r12 = routine, lr = where the routine returns to. The
   routine gets r0 = r1 = 0 and returns straight to the caller; BX follows
   bit 0 of the address, so a Thumb routine would work too. */
	.type	crt0_veneer, %function
crt0_veneer:
	.cfi_startproc
	mov	r0, #0
	mov	r1, #0
	bx	r12
	.cfi_endproc
	.size	crt0_veneer, . - crt0_veneer

/* ------------------------------------------------------------------------ */
/* Second-core entry, at a fixed distance from _start so that the agent     */
/* that starts the second core can be given one address for every image.   */
/* The gap is zero-filled.                                                  */

	.org	_start + 0x180, 0
	.type	_start_secondary, %function
_start_secondary:
	.cfi_startproc
	.cfi_undefined lr
	ldr	r0, .SP_MP		/* top of RAM: already 8-byte aligned */
	mov	sp, r0
	mov	fp, #0
	ldr	r12, .BACKGROUND
	bl	crt0_veneer
	b	_exit.crt0
	.cfi_endproc
	.size	_start_secondary, . - _start_secondary

/* ------------------------------------------------------------------------ */
/* Constant words of the start-up, in this order.                           */

	.balign	4
.SP:		.word	__stack_end
.SP_MP:		.word	__stack_end_mp
.BSS_S:		.word	__bss_start
.BSS_E:		.word	__bss_end
.INIT_S:	.word	__init_array_start
.INIT_E:	.word	__init_array_end
.DATA_S:	.word	__data_start
.DATA_LADDR:	.word	__data_laddr
.DATA_SIZE:	.word	__data_size
.WDG_INIT:	.word	WatchdogInit
.WDG_INIT_EARLY: .word	WatchdogInitEarly
.WDG_TRIGGER:	.word	WatchdogTrigger
.WDG_HOOK:	.word	watchdogTrigger
.MAIN:		.word	main
.BACKGROUND:	.word	background
.SCTLR_VALUE:	.word	0x00C50078
.CPSR_VALUE:	.word	0x000001D3

/* ------------------------------------------------------------------------ */
/* The watchdog hook. The linker script puts this section first in .data,   */
/* so the word is the first word of RAM. main calls through it when it is   */
/* not null.                                                                */

	.section .data.crt0, "aw", %progbits
	.balign	4
	.global	watchdogTrigger
	.type	watchdogTrigger, %object
	.size	watchdogTrigger, 4
watchdogTrigger:
	.word	0
