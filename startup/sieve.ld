/*
 * Memory layout of the board image.
 *
 * Code region (read + execute), CODE in the memory map below; offsets
 * from its start:
 *   +0x00       .isr_vector  7 exception vectors         __isr_base
 *   +0x1C       .text        4-aligned; start-up first (a zero word, then _start at
 *                            +0x20), then the demonstration, the
 *                            watchdog routines, the runtime routines
 *                                                         _etext
 *               .ARM.exidx   unwind index, empty          __exidx_start/_end
 *               .rodata      constants                    _sidata (its end)
 *               load image of .data, directly after .rodata
 *                                                         __data_laddr
 *
 * RAM (read + write), RAM below, 16 KiB:              __SRAM_start/_size
 *   0x0000      .data        8-aligned: constructor table (empty), the
 *                            watchdog hook watchdogTrigger (first word of
 *                            RAM), then the demonstration's initialised data
 *                            __data = __data_start = __data_vaddr,
 *                            __data_end, __data_size,
 *                            __init_array_start/_end
 *               .bss         8-aligned, directly after .data
 *                                                         __bss_start/_end
 *               .stack       primary stack, 0x200 bytes, directly after
 *                            .bss, no alignment of its own
 *                            __stack_start, __stack_end, __stack_size,
 *                            __heap_start (= __stack_end; no heap)
 *               (unused: only the reset sequence's RAM clear writes it)
 *   0x3A00      .stack_mp    second-core stack, the last 0x600 bytes
 *                                                   __stack_start_mp/_end_mp
 *
 * Two loadable segments: "text" (R+X) holds the code region from the vector
 * table to the end of the constants; "data" (R+W) spans the whole RAM, with
 * only the bytes of .data in the file, loaded at __data_laddr. Each takes the
 * largest alignment of its sections: 4 for "text", 8 for "data".
 * Sizes of .text, .rodata, .data and .bss follow from the program; the
 * ASSERTs at the end check everything that does not.
 */

/* The board's memory map: the one place in this script that names its
   addresses (the simulator's own table, sim/board/memory_map.h, must agree,
   which a test checks). The code region's length is ours to choose: 1 MiB
   bounds a runaway image long before it could run into anything else; the
   image needs about 12 KiB. */
MEMORY
{
  CODE (rx)  : ORIGIN = 0x00A00000, LENGTH = 1M
  RAM  (rwx) : ORIGIN = 0x00000000, LENGTH = 16K
}

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

__SRAM_start     = ABSOLUTE(ORIGIN(RAM));
__SRAM_size      = LENGTH(RAM);
__stack_size     = 0x200;
__stack_size_mp  = 0x600;

PHDRS
{
  text PT_LOAD FLAGS(5);        /* R + X */
  data PT_LOAD FLAGS(6);        /* R + W */
}

SECTIONS
{
  .isr_vector ORIGIN(CODE) :
  {
    __isr_base = .;
    KEEP(*(.isr_vector))
  } > CODE :text

  /* Every input section here is word-aligned: the runtime's routines come
     from a copy of libgcc whose code sections were set to 4 (some ask for
     8, which would move .text to the region's start + 0x20 and make the code segment
     8-aligned; an LDRD on this core needs only a word address). */
  .text :
  {
    KEEP(*(.text.crt0))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    . = ALIGN(4);
    _etext = .;
  } > CODE :text

  /* Tables the linker makes for indirect functions; there are none, so
     these stay empty and vanish. The ASSERTs below would notice them. */
  .iplt : { *(.iplt) } > CODE :text
  .rel.dyn : { *(.rel.iplt) } > CODE :text

  /* Nothing here is built with unwind tables, so this stays empty; it is
     kept (not discarded) so that a stray table would show in the ASSERT
     below instead of vanishing. */
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > CODE :text

  .rodata : ALIGN(4)
  {
    *(.rodata .rodata.*)
    . = ALIGN(4);
    _sidata = .;
  } > CODE :text

  __data_laddr = _sidata;

  .data : AT(__data_laddr) ALIGN(8)
  {
    __data = .;
    __data_start = .;
    __data_vaddr = .;
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    KEEP(*(.data.crt0))
    *(.data .data.*)
    *(.igot.plt)
    __data_end = .;
  } > RAM :data

  __data_size = __data_end - __data_start;

  .bss (NOLOAD) : ALIGN(8)
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    __bss_end = .;
  } > RAM :data

  .stack (NOLOAD) :
  {
    __stack_start = .;
    . += __stack_size;
    __stack_end = .;
  } > RAM :data

  __heap_start = __stack_end;

  /* Placed at the end of RAM. Its load address keeps the same offset from
     its run address as .data has, so that the data segment stays one run
     of load addresses (ld would otherwise take load = run address and
     refuse the segment). Nothing is loaded there: the section has no bytes. */
  .stack_mp (ORIGIN(RAM) + LENGTH(RAM) - __stack_size_mp) (NOLOAD) :
    AT(__data_laddr + (ORIGIN(RAM) + LENGTH(RAM) - __stack_size_mp - __data_start))
  {
    __stack_start_mp = .;
    . += __stack_size_mp;
    __stack_end_mp = .;
  } > RAM :data

  /* Not loaded: symbols, debug information, build attributes. The link
     runs with --orphan-handling=error, so any other section (a .ctors
     table, exception tables, ...) stops the build instead of landing
     somewhere unplanned. */
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .comment 0        : { *(.comment) }
  .debug_aranges 0  : { *(.debug_aranges) }
  .debug_info 0     : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0   : { *(.debug_abbrev) }
  .debug_line 0     : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_frame 0    : { *(.debug_frame) }
  .debug_str 0      : { *(.debug_str) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_loc 0      : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_ranges 0   : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_macinfo 0  : { *(.debug_macinfo) }
  .debug_macro 0    : { *(.debug_macro) }
  .debug_addr 0     : { *(.debug_addr) }
  .debug_str_offsets 0 : { *(.debug_str_offsets) }
  .debug_pubnames 0 : { *(.debug_pubnames) }
  .debug_pubtypes 0 : { *(.debug_pubtypes) }
}

