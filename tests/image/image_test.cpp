// Tests of the board images as files: ELF form, segments, vector table,
// start-up layout, linker symbols, and the symbols of the demonstration.
// The images come from the firmware tree (SIEVE_IMAGE_DIR).
#include "elf_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef SIEVE_IMAGE_DIR
#error "SIEVE_IMAGE_DIR must name the directory of the board images"
#endif

namespace {

// Run address of the vector table and the code. RAM occupies 0x0000 to 0x3FFF, so comparing an
// address with kCodeBase is enough to tell the two regions apart.
constexpr uint32_t kCodeBase = 0x00A00000;
constexpr uint32_t kRamBase = 0x00000000;
constexpr uint32_t kRamSize = 0x4000;

std::string image_path(const char *file)
{
    return std::string(SIEVE_IMAGE_DIR) + "/" + file;
}

// One image per file, read once.
const ElfImage &image(const char *file)
{
    static std::map<std::string, std::unique_ptr<ElfImage>> cache;
    // A new key starts with a null pointer, which triggers the load below. A failed load is cached
    // too, so later tests report the same error. The unique_ptr keeps the ElfImage at a fixed
    // address while the map grows, which the fixtures' img pointers rely on.
    auto &slot = cache[file];
    if (!slot)
        slot = std::make_unique<ElfImage>(image_path(file));
    return *slot;
}

const char *const kImages[] = {"sieve.elf", "sieve-nowdg.elf"};

class EveryImage : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        img = &image(GetParam());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use img
        // without checking it again.
        ASSERT_TRUE(img->ok()) << img->error();
    }
    // Value of a symbol that the test needs; fails the test if it is absent.
    uint32_t sym(const std::string &name)
    {
        // ASSERT macros need a void function, so this records a non-fatal failure and returns a
        // conspicuous filler value. The test goes on, and comparisons that use the filler will
        // usually fail as well.
        std::optional<uint32_t> v = img->value(name);
        EXPECT_TRUE(v.has_value()) << name << " is not defined in " << img->path();
        return v.value_or(0xDEADBEEF);
    }
    const ElfImage *img = nullptr;
};

std::string hex(uint64_t v)
{
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

// ---------------------------------------------------------------------------

TEST_P(EveryImage, ElfHeaderIsArmEabi5SoftFloatExecutable)
{
    const GElf_Ehdr &h = img->header();
    EXPECT_EQ(h.e_ident[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(h.e_ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(h.e_type, ET_EXEC);
    EXPECT_EQ(h.e_machine, EM_ARM);
    EXPECT_EQ(h.e_flags & EF_ARM_EABIMASK, static_cast<unsigned>(EF_ARM_EABI_VER5));
    EXPECT_NE(h.e_flags & EF_ARM_ABI_FLOAT_SOFT, 0u) << "flags " << hex(h.e_flags);
    EXPECT_EQ(h.e_flags & EF_ARM_ABI_FLOAT_HARD, 0u) << "flags " << hex(h.e_flags);
    // The entry follows seven 4-byte vectors (0x1C bytes) and one zero word, hence 0x20 past the
    // code base. The clear lowest bit means that execution starts in ARM state, not Thumb.
    EXPECT_EQ(h.e_entry, 0x00A00020u);
    EXPECT_EQ(h.e_entry, sym("_start"));
}

TEST_P(EveryImage, TwoLoadSegmentsCodeAndRam)
{
    const std::vector<GElf_Phdr> &ph = img->segments();
    // Fatal, because ph[0] and ph[1] are indexed below.
    ASSERT_EQ(ph.size(), 2u) << "exactly the two loadable segments, nothing else";

    const uint32_t sidata = sym("_sidata");
    const GElf_Phdr &code = ph[0];
    EXPECT_EQ(code.p_type, PT_LOAD);
    EXPECT_EQ(code.p_vaddr, kCodeBase);
    EXPECT_EQ(code.p_paddr, kCodeBase);
    EXPECT_EQ(code.p_filesz, sidata - kCodeBase) << "vector table, code and constants";
    // Equal sizes mean that the code segment has no zero-filled tail.
    EXPECT_EQ(code.p_memsz, code.p_filesz);
    EXPECT_EQ(code.p_flags, static_cast<unsigned>(PF_R | PF_X));
    // The largest alignment of its sections: 4, also for the runtime's
    // routines (libgcc's own copy asks 8 of some).
    EXPECT_EQ(code.p_align, 4u) << hex(code.p_align);
    ASSERT_NE(img->section(".text"), nullptr);
    EXPECT_EQ(img->section(".text")->header.sh_addralign, 4u);

    const GElf_Phdr &ram = ph[1];
    EXPECT_EQ(ram.p_type, PT_LOAD);
    EXPECT_EQ(ram.p_vaddr, kRamBase);
    // This segment runs at one address and is loaded at another: p_vaddr is in RAM, p_paddr lies
    // directly behind the constants. ElfImage::bytes selects between them with its physical
    // argument.
    EXPECT_EQ(ram.p_paddr, sym("__data_laddr"));
    EXPECT_EQ(ram.p_paddr, code.p_paddr + code.p_filesz) << "load image right after the constants";
    // Only the initialised data has bytes in the file; the rest of the 0x4000 bytes, with .bss and
    // the stacks, is memory without file content.
    EXPECT_EQ(ram.p_filesz, sym("__data_size"));
    EXPECT_EQ(ram.p_memsz, kRamSize) << "the segment spans the whole RAM";
    EXPECT_EQ(ram.p_flags, static_cast<unsigned>(PF_R | PF_W));
    EXPECT_EQ(ram.p_align, 8u);
}

// ARM B <label>: cond AL, 0b1010, signed 24-bit word offset from PC + 8.
std::optional<uint32_t> branch_target(uint32_t address, uint32_t insn)
{
    if ((insn & 0xFF000000u) != 0xEA000000u)
        return std::nullopt;
    // Shifting left by 8 puts the sign of the 24-bit field in bit 31; the right shift by 6 then
    // extends it and leaves the offset multiplied by 4. For 0xEA000006 at 0x00A00000 the offset is
    // 0x18, so the target is 0x00A00000 + 8 + 0x18 = 0x00A00020. For 0xEAFFFFFE it is -8, which
    // cancels the + 8 and gives a branch to itself.
    int32_t offset = static_cast<int32_t>(insn << 8) >> 6;
    return address + 8 + static_cast<uint32_t>(offset);
}

TEST_P(EveryImage, VectorTableBranchesResetToStartAndTheRestToHang)
{
    EXPECT_EQ(sym("__isr_base"), kCodeBase);
    EXPECT_EQ(sym("isr_vector_base"), kCodeBase);
    const ElfSection *vectors = img->section(".isr_vector");
    ASSERT_NE(vectors, nullptr);
    EXPECT_EQ(vectors->header.sh_addr, kCodeBase);
    EXPECT_EQ(vectors->header.sh_size, 0x1Cu) << "seven vectors, no FIQ entry";

    // Indexed by vector number: entry i is the routine that the word at kCodeBase + 4 * i must
    // branch to.
    const char *const targets[] = {"_start", "_hang", "_hang", "_hang", "_hang", "_hang", "_hang"};
    for (uint32_t i = 0; i < 7; ++i) {
        const uint32_t at = kCodeBase + 4 * i;
        std::optional<uint32_t> insn = img->word(at);
        // Both assertions in this loop are fatal because the optional is dereferenced right after
        // each.
        ASSERT_TRUE(insn) << "no file bytes at " << hex(at);
        std::optional<uint32_t> target = branch_target(at, *insn);
        ASSERT_TRUE(target) << "vector " << i << " is not a B: " << hex(*insn);
        EXPECT_EQ(*target, sym(targets[i])) << "vector " << i;
    }
    // This word is the start of .text, not an eighth vector, as the section address below
    // confirms.
    EXPECT_EQ(img->word(0x00A0001C), std::optional<uint32_t>(0)) << "zero word before _start";
    EXPECT_EQ(img->section(".text")->header.sh_addr, 0x00A0001Cu);
}

TEST_P(EveryImage, StartupEntryPointsAndTheirLinkage)
{
    struct Case {
        const char *name;
        unsigned bind;
    };
    const Case cases[] = {
        {"_start", STB_GLOBAL},         {"_exit.crt0", STB_GLOBAL},
        {"_start_secondary", STB_LOCAL}, {"_hang", STB_LOCAL},
        {"crt0_veneer", STB_LOCAL},      {"main", STB_GLOBAL},
        {"background", STB_GLOBAL},
    };
    for (const Case &c : cases) {
        // symbol() can also return an undefined symbol, but that one has no section name and so
        // fails the .text check.
        const ElfSymbol *s = img->symbol(c.name);
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(s->type, static_cast<unsigned>(STT_FUNC)) << c.name;
        EXPECT_EQ(s->bind, c.bind) << c.name;
        EXPECT_EQ(s->section, ".text") << c.name;
        EXPECT_GT(s->size, 0u) << c.name;
        // A Thumb function symbol has bit 0 set in its value, so a multiple of 4 rules Thumb out.
        EXPECT_EQ(s->value % 4, 0u) << c.name << " is ARM code";
    }
    // _hang and _exit.crt0 are branches to themselves.
    for (const char *loop : {"_hang", "_exit.crt0"})
        EXPECT_EQ(img->word(sym(loop)), std::optional<uint32_t>(0xEAFFFFFE)) << loop;
}

TEST_P(EveryImage, SecondaryEntryIsAFixedDistanceAfterStartBehindZeroFill)
{
    const uint32_t start = sym("_start");
    const uint32_t secondary = sym("_start_secondary");
    // With _start at 0x00A00020 this is 0x00A001A0. Code added before _start_secondary has to fit
    // in the gap, or the distance changes.
    EXPECT_EQ(secondary, start + 0x180);

    const ElfSymbol *veneer = img->symbol("crt0_veneer");
    ASSERT_NE(veneer, nullptr);
    const uint32_t gap = veneer->value + veneer->size;
    // If the veneer ran past the secondary entry, the loop below would have no iterations and pass
    // without checking a word.
    ASSERT_LE(gap, secondary);
    for (uint32_t a = gap; a < secondary; a += 4)
        EXPECT_EQ(img->word(a), std::optional<uint32_t>(0)) << "fill at " << hex(a);
}

TEST_P(EveryImage, ConstantWordsFollowSecondaryEntryInOrder)
{
    const bool watchdog = std::strcmp(GetParam(), "sieve.elf") == 0;
    // The image without the watchdog must hold 0 in the words for its three routines. Calling
    // sym() there would fail the test, since those names are not defined.
    auto symbol_or_zero = [&](const char *name) -> uint32_t {
        return watchdog ? sym(name) : 0;
    };
    struct Word {
        const char *label;
        uint32_t value;
    };
    // The order is part of the check: each entry is expected 4 bytes after the one before, so a
    // word added to the start-up code needs its row at the same position. watchdogTrigger, with a
    // small w, is the variable that both images have; WatchdogTrigger is the routine that only one
    // has.
    const Word words[] = {
        {".SP", sym("__stack_end")},
        {".SP_MP", sym("__stack_end_mp")},
        {".BSS_S", sym("__bss_start")},
        {".BSS_E", sym("__bss_end")},
        {".INIT_S", sym("__init_array_start")},
        {".INIT_E", sym("__init_array_end")},
        {".DATA_S", sym("__data_start")},
        {".DATA_LADDR", sym("__data_laddr")},
        {".DATA_SIZE", sym("__data_size")},
        {".WDG_INIT", symbol_or_zero("WatchdogInit")},
        {".WDG_INIT_EARLY", symbol_or_zero("WatchdogInitEarly")},
        {".WDG_TRIGGER", symbol_or_zero("WatchdogTrigger")},
        {".WDG_HOOK", sym("watchdogTrigger")},
        {".MAIN", sym("main")},
        {".BACKGROUND", sym("background")},
        {".SCTLR_VALUE", 0x00C50078},
        {".CPSR_VALUE", 0x000001D3},
    };
    const ElfSymbol *secondary = img->symbol("_start_secondary");
    ASSERT_NE(secondary, nullptr);
    // The table starts directly behind the last instruction of the secondary entry, with no
    // padding. Its 17 words take 0x44 bytes.
    uint32_t at = secondary->value + secondary->size;
    for (const Word &w : words) {
        const ElfSymbol *label = img->symbol(w.label);
        ASSERT_NE(label, nullptr) << w.label;
        EXPECT_EQ(label->bind, static_cast<unsigned>(STB_LOCAL)) << w.label;
        EXPECT_EQ(label->value, at) << w.label << " out of place";
        // Checks the stored word itself, where the line before checks only the label's place.
        EXPECT_EQ(img->word(label->value), std::optional<uint32_t>(w.value))
            << w.label << " should hold " << hex(w.value);
        at += 4;
    }
}

TEST_P(EveryImage, LinkerSymbolsHaveTheirFixedValues)
{
    struct Fixed {
        const char *name;
        uint32_t value;
    };
    // These values hold for both images. Symbols that depend on the amount of code or data are
    // compared with one another in the next test instead.
    const Fixed fixed[] = {
        {"__isr_base", 0x00A00000},  {"__SRAM_start", 0x0},        {"__SRAM_size", 0x4000},
        {"__data", 0x0},             {"__data_start", 0x0},        {"__data_vaddr", 0x0},
        {"__init_array_start", 0x0}, {"__init_array_end", 0x0},    {"watchdogTrigger", 0x0},
        {"__stack_size", 0x200},     {"__stack_start_mp", 0x3A00}, {"__stack_end_mp", 0x4000},
    };
    for (const Fixed &f : fixed)
        EXPECT_EQ(sym(f.name), f.value) << f.name;
    // Sizes and the RAM base are numbers, not places in some section: a
    // debugger must not show them as code or data addresses.
    for (const char *number : {"__SRAM_start", "__SRAM_size", "__stack_size", "__data_size"}) {
        const ElfSymbol *s = img->symbol(number);
        ASSERT_NE(s, nullptr) << number;
        EXPECT_EQ(s->shndx, static_cast<unsigned>(SHN_ABS)) << number << " in " << s->section;
    }
}

TEST_P(EveryImage, LinkerSymbolsKeepTheirRelations)
{
    const uint32_t data_start = sym("__data_start"), data_end = sym("__data_end");
    const uint32_t bss_start = sym("__bss_start"), bss_end = sym("__bss_end");
    const uint32_t stack_start = sym("__stack_start"), stack_end = sym("__stack_end");
    const uint32_t etext = sym("_etext");

    EXPECT_EQ(sym("__data_size"), data_end - data_start);
    EXPECT_EQ(sym("__data_laddr"), sym("_sidata"));
    // Rounds up to a multiple of 8: an end of 0x61 gives 0x68, and 0x68 stays as it is.
    EXPECT_EQ(bss_start, (data_end + 7) & ~7u);
    EXPECT_LE(bss_start, bss_end);
    // The primary stack has no fixed address: it begins where .bss ends, so it moves up as
    // variables are added.
    EXPECT_EQ(stack_start, bss_end);
    EXPECT_EQ(stack_end - stack_start, sym("__stack_size"));
    EXPECT_EQ(sym("__heap_start"), stack_end);
    EXPECT_EQ(sym("__stack_end_mp"), sym("__SRAM_start") + sym("__SRAM_size"));
    EXPECT_EQ(sym("__stack_end_mp") - sym("__stack_start_mp"), 0x600u);
    // With 0x200 bytes of primary stack and the second stack at 0x3A00, .bss may end at 0x3800 at
    // the latest.
    EXPECT_LE(stack_end, sym("__stack_start_mp")) << "data and primary stack reach the second-core stack";
    EXPECT_EQ(sym("__init_array_start"), sym("__init_array_end")) << "constructor table not empty";
    EXPECT_EQ(sym("__exidx_start"), etext);
    EXPECT_EQ(sym("__exidx_end"), etext) << "unwind index not empty";
    const ElfSection *exidx = img->section(".ARM.exidx");
    // The linker may drop an empty section or keep it with size 0; both are accepted.
    EXPECT_TRUE(exidx == nullptr || exidx->header.sh_size == 0);
}

TEST_P(EveryImage, SectionsInOrderAtTheirSymbolsAndAlignments)
{
    struct Placement {
        const char *section;
        const char *start;   // symbol at its start, or null
        const char *end;     // symbol at its end, or null
        uint32_t alignment;  // required alignment of the start
        uint32_t type;
    };
    // Rows must be in ascending address order within each region, because the loop compares each
    // section with the end of the previous one there. An alignment of 1 demands nothing.
    const Placement placements[] = {
        {".isr_vector", "__isr_base", nullptr, 4, SHT_PROGBITS},
        {".text", nullptr, "_etext", 4, SHT_PROGBITS},
        {".rodata", "__exidx_end", "_sidata", 4, SHT_PROGBITS},
        {".data", "__data_start", "__data_end", 8, SHT_PROGBITS},
        {".bss", "__bss_start", "__bss_end", 8, SHT_NOBITS},
        {".stack", "__stack_start", "__stack_end", 1, SHT_NOBITS},
        {".stack_mp", "__stack_start_mp", "__stack_end_mp", 1, SHT_NOBITS},
    };
    // One running end per region. With a single one, .data at address 0 would seem to overlap the
    // code that was checked before it.
    uint64_t previous_end[2] = {kCodeBase, kRamBase};  // code region, RAM
    for (const Placement &p : placements) {
        const ElfSection *s = img->section(p.section);
        ASSERT_NE(s, nullptr) << p.section;
        const uint64_t addr = s->header.sh_addr, end = addr + s->header.sh_size;
        if (p.start) {
            EXPECT_EQ(addr, sym(p.start)) << p.section;
        }
        if (p.end) {
            EXPECT_EQ(end, sym(p.end)) << p.section;
        }
        EXPECT_EQ(addr % p.alignment, 0u) << p.section;
        EXPECT_EQ(s->header.sh_type, p.type) << p.section;
        // A reference, so that assigning prev below updates the entry of the right region.
        uint64_t &prev = previous_end[addr >= kCodeBase ? 0 : 1];
        // Gaps are allowed, for example the padding before .bss; only overlap or a step backwards
        // fails.
        EXPECT_GE(addr, prev) << p.section << " overlaps or is out of order";
        prev = end;
    }
    EXPECT_EQ(img->section(".text")->header.sh_addr,
              img->section(".isr_vector")->header.sh_addr + 0x1C);
    // The same rounding to 8 as for the linker symbols, here taken from the section headers so
    // that both descriptions have to agree.
    EXPECT_EQ(img->section(".bss")->header.sh_addr,
              (img->section(".data")->header.sh_addr + img->section(".data")->header.sh_size + 7) & ~7ull);
    EXPECT_EQ(img->section(".stack_mp")->header.sh_addr + img->section(".stack_mp")->header.sh_size,
              kRamBase + kRamSize);
}

TEST_P(EveryImage, WatchdogHookIsFirstWordOfRamAndNullInLoadImage)
{
    const ElfSymbol *hook = img->symbol("watchdogTrigger");
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook->value, kRamBase);
    EXPECT_EQ(hook->size, 4u);
    EXPECT_EQ(hook->type, static_cast<unsigned>(STT_OBJECT));
    EXPECT_EQ(hook->bind, static_cast<unsigned>(STB_GLOBAL));
    EXPECT_EQ(hook->section, ".data");
    // Translates a run address to a load address: the offset within .data is the same in both
    // places.
    const uint32_t in_load_image = sym("__data_laddr") + (hook->value - sym("__data_start"));
    // The physical lookup is needed: by virtual address the code segment ends just before
    // __data_laddr and the RAM segment lies near 0, so no bytes would be found.
    EXPECT_EQ(img->word(in_load_image, /*physical=*/true), std::optional<uint32_t>(0));
}

// Every external variable of the demonstration, with its size on the board.
struct Variable {
    const char *name;
    uint32_t size;
};
// Sizes are those of the 32-bit target, not of the machine that runs the test: pointers and long
// take 4 bytes, for instance. A changed declaration in the demonstration needs its new size here.
const Variable kExternalVariables[] = {
    {"plot1", 2}, {"plot2", 2}, {"vfloat", 4}, {"vdouble", 8}, {"vchar", 1}, {"vint", 4},
    {"vlong", 4}, {"vtriplearray", 24}, {"ast", 20}, {"pLinkedListBuf", 100}, {"enumvar", 1},
    {"funcptr", 4}, {"vbfield", 24}, {"vshortrecord", 4}, {"datas", 4}, {"monHook", 4},
    {"watchdogTrigger", 4}, {"flags", 19},
    {"cstr1", 17}, {"defaultstring", 5}, {"vtdef1", 4}, {"vtdef2", 20}, {"vstruct1", 8},
    {"vshort", 2}, {"vpchar", 4}, {"vpshort", 4}, {"vpint", 4}, {"vplong", 4}, {"vuchar", 1},
    {"vushort", 2}, {"vuint", 4}, {"vulong", 4}, {"vpuchar", 4}, {"vpushort", 4}, {"vpuint", 4},
    {"vpulong", 4}, {"vppuchar", 4}, {"vppushort", 4}, {"vppuint", 4}, {"vppulong", 4},
    {"vpppulong", 4}, {"vppppulong", 4}, {"varray", 40}, {"vtarray", 40}, {"vdarray", 5},
    {"vdiarray", 5}, {"vdblarray", 30}, {"stra1", 200}, {"stra2", 400}, {"aun", 24},
    {"str2", 20}, {"str6", 16}, {"def", 8}, {"vunion", 8},
};

TEST_P(EveryImage, ExternalVariablesAreGlobalDataObjects)
{
    for (const Variable &v : kExternalVariables) {
        const ElfSymbol *s = img->symbol(v.name);
        ASSERT_NE(s, nullptr) << v.name << " missing from the symbol table";
        EXPECT_EQ(s->type, static_cast<unsigned>(STT_OBJECT)) << v.name;
        EXPECT_EQ(s->bind, static_cast<unsigned>(STB_GLOBAL)) << v.name;
        EXPECT_EQ(s->size, v.size) << v.name;
        // Tests the end of the object, so one that starts in RAM but runs past 0x4000 counts as
        // outside.
        const bool in_ram = s->value + s->size <= kRamBase + kRamSize;
        // Comparing two booleans checks both directions: cstr1 has to be outside RAM and the other
        // variables inside.
        EXPECT_EQ(in_ram, std::strcmp(v.name, "cstr1") != 0) << v.name << " at " << hex(s->value);
    }
}

TEST_P(EveryImage, FileLocalVariablesAreLocalSymbols)
{
    // GCC keeps the source name of a file-scope static in the symbol as
    // _ZL<length><name>; zero-initialised ones it leaves untyped (NOTYPE).
    for (const char *name : {"mstatic1", "mstatic2", "mcount", "period", "sinewave"}) {
        // mcount becomes _ZL6mcount, and sinewave becomes _ZL8sinewave.
        const std::string mangled = "_ZL" + std::to_string(std::strlen(name)) + name;
        const ElfSymbol *s = img->symbol(name);
        if (s == nullptr)
            s = img->symbol(mangled);
        // Either way, the symbol must not be global.
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(s->bind, static_cast<unsigned>(STB_LOCAL)) << name;
        EXPECT_TRUE(s->type == STT_OBJECT || s->type == STT_NOTYPE) << name;
        EXPECT_GT(s->size, 0u) << name;
        EXPECT_LT(s->value, kRamBase + kRamSize) << name;
    }
}

TEST_P(EveryImage, ConstantStringIsReadOnly)
{
    const ElfSymbol *s = img->symbol("cstr1");
    ASSERT_NE(s, nullptr);
    // Goes from the symbol to its section by name, so the flags checked are those of the section
    // that really holds the string, whatever it is called.
    const ElfSection *sec = img->section(s->section);
    ASSERT_NE(sec, nullptr);
    EXPECT_NE(sec->header.sh_flags & SHF_ALLOC, 0u);
    EXPECT_EQ(sec->header.sh_flags & SHF_WRITE, 0u) << "cstr1 in writable " << s->section;
    EXPECT_GE(s->value, kCodeBase);
    std::vector<uint8_t> text = img->bytes(s->value, 17);
    ASSERT_EQ(text.size(), 17u);
    // Compares 17 bytes: the 16 characters and the terminating zero.
    EXPECT_EQ(std::memcmp(text.data(), "Constant String1", 17), 0);
}

// Initialised variables must reach RAM through the load image: their bytes
// at __data_laddr + (address - __data_start) are the initial values.
TEST_P(EveryImage, LoadImageHoldsInitialValues)
{
    struct Initial {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    // Bytes are in memory order, lowest first: -15000 is 0xC568 in 16 bits, so 68 comes before C5.
    // The 1.0 of vdouble is 0x3FF0000000000000 and therefore ends in F0 3F.
    const Initial initial[] = {
        {"plot1", {0x68, 0xC5}},                                    // -15000
        {"vfloat", {0x00, 0x00, 0x80, 0x3F}},                       // 1.0f
        {"vdouble", {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},                // 1.0
        {"vint", {1, 0, 0, 0}},
        {"defaultstring", {'t', 'e', 's', 't', 0}},
        {"vdiarray", {'a', 'b', 'c', 'd', 0}},
        {"watchdogTrigger", {0, 0, 0, 0}},
    };
    const uint32_t laddr = sym("__data_laddr"), start = sym("__data_start"), end = sym("__data_end");
    for (const Initial &i : initial) {
        const ElfSymbol *s = img->symbol(i.name);
        ASSERT_NE(s, nullptr) << i.name;
        // Fatal, because the unsigned subtraction below would wrap for an address under start.
        // Together with the next line it shows that the whole variable lies inside the initialised
        // data.
        ASSERT_GE(s->value, start) << i.name << " is not in .data";
        ASSERT_LE(s->value + i.bytes.size(), end) << i.name << " is not in .data";
        // The final true selects load addresses, where the file bytes of the RAM segment are
        // found. A range without file bytes comes back empty and so differs from the expected
        // bytes.
        EXPECT_EQ(img->bytes(laddr + (s->value - start), static_cast<uint32_t>(i.bytes.size()), true),
                  i.bytes)
            << i.name;
    }
}

TEST_P(EveryImage, NothingNeedsConstructorsOrUnwindTables)
{
    for (const char *name : {".init_array", ".ctors", ".preinit_array", ".ARM.extab", ".eh_frame"}) {
        const ElfSection *s = img->section(name);
        // An absent section and an empty one both mean that there is nothing for the start-up code
        // to process.
        EXPECT_TRUE(s == nullptr || s->header.sh_size == 0) << name;
    }
    for (const char *debug : {".debug_info", ".debug_line", ".debug_abbrev", ".symtab"})
        EXPECT_NE(img->section(debug), nullptr) << debug << " missing: full debug information expected";
}

INSTANTIATE_TEST_SUITE_P(Images, EveryImage, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the file names with their dot and dash cannot serve.
                             // Names must also be unique: a third image would need a case of its
                             // own here.
                             return std::string(info.param).find("nowdg") != std::string::npos
                                        ? std::string("NoWatchdog")
                                        : std::string("Watchdog");
                         });

// ---------------------------------------------------------------------------
// Watchdog routines, read from their instructions.

class WatchdogImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Shares the cached image with the parameterised tests, so the file is not read again.
        img = &image("sieve.elf");
        ASSERT_TRUE(img->ok()) << img->error();
    }
    // Returns the routine as 32-bit words in address order, as far as the size in its symbol
    // reaches. A missing symbol gives a failure and an empty list.
    std::vector<uint32_t> code(const char *routine)
    {
        const ElfSymbol *s = img->symbol(routine);
        EXPECT_NE(s, nullptr) << routine;
        std::vector<uint32_t> words;
        if (s == nullptr)
            return words;
        // The filler 0xFFFFFFFF stands for a word without file bytes. It matches none of the
        // instruction patterns that the tests look for.
        for (uint32_t a = s->value; a < s->value + s->size; a += 4)
            words.push_back(img->word(a).value_or(0xFFFFFFFF));
        return words;
    }
    const ElfImage *img = nullptr;
};

// WatchdogInitEarly runs before the RAM is initialised: it may do nothing
// but set up registers, store to the two device registers and return. This
// walks its ARM instructions, tracking MOVW/MOVT/MOV immediates, and lists the
// addresses that it stores to; anything else (a load, a push, a use of SP)
// fails the test.
TEST_F(WatchdogImage, EarlyRoutineTouchesOnlyTheDeviceAndBuildsNoFrame)
{
    // A small register model: known[r] says whether reg[r] holds a value that the routine itself
    // has set. All registers start unknown, since the routine may not rely on what its caller left
    // in them.
    uint32_t reg[16] = {};
    bool known[16] = {};
    std::vector<uint32_t> stores;
    bool returned = false;
    for (uint32_t insn : code("WatchdogInitEarly")) {
        // Words behind the return are not judged.
        if (returned)
            break;
        // Condition 0xE means always. A conditional instruction would make the list of stores
        // depend on flags that this walk does not track.
        ASSERT_EQ(insn >> 28, 0xEu) << "conditional instruction " << hex(insn);
        const unsigned rd = (insn >> 12) & 0xF;
        const unsigned rn = (insn >> 16) & 0xF;
        if ((insn & 0x0FF00000u) == 0x03000000u) {  // MOVW rd, #imm16
            // The 16-bit immediate is split: its top four bits are in bits 19-16 and the rest in
            // bits 11-0. For 0xE30C3010, r3 becomes 0xC000 | 0x010 = 0xC010.
            reg[rd] = ((insn >> 4) & 0xF000) | (insn & 0xFFF);
            known[rd] = true;
        } else if ((insn & 0x0FF00000u) == 0x03400000u) {  // MOVT rd, #imm16
            // Replaces the upper half and keeps the lower one: 0xE34B3060 after the MOVW example
            // gives 0xB060C010. The register is not marked known here, because without an earlier
            // move its lower half would be undetermined.
            reg[rd] = (reg[rd] & 0xFFFF) | ((((insn >> 4) & 0xF000) | (insn & 0xFFF)) << 16);
        } else if ((insn & 0x0FEF0000u) == 0x03A00000u) {  // MOV rd, #imm (rotated)
            // An 8-bit value rotated right by twice the 4-bit field: 0xB0 with field 4 rotates by
            // 8 and gives 0xB0000000. Zero rotation is handled apart because shifting a 32-bit
            // value by 32 is undefined in C++.
            const unsigned rot = ((insn >> 8) & 0xF) * 2, imm = insn & 0xFF;
            reg[rd] = rot ? (imm >> rot) | (imm << (32 - rot)) : imm;
            known[rd] = true;
        } else if ((insn & 0x0F700000u) == 0x05000000u) {  // STR rd, [rn, #+/-imm12]
            // The mask leaves only the add/subtract bit free, so byte stores, loads and forms that
            // write the base register back do not match and end in the failure branch.
            ASSERT_NE(rn, 13u) << "store to the stack";
            ASSERT_TRUE(known[rn] && known[rd]) << "store through an unknown register " << hex(insn);
            EXPECT_EQ(reg[rd], 0u) << "the device registers are written with 0";
            const uint32_t off = insn & 0xFFF;
            // Bit 23 chooses between adding and subtracting the offset: base 0xB060C010 with + 8
            // gives 0xB060C018.
            stores.push_back((insn & (1u << 23)) ? reg[rn] + off : reg[rn] - off);
        } else if (insn == 0xE12FFF1Eu) {  // BX LR
            returned = true;
        } else {
            FAIL() << "unexpected instruction " << hex(insn)
                   << " in WatchdogInitEarly (only MOVW/MOVT/MOV, STR, BX LR)";
        }
        // Clear bits 27-26 select the group with the moves, where the rd field names the
        // destination. An STR has bit 26 set; its rd is a source and is not meant here.
        ASSERT_FALSE(rd == 13 && (insn & 0x0C000000u) == 0) << "writes SP: " << hex(insn);
    }
    EXPECT_TRUE(returned) << "no BX LR";
    // Compares the whole list, so an extra store, a missing one or another order fails too.
    EXPECT_EQ(stores, (std::vector<uint32_t>{0xB060C010, 0xB060C018}));
}

// The two later routines run with a stack and keep an ordinary frame: they
// push the frame pointer and the return address and call the early routine.
TEST_F(WatchdogImage, LaterRoutinesKeepAFrameAndCallTheEarlyRoutine)
{
    // A missing routine becomes 0, which the next line rejects. Otherwise the call targets below
    // would be compared with a meaningless address.
    const uint32_t early = img->value("WatchdogInitEarly").value_or(0);
    ASSERT_NE(early, 0u);
    for (const char *routine : {"WatchdogInit", "WatchdogTrigger"}) {
        std::vector<uint32_t> words = code(routine);
        ASSERT_FALSE(words.empty()) << routine;
        // STMDB sp!, {..., fp, lr} (PUSH) first.
        EXPECT_EQ(words[0] & 0xFFFF0000u, 0xE92D0000u) << routine << " starts without PUSH";
        // In the register list of a PUSH, bit 14 is lr and bit 11 is fp; 0x4000 + 0x0800 makes
        // 0x4800. Further saved registers are allowed.
        EXPECT_EQ(words[0] & 0x4800u, 0x4800u) << routine << " does not save fp and lr";
        const uint32_t base = img->value(routine).value_or(0);
        bool calls = false;
        for (uint32_t i = 0; i < words.size(); ++i) {
            if ((words[i] & 0xFF000000u) == 0xEB000000u) {  // BL
                // The same offset arithmetic as in branch_target, which accepts only B and would
                // reject the link form 0xEB. The instruction's own address is base + 4 * i; a
                // backward call gives a negative offset, and the unsigned addition wraps to the
                // right target.
                const int32_t offset = static_cast<int32_t>(words[i] << 8) >> 6;
                const uint32_t target = base + 4 * i + 8 + static_cast<uint32_t>(offset);
                // One matching call anywhere in the routine is enough; calls to other routines are
                // ignored.
                calls = calls || target == early;
            }
        }
        EXPECT_TRUE(calls) << routine << " does not call WatchdogInitEarly";
    }
}

TEST(NoWatchdogImage, HasNoWatchdogRoutines)
{
    const ElfImage &img = image("sieve-nowdg.elf");
    // An unreadable image would have no symbols, and the loop below would then pass without
    // proving anything.
    ASSERT_TRUE(img.ok()) << img.error();
    // value() gives no result for an undefined symbol either, so a mere reference to a routine
    // does not count as linked.
    for (const char *routine : {"WatchdogInitEarly", "WatchdogInit", "WatchdogTrigger"})
        EXPECT_FALSE(img.value(routine).has_value()) << routine << " is linked";
}

}  // namespace