/* Fixed points of the layout. */
ASSERT(__isr_base == ORIGIN(CODE), "the vector table must start the code region")
ASSERT(SIZEOF(.isr_vector) == 0x1C, "the vector table must be seven words (no FIQ entry)")
ASSERT(ADDR(.text) == ORIGIN(CODE) + 0x1C, ".text must follow the vector table directly, at the code region's start + 0x1C")
ASSERT(ALIGNOF(.text) == 4, ".text must be 4-byte aligned and no more: an input section asks for more")
ASSERT(_start == ORIGIN(CODE) + 0x20, "_start must be at the code region's start + 0x20, first in .text after one zero word")
ASSERT(ADDR(.ARM.exidx) == _etext && __exidx_start == _etext, "the unwind index must follow the code")
ASSERT(__exidx_start == __exidx_end, "the unwind index must be empty: something was built with unwind tables")
ASSERT(ADDR(.rodata) == __exidx_end, ".rodata must follow the code and the unwind index without a gap")
ASSERT(ADDR(.rodata) % 4 == 0 && _sidata % 4 == 0, ".rodata must be 4-byte aligned")
ASSERT(__data_laddr == _sidata && LOADADDR(.data) == __data_laddr, "the load image of .data must follow .rodata directly")

ASSERT(__SRAM_start == 0 && __SRAM_size == 0x4000, "RAM must be 16 KiB at 0x00000000")
ASSERT(__SRAM_size % 4 == 0, "the RAM clear writes whole words: RAM size must be a multiple of 4")
ASSERT(__data_start == __SRAM_start && __data == __data_start && __data_vaddr == __data_start, ".data must start the RAM")
ASSERT(__data_start % 8 == 0, ".data must be 8-byte aligned")
ASSERT(__init_array_start == __init_array_end, "the constructor table must be empty: nothing here may need a constructor")
ASSERT(watchdogTrigger == __SRAM_start, "watchdogTrigger must be the first word of RAM")
ASSERT(__data_size == __data_end - __data_start && __data_size > 0, ".data must hold at least the watchdog hook")
ASSERT(__bss_start == ALIGN(__data_end, 8), ".bss must follow .data directly at the next 8-byte boundary")
ASSERT(__bss_end >= __bss_start, ".bss must not end before it starts")
ASSERT(__stack_start == __bss_end, "the primary stack must follow .bss directly")
ASSERT(__stack_end - __stack_start == __stack_size && __stack_size == 0x200, "the primary stack must be 0x200 bytes")
ASSERT(__heap_start == __stack_end, "__heap_start must equal __stack_end")
ASSERT(__stack_end_mp == __SRAM_start + __SRAM_size, "the second-core stack must end with the RAM")
ASSERT(__stack_end_mp - __stack_start_mp == 0x600, "the second-core stack must be 0x600 bytes")
ASSERT(__stack_end <= __stack_start_mp, "data and primary stack reach into the second-core stack: RAM is full")
ASSERT(SIZEOF(.iplt) == 0 && SIZEOF(.rel.dyn) == 0, "no indirect functions expected")
/* _start_secondary is local to crt0 (invisible here); crt0.S places it
   0x180 bytes after _start with .org, which fails to assemble if the
   reset code outgrows the gap. */
