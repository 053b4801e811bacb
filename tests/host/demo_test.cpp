// Tests of the demonstration built for this machine.
//
// The demonstration is included as a whole, so that its file-local
// variables and routines are reachable here; its main becomes sieve_main and
// gtest's main runs the tests. Passes are driven through the real main loop
// with monHook: the hook runs at the start of every pass, sees what the
// previous pass left, and clears vint when enough passes have run.
//
// Most routines change global state that never goes back to its initial
// value, so every test that runs the demonstration's stateful code does so
// in a forked child (InFreshProcess): each child starts from the initial
// values, and this process never runs that code itself.
#define main sieve_main
#include "../../demo/sieve.cpp"
#undef main

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The function-local statics have no name outside their routine; their
// symbols (the C++ mangling of a static local) are in this same unit.
extern "C" int func2_fstatic __asm__("_ZZ5func2E7fstatic");
extern "C" int func2_fstatic2 __asm__("_ZZ5func2E8fstatic2");
extern "C" int func9_stat1 __asm__("_ZZ5func9E5stat1");
extern "C" int func9_stat2 __asm__("_ZZ5func9E5stat2");

namespace {

// Runs body in a child that starts from the state this process has (the
// initial values); failures it reports are printed by the child and make
// it exit non-zero.
void InFreshProcess(const std::function<void()> &body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1) << "fork failed";
    if (pid == 0) {
        body();
        std::fflush(stdout);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child reported the failures above";
}

// --- Driving passes of main ------------------------------------------------

std::function<void(int)> *g_between;
int g_passes_wanted;
int g_passes_started;

void between_passes()
{
    const int completed = g_passes_started;
    g_passes_started++;
    (*g_between)(completed);
    if (g_passes_started == g_passes_wanted) {
        vint = 0;
    }
}

// Runs exactly `passes` passes of main. `between(k)` is called with k passes
// completed: before pass 1 (k = 0, after the sine table is filled), between
// passes, and after main has returned (k = passes). Returns main's result.
int RunPasses(int passes, std::function<void(int)> between = [](int) {})
{
    g_between = &between;
    g_passes_wanted = passes;
    g_passes_started = 0;
    monHook = between_passes;
    const int result = sieve_main();
    monHook = nullptr;
    between(passes);
    return result;
}

unsigned long DatasBytes()
{
    return (unsigned long)datas.b[0] | (unsigned long)datas.b[1] << 8 |
           (unsigned long)datas.b[2] << 16 | (unsigned long)datas.b[3] << 24;
}

uint32_t FloatBits(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

uint64_t DoubleBits(double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// --- Types and widths --------------------------------------------------------

TEST(Types, HaveTheBoardsWidthsAndLayout)
{
    EXPECT_EQ(sizeof(enum enumtyp), 1u);
    EXPECT_EQ(sizeof(FALSE), 1u);
    EXPECT_EQ(sizeof(long int), 4u);
    EXPECT_EQ(sizeof(void *), 4u);
    EXPECT_EQ(sizeof(struct bfield), 24u);
    EXPECT_EQ(sizeof(datas), 4u);
    EXPECT_EQ(sizeof(union tunion), sizeof(struct abc));
    EXPECT_EQ(sizeof(sinewave) / sizeof(sinewave[0]), 630u);
    EXPECT_EQ(sizeof(flags), 19u);
    EXPECT_EQ(sizeof(cstr1), 17u);
    EXPECT_STREQ(cstr1, "Constant String1");
    EXPECT_EQ(sizeof(defaultstring), 5u);
    EXPECT_STREQ(defaultstring, "test");
    EXPECT_EQ(sizeof(vdiarray), 5u);
    EXPECT_STREQ(vdiarray, "abcd");
    // Row by row, the last index fastest.
    EXPECT_EQ(&vtriplearray[1][0][0] - &vtriplearray[0][0][0], 12);
    EXPECT_EQ(&vtriplearray[0][1][0] - &vtriplearray[0][0][0], 4);
    EXPECT_EQ(&vtriplearray[0][0][1] - &vtriplearray[0][0][0], 1);
}

TEST(Types, InitialValues)
{
    EXPECT_EQ(period, 1000);
    EXPECT_EQ(vint, 1);
    EXPECT_EQ(monHook, nullptr);
    EXPECT_EQ(watchdogTrigger, nullptr);  // the host has no watchdog
    EXPECT_EQ((unsigned short)plot1, 0xC568);
    EXPECT_EQ(vfloat, 1.0f);
    EXPECT_EQ(vdouble, 1.0);
    const void *pointers[] = {vpchar, vpshort, vpint, vplong, vpuchar, vpushort,
                              vpuint, vpulong, vppuchar, vppushort, vppuint,
                              vppulong, vpppulong, vppppulong};
    for (const void *ptr : pointers) {
        EXPECT_EQ(ptr, nullptr);
    }
}

TEST(Types, StoresKeepTheDeclaredWidths)
{
    InFreshProcess([] {
        enumvar = enumx;
        unsigned char byte;
        std::memcpy(&byte, &enumvar, 1);
        EXPECT_EQ(byte, 0xFF);
        EXPECT_EQ((int)enumvar, -1);

        int wide = 35;  // only the low two bits (11) fit
        ast.field1 = wide;
        ast.field2 = 2;
        EXPECT_EQ(ast.field1, -1);
        EXPECT_EQ(ast.field2, 2u);
        EXPECT_EQ(ast.count, 0);
        EXPECT_EQ(ast.word, nullptr);

        datas.l[0] = 0x12345678;
        EXPECT_EQ(datas.b[0], 0x78);
        EXPECT_EQ(datas.b[3], 0x12);
        EXPECT_EQ(datas.w[0], 0x5678);
        EXPECT_EQ(datas.w[1], 0x1234);

        vunion.z1 = -1;
        EXPECT_EQ(vunion.z2, -1);
        EXPECT_EQ(vunion.z3, 255);

        vchar = 250;
        vchar = vchar + 10;
        EXPECT_EQ(vchar, 4);
    });
}

// --- The main loop ------------------------------------------------------------

struct PassCase {
    const char *what;
    std::function<long long()> read;
    long long after_pass1;
    long long after_pass2;
};

TEST(MainLoop, StateAfterPassesOneAndTwo)
{
    InFreshProcess([] {
        const PassCase cases[] = {
            {"mcount", [] { return (long long)mcount; }, 1, 2},
            {"plot1", [] { return (long long)plot1; }, -14940, -14880},
            {"plot2", [] { return (long long)plot2; }, 25000, 25000},
            {"mstatic1", [] { return (long long)mstatic1; }, 0, 0},
            {"mstatic2", [] { return (long long)mstatic2; }, 918, 918},
            {"vtriplearray[0][0][0]", [] { return (long long)vtriplearray[0][0][0]; }, 1, 1},
            {"vtriplearray[1][0][0]", [] { return (long long)vtriplearray[1][0][0]; }, 2, 2},
            {"vtriplearray[0][1][0]", [] { return (long long)vtriplearray[0][1][0]; }, 3, 3},
            {"vtriplearray[0][0][1]", [] { return (long long)vtriplearray[0][0][1]; }, 4, 4},
            {"vtriplearray, the other twenty cells", [] {
                 long long sum = 0;
                 for (unsigned i = 0; i < sizeof vtriplearray; i++) sum += (&vtriplearray[0][0][0])[i];
                 return sum - 10;
             }, 0, 0},
            {"datas bytes b[3] b[2] b[1] b[0]", [] { return (long long)DatasBytes(); }, 0x11223344, 0x11223344},
            {"datas.w[0]", [] { return (long long)datas.w[0]; }, 0x3344, 0x3344},
            {"datas.w[1]", [] { return (long long)datas.w[1]; }, 0x1122, 0x1122},
            {"fstatic", [] { return (long long)func2_fstatic; }, 517, 5720},
            {"fstatic2", [] { return (long long)func2_fstatic2; }, 1034, 11440},
            {"vchar", [] { return (long long)vchar; }, 122, 184},
            {"vlong", [] { return (long long)vlong; }, 12345678, 12345678},
            {"vfloat bits", [] { return (long long)FloatBits(vfloat); }, 0x3FCCCCCD, 0x3FCCCCCD},
            {"vdouble bits", [] { return (long long)DoubleBits(vdouble); },
             0x3FF999999999999ALL, 0x3FF999999999999ALL},
            {"enumvar", [] { return (long long)enumvar; }, -1, -1},
            {"funcptr is func3", [] { return (long long)(funcptr == func3); }, 1, 1},
            {"ast.word is null", [] { return (long long)(ast.word == nullptr); }, 1, 1},
            {"ast.count", [] { return (long long)ast.count; }, 12346, 12346},
            {"ast.left is element 0", [] { return (long long)(ast.left == &pLinkedListBuf[0]); }, 1, 1},
            {"ast.right is null", [] { return (long long)(ast.right == nullptr); }, 1, 1},
            {"ast.field1", [] { return (long long)ast.field1; }, -1, -1},
            {"ast.field2", [] { return (long long)ast.field2; }, 2, 2},
            {"stat1", [] { return (long long)func9_stat1; }, 1, 2},
            {"stat2", [] { return (long long)func9_stat2; }, 1, 2},
            {"vshortrecord.x", [] { return (long long)vshortrecord.x; }, 1, 2},
            {"vshortrecord.y", [] { return (long long)vshortrecord.y; }, 2, 3},
            {"flags that are TRUE", [] {
                 long long n = 0;
                 for (char f : flags) n += f == TRUE;
                 return n;
             }, 11, 11},
            {"vbfield.m", [] { return (long long)vbfield.m; }, 65535, 65535},
            {"sinewave[16]", [] { return (long long)sinewave[16]; }, 23548, 23548},
        };
        std::vector<long long> after[3];
        std::string text[3];
        ASSERT_EQ(RunPasses(2, [&](int done) {
            for (const PassCase &c : cases) after[done].push_back(c.read());
            text[done] = func26();
        }), 0);
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            EXPECT_EQ(after[1][i], cases[i].after_pass1) << cases[i].what << " after pass 1";
            EXPECT_EQ(after[2][i], cases[i].after_pass2) << cases[i].what << " after pass 2";
        }
        // The vowel cycle a -> e -> i -> o -> u -> a, once per pass.
        EXPECT_EQ(text[0], "Babel Fish");
        EXPECT_EQ(text[1], "Bebil Fosh");
        EXPECT_EQ(text[2], "Bibol Fush");
    });
}

TEST(MainLoop, SineTableIsFilledOnceBeforeTheFirstPass)
{
    InFreshProcess([] {
        RunPasses(3, [](int done) {
            if (done == 0) {
                EXPECT_EQ(sinewave[16], 23548) << "not filled before the first pass";
                sinewave[16] = 7;  // a refill inside the loop would restore it
            } else {
                EXPECT_EQ(sinewave[16], 7) << "filled again after pass " << done;
            }
        });
    });
}

TEST(MainLoop, TextCyclesBackAfterFivePasses)
{
    InFreshProcess([] {
        const char *expected[] = {"Babel Fish", "Bebil Fosh", "Bibol Fush",
                                  "Bobul Fash", "Bubal Fesh", "Babel Fish"};
        RunPasses(5, [&](int done) {
            EXPECT_STREQ(func26(), expected[done]) << "after pass " << done;
            if (done > 0) {
                EXPECT_EQ(func26()[0], 'B');  // what store 4 of the patterns copies
            }
        });
    });
}

struct HookEvent {
    char who;
    int mcount;
    int mstatic1;
    int mstatic2;
    unsigned long datas;
};

std::vector<HookEvent> *g_events;
int g_watchdog_stop_at;

void record_monitor()
{
    g_events->push_back({'M', mcount, mstatic1, mstatic2, DatasBytes()});
}

void record_watchdog()
{
    g_events->push_back({'W', mcount, mstatic1, mstatic2, DatasBytes()});
    if (mcount + 1 == g_watchdog_stop_at) {
        vint = 0;
    }
}

TEST(MainLoop, HooksRunFirstInOrderAndSeeThePreviousPass)
{
    InFreshProcess([] {
        std::vector<HookEvent> events;
        g_events = &events;
        g_watchdog_stop_at = 4;
        monHook = record_monitor;
        watchdogTrigger = record_watchdog;
        EXPECT_EQ(sieve_main(), 0);
        const HookEvent expected[] = {
            {'M', 0, 0, 0, 0}, {'W', 0, 0, 0, 0},
            {'M', 1, 0, 918, 0x11223344}, {'W', 1, 0, 918, 0x11223344},
            {'M', 2, 0, 918, 0x11223344}, {'W', 2, 0, 918, 0x11223344},
            {'M', 3, 0, 918, 0x11223344}, {'W', 3, 0, 918, 0x11223344},
        };
        ASSERT_EQ(events.size(), sizeof expected / sizeof expected[0]);
        for (size_t i = 0; i < events.size(); i++) {
            EXPECT_EQ(events[i].who, expected[i].who) << "event " << i;
            EXPECT_EQ(events[i].mcount, expected[i].mcount) << "event " << i;
            EXPECT_EQ(events[i].mstatic1, expected[i].mstatic1) << "event " << i;
            EXPECT_EQ(events[i].mstatic2, expected[i].mstatic2) << "event " << i;
            EXPECT_EQ(events[i].datas, expected[i].datas) << "event " << i;
        }
        EXPECT_EQ(mcount, 4);
    });
}

void monitor_once()
{
    g_events->push_back({'M', mcount, 0, 0, 0});
    monHook = nullptr;
}

TEST(MainLoop, NullHooksAreSkipped)
{
    InFreshProcess([] {
        std::vector<HookEvent> events;
        g_events = &events;
        g_watchdog_stop_at = 5;
        monHook = monitor_once;
        watchdogTrigger = record_watchdog;
        EXPECT_EQ(sieve_main(), 0);
        ASSERT_EQ(events.size(), 6u);  // one monitor call, five watchdog calls
        EXPECT_EQ(events[0].who, 'M');
        for (size_t i = 1; i < events.size(); i++) {
            EXPECT_EQ(events[i].who, 'W');
            EXPECT_EQ(events[i].mcount, (int)i - 1);
        }
    });
}

TEST(MainLoop, ClearingVintEndsTheLoopAfterACompletePass)
{
    InFreshProcess([] {
        vint = 0;  // before the first pass: one pass still runs
        EXPECT_EQ(sieve_main(), 0);
        EXPECT_EQ(mcount, 1);
        EXPECT_EQ(plot1, -14940);
        EXPECT_EQ(DatasBytes(), 0x11223344ul);
        EXPECT_EQ(mstatic2, 918);
    });
    InFreshProcess([] {
        // Cleared by the hook of pass 3: pass 3 runs to its end.
        EXPECT_EQ(RunPasses(3), 0);
        EXPECT_EQ(mcount, 3);
        EXPECT_EQ(vint, 0);
        EXPECT_EQ(DatasBytes(), 0x11223344ul);
        EXPECT_EQ(mstatic1, 0);
        EXPECT_EQ(mstatic2, 918);
        EXPECT_EQ(vshortrecord.x, 3);
    });
}

TEST(MainLoop, Func2StaticsOverPasses)
{
    InFreshProcess([] {
        const long long fstatic_after[] = {44, 517, 5720, 62953, 692516, 7617709,
                                           83794832, 921743185, 1549240476, -138223915};
        RunPasses(9, [&](int done) {
            EXPECT_EQ(func2_fstatic, fstatic_after[done]) << "fstatic after pass " << done;
            if (done == 8) {
                EXPECT_EQ(func2_fstatic2, -1196486344) << "fstatic2 after pass 8";
            }
        });
    });
}

// --- Waves --------------------------------------------------------------------

struct WaveCheck {
    int mcount;
    short plot1;
    short plot2;
};

struct WaveCase {
    const char *what;
    int period;
    int first_mcount;  // mcount before the first pass
    short first_plot1;
    std::vector<WaveCheck> checks;
};

void CheckWaves(const WaveCase &c)
{
    InFreshProcess([&] {
        period = c.period;
        mcount = c.first_mcount;
        plot1 = c.first_plot1;
        // The checks are in pass order; mcount may wrap on the way.
        const int passes = (int)((unsigned)c.checks.back().mcount - (unsigned)c.first_mcount);
        size_t next = 0;
        RunPasses(passes, [&](int) {
            while (next < c.checks.size() && c.checks[next].mcount == mcount) {
                EXPECT_EQ(plot1, c.checks[next].plot1) << c.what << ": plot1 at mcount " << mcount;
                EXPECT_EQ(plot2, c.checks[next].plot2) << c.what << ": plot2 at mcount " << mcount;
                next++;
            }
        });
        EXPECT_EQ(next, c.checks.size()) << c.what << ": checks not reached";
    });
}

TEST(Waves, PeriodsFromTheInitialState)
{
    const WaveCase cases[] = {
        {"period 1000", 1000, 0, -15000,
         {{1, -14940, 25000}, {2, -14880, 25000}, {499, 14940, 25000}, {500, 14880, -25000},
          {999, -15060, -25000}, {1000, -15000, 25000}, {1499, 14940, 25000},
          {1999, -15060, -25000}, {2499, 14940, 25000}, {2999, -15060, -25000}}},
        {"period 999", 999, 0, -15000, {{999, -15060, 25000}, {1998, -15120, 25000}}},
        {"period 2", 2, 0, -15000,
         {{1, 20536, -25000}, {2, -15000, 25000}, {3, 20536, -25000}, {4, -15000, 25000}}},
        {"period 3", 3, 0, -15000,
         {{1, 30536, -25000}, {2, 10536, -25000}, {3, 30536, 25000}, {4, 10536, -25000},
          {5, -9464, -25000}, {6, 10536, 25000}, {7, -9464, -25000}, {8, -29464, -25000},
          {9, -9464, 25000}}},
        {"period 1", 1, 0, -15000,
         {{1, -9464, -25000}, {2, -3928, -25000}, {3, 1608, -25000}, {4, 7144, -25000}}},
        {"period 0", 0, 0, -15000,
         {{1, -14999, -25000}, {2, -14998, -25000}, {3, -14997, -25000}}},
        {"period -1000", -1000, 0, -15000,
         {{1, -14940, -25000}, {2, -14880, -25000}, {3, -14820, -25000}}},
        {"period -1", -1, 0, -15000, {{1, -20536, -25000}, {2, -26072, -25000}}},
        {"period 60001", 60001, 0, -15000, {{1, -15000, 25000}, {29999, -15000, 25000},
                                            {30000, -15000, -25000}}},
    };
    for (const WaveCase &c : cases) {
        CheckWaves(c);
    }
}

TEST(Waves, LongestPeriodWithAStep)
{
    CheckWaves({"period 60000", 60000, 0, -15000,
                {{29999, 14999, 25000}, {30000, 14998, -25000}, {59999, -15001, -25000},
                 {60000, -15000, 25000}}});
}

TEST(Waves, AcrossTheWrapOfMcount)
{
    const WaveCase cases[] = {
        {"period 1000 around INT_MAX", 1000, INT_MAX - 1, 0,
         {{INT_MAX, -60, -25000}, {INT_MIN, 0, 25000}, {INT_MIN + 1, 60, 25000}}},
        // INT_MIN % -1 traps on this machine; the board gives remainder 0.
        {"period -1 at INT_MIN", -1, INT_MAX, -15000,
         {{INT_MIN, -20536, -25000}, {INT_MIN + 1, -26072, -25000}}},
        {"period 0 with mcount negative", 0, -10, -15000,
         {{-9, -14999, -25000}, {-8, -14998, -25000}}},
    };
    for (const WaveCase &c : cases) {
        CheckWaves(c);
    }
}

// --- Exercise sequence: records carried from pass to pass --------------------

TEST(ExerciseSequence, ShortRecordWrapsWithThePassCount)
{
    InFreshProcess([] {
        const struct {
            int passes;
            short x, y;
        } checks[] = {{32767, 32767, -32768}, {32768, -32768, -32767}, {65536, 0, 1}};
        size_t next = 0;
        RunPasses(65536, [&](int done) {
            if (next < 3 && done == checks[next].passes) {
                EXPECT_EQ(vshortrecord.x, checks[next].x) << "after " << done << " passes";
                EXPECT_EQ(vshortrecord.y, checks[next].y) << "after " << done << " passes";
                next++;
            }
        });
        EXPECT_EQ(next, 3u);
    });
}

// --- Storage-class and loop exercises ----------------------------------------

TEST(StorageExercises, FirstPassOrder)
{
    InFreshProcess([] {
        mstatic1 = 12;
        mcount = 1;
        func2();
        EXPECT_EQ(func2_fstatic, 517);
        EXPECT_EQ(mstatic1, 472);
        EXPECT_EQ(func2_fstatic2, 1034);
        func2a();
        EXPECT_EQ(vchar, 122);
        func2b();
        EXPECT_EQ(vlong, 4730);
        func2c();
        EXPECT_EQ(vdouble, 4731.0);
        func2d();
        EXPECT_EQ(vlong, 9460);
        EXPECT_EQ(vshort, 0);
    });
    InFreshProcess([] {
        mstatic1 = 12;
        mcount = 500;
        func2();
        EXPECT_EQ(func2_fstatic2, 1035);
    });
}

TEST(StorageExercises, AccumulateFromMstatic1)
{
    struct Case {
        int mstatic1;
        int vchar_up;            // modulo 256
        long long vlong_up;      // modulo 2^32
        double vdouble_up;
    };
    const Case cases[] = {
        {12, 130, 130, 130.0},
        {57232, 170, 572330, 572330.0},
        {32767, 0, 327680, 327680.0},
        {255, 0, 2560, 2560.0},
        // ten times -2^31 is 0 modulo 2^32; the double does not wrap
        {2147483647, 0, 0, 21474836480.0},
    };
    for (const Case &c : cases) {
        InFreshProcess([&] {
            mstatic1 = c.mstatic1;
            vchar = 0;
            func2a();
            EXPECT_EQ(vchar, c.vchar_up) << "func2a, mstatic1 " << c.mstatic1;
            vlong = 0;
            func2b();
            EXPECT_EQ((long long)vlong, c.vlong_up) << "func2b, mstatic1 " << c.mstatic1;
            vdouble = 0.0;
            func2c();
            EXPECT_EQ(vdouble, c.vdouble_up) << "func2c, mstatic1 " << c.mstatic1;
            EXPECT_EQ(mstatic1, c.mstatic1) << "func2a to func2c only read mstatic1";
        });
    }
}

TEST(StorageExercises, ShortAccumulatorWraps)
{
    const struct {
        int mstatic1;
        long vlong_up;
    } cases[] = {{12, 130}, {57232, -83030}, {32767, -327680}, {65535, 0}, {2147483647, 0}};
    for (const auto &c : cases) {
        InFreshProcess([&] {
            mstatic1 = c.mstatic1;
            vlong = 1000;
            func2d();
            EXPECT_EQ(vlong, 1000 + c.vlong_up) << "func2d, mstatic1 " << c.mstatic1;
            EXPECT_EQ(vshort, 0);
        });
    }
}

TEST(StorageExercises, Func1WrapsAndFunc9CountsCalls)
{
    int value = INT_MAX;
    func1(&value);
    EXPECT_EQ(value, INT_MIN);
    InFreshProcess([] {
        EXPECT_EQ(func9(), &func9_stat1);
        EXPECT_EQ(func9_stat1, 1);
        EXPECT_EQ(func9_stat2, 1);
        for (int n = 2; n <= 5; n++) {
            func9();
            EXPECT_EQ(func9_stat1, n);
            EXPECT_EQ(func9_stat2, n);
        }
    });
    EXPECT_EQ(func10(), 99);
    EXPECT_EQ(func10(), 99);
}

// --- Bit fields ---------------------------------------------------------------

std::vector<unsigned> BfieldBytes()
{
    unsigned char raw[sizeof vbfield];
    std::memcpy(raw, &vbfield, sizeof raw);
    return std::vector<unsigned>(raw, raw + sizeof raw);
}

TEST(BitFields, Func8FillsEveryMemberWithAllOnes)
{
    const std::vector<unsigned> from_zero = {
        0xFF, 0xFF, 0x1F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00,
        0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x7F};
    InFreshProcess([&] {
        func8();
        EXPECT_EQ(BfieldBytes(), from_zero);
        const long long members[] = {vbfield.a, vbfield.b, vbfield.c, vbfield.d, vbfield.e,
                                     vbfield.f, vbfield.g, vbfield.h, vbfield.i, vbfield.j,
                                     vbfield.k, vbfield.l, vbfield.m, vbfield.n, vbfield.o,
                                     vbfield.p, vbfield.q, vbfield.r};
        const long long expected[] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                      1, 3, 65535, -1, 255, -1, 63, 1};
        for (int i = 0; i < 18; i++) {
            EXPECT_EQ(members[i], expected[i]) << "member " << (char)('a' + i);
        }
        func8();
        EXPECT_EQ(BfieldBytes(), from_zero) << "second call";
    });
    InFreshProcess([] {
        std::memset(&vbfield, 0xFF, sizeof vbfield);
        func8();
        EXPECT_EQ(BfieldBytes(), std::vector<unsigned>(24, 0xFF)) << "bits outside the members changed";
    });
}

// --- Argument and result exercises --------------------------------------------

TEST(ArgumentExercises, IntegerResults)
{
    const struct {
        const char *call;
        long long result;
        long long expected;
    } cases[] = {
        {"func3()", func3(), 5},
        {"func5(5, 2, 3)", func5(5, 2, 3), 11},
        {"func5(0, 255, 1)", func5(0, 255, 1), 255},
        {"func5(0, 2, 3)", func5(0, 2, 3), 6},
        {"func11(0)", func11(0), 0},
        {"func11(1)", func11(1), 16},
        {"func11(2)", func11(2), 4},
        {"func11(3)", func11(3), 0},
        {"func11(4)", func11(4), 100},
        {"func11(5)", func11(5), 5},
        {"func11(6)", func11(6), 12},
        {"func11(7)", func11(7), 7},
        {"func11(-1)", func11(-1), -1},
        {"func13(1, 2, 3)", func13(1, 2, 3), 13583},
        {"func13(6, 7, 2)", func13(6, 7, 2), 13536},
        {"func13(15, 21, 1)", func13(15, 21, 1), 13212},
        {"func13(37, 52, 0)", func13(37, 52, 0), 11266},
        {"func13(1, 2, 0)", func13(1, 2, 0), 14},
        {"func13(1, 2, -5)", func13(1, 2, -5), -1},
        {"func14(55)", func14(55), 110},
        {"func14(255)", func14(255), 510},
        {"func15(55)", func15(55), 110},
        {"func15(-32768)", func15(-32768), -65536},
        {"func15(32767)", func15(32767), 65534},
        {"func16(55)", func16(55), 110},
        {"func16(1073741824)", func16(1073741824), INT_MIN},
        {"func17(44, 55)", func17(44, 55), 2420},
        {"func18(44, 55)", func18(44, 55), 2420},
        {"func19(44, 55)", func19(44, 55), 2420},
        {"func20(33, 44, 55)", func20(33, 44, 55), 79860},
        {"func21(33, 44, 55)", func21(33, 44, 55), 79860},
        {"func22(33, 44, 55)", func22(33, 44, 55), 79860},
        {"func23(33, 44, 55)", func23(33, 44, 55), 79860},
        {"func24()", func24(), 55},
        {"func25()", func25(), 12345678},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.call;
    }
}

TEST(ArgumentExercises, RecordsByValue)
{
    struct struct1 record = {"word", 12345, &pLinkedListBuf[1], &pLinkedListBuf[2], 0, 0};
    record.field1 = -2;
    record.field2 = 5;
    const struct struct1 copy = func4(record);
    EXPECT_EQ(copy.count, 12346);
    EXPECT_EQ(record.count, 12345) << "the caller's record changed";
    EXPECT_STREQ(copy.word, "word");
    EXPECT_EQ(copy.left, &pLinkedListBuf[1]);
    EXPECT_EQ(copy.right, &pLinkedListBuf[2]);
    EXPECT_EQ(copy.field1, -2);
    EXPECT_EQ(copy.field2, 5u);
    record.count = INT_MAX;
    EXPECT_EQ(func4(record).count, INT_MIN);

    const struct {
        short x, y, new_x, new_y;
    } shorts[] = {{0, 0, 1, 2}, {32767, 9, -32768, -32767}, {-1, 100, 0, 1}, {-2, 5, -1, 0}};
    for (const auto &c : shorts) {
        struct shortrecord in = {c.x, c.y};
        const struct shortrecord out = func28(in);
        EXPECT_EQ(out.x, c.new_x) << "func28 on {" << c.x << ", " << c.y << "}";
        EXPECT_EQ(out.y, c.new_y) << "func28 on {" << c.x << ", " << c.y << "}";
        EXPECT_EQ(in.x, c.x);
    }

    InFreshProcess([] {
        ast.word = "head";
        const struct struct1 got = func27(3, 4);
        EXPECT_EQ(ast.count, 12);
        EXPECT_EQ(got.count, 12);
        EXPECT_STREQ(got.word, "head");
        EXPECT_EQ(func27(-300, 300).count, -90000);
    });
}

TEST(ArgumentExercises, FloatingPointAndPointers)
{
    InFreshProcess([] {
        vfloat = 2.0f;
        EXPECT_EQ(func6(vfloat, 3.0f), 6.0f);
        EXPECT_EQ(FloatBits(vfloat), 0x3FCCCCCDu);
        vdouble = 2.0;
        EXPECT_EQ(func7(vdouble, 3.0), 6.0);
        EXPECT_EQ(DoubleBits(vdouble), 0x3FF999999999999AULL);

        char buffer[3] = {'x', 'y', 'z'};
        func12(reinterpret_cast<undefptr>(&buffer));
        EXPECT_EQ(buffer[0], 1);
        EXPECT_EQ(buffer[1], 'y');
    });
    EXPECT_STREQ(func26(), "Babel Fish");
    EXPECT_EQ(func26(), func26());
    func0();
}

TEST(TestCondInstr, Table)
{
    const struct {
        int arg1, arg2, result;
    } cases[] = {{14, 14, 0}, {78, 55, 918}, {55, 78, -612}, {0, 5, 21},
                 {5, 0, 33},  {1, 2, 20},    {2, 1, 22},    {0, 0, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(test_cond_instr(c.arg1, c.arg2), c.result)
            << "test_cond_instr(" << c.arg1 << ", " << c.arg2 << ")";
    }
}

// --- Linked list --------------------------------------------------------------

TEST(LinkedList, BuildsFiveWeekdaysBothWays)
{
    InFreshProcess([] {
        ast.count = 99;
        ast.word = "stale";
        ast.field1 = -2;
        ast.field2 = 6;
        for (int call = 1; call <= 2; call++) {
            init_linked_list();
            EXPECT_EQ(ast.count, 0);
            EXPECT_EQ(ast.word, nullptr);
            EXPECT_EQ(ast.right, nullptr);
            EXPECT_EQ(ast.field1, -2) << "field1 is not the list's";
            EXPECT_EQ(ast.field2, 6u) << "field2 is not the list's";
            const char *days[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"};
            const struct struct1 *node = ast.left;
            for (int k = 0; k < 5; k++) {
                ASSERT_EQ(node, &pLinkedListBuf[k]) << "call " << call;
                EXPECT_EQ(node->count, k);
                EXPECT_STREQ(node->word, days[k]);
                EXPECT_EQ(node->field1, 0);
                EXPECT_EQ(node->field2, 0u);
                node = node->left;
            }
            EXPECT_EQ(node, nullptr);
            node = &pLinkedListBuf[4];
            for (int k = 3; k >= 0; k--) {
                node = node->right;
                EXPECT_EQ(node, &pLinkedListBuf[k]);
            }
            EXPECT_EQ(node->right, &ast);
        }
    });
}

// --- Text encoder ---------------------------------------------------------------

TEST(Encoder, SubstIsAPermutationOfTheVowels)
{
    const char vowels[] = "aeiou";
    const struct {
        char from, to;
    } permutation[] = {{'a', 'e'}, {'e', 'i'}, {'i', 'o'}, {'o', 'u'}, {'u', 'a'}};
    for (const auto &p : permutation) {
        EXPECT_EQ(subst(p.from), p.to) << p.from;
    }
    for (int c = 0; c < 256; c++) {
        if (std::strchr(vowels, c) == nullptr || c == 0) {
            EXPECT_EQ(subst((char)c), (char)c) << "character " << c;
        }
    }
    // Upper case is folded by encode, not by subst.
    for (char c : std::string("AEIOU")) {
        EXPECT_EQ(subst(c), c);
    }
}

TEST(Encoder, EncodesInPlaceKeepingCase)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"Babel Fish", "Bebil Fosh"},
        {"aeiou", "eioua"},
        {"AEIOU", "EIOUA"},
        {"A", "E"},
        {"Bcd fgh XYZ 123 !?.", "Bcd fgh XYZ 123 !?."},
        {"", ""},
        {"\x40\x5B\x60\x7B", "\x40\x5B\x60\x7B"},
        {"\x80\xE1\xFF", "\x80\xE1\xFF"},
        {"Quiet OUT", "Qaoit UAT"},
    };
    for (const auto &c : cases) {
        char buffer[32] = {};
        std::strcpy(buffer, c.in);
        buffer[std::strlen(c.in) + 1] = 'z';  // beyond the terminator: untouched
        EXPECT_EQ(encode(buffer), buffer);
        EXPECT_STREQ(buffer, c.out) << "encode(\"" << c.in << "\")";
        EXPECT_EQ(buffer[std::strlen(c.in) + 1], 'z');
    }
}

// --- Sieve ------------------------------------------------------------------------

TEST(Sieve, OddPrimesUpTo37)
{
    const char expected[19] = {1, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    InFreshProcess([&] {
        const unsigned char starts[] = {0x00, 0xFF, 0x01, 0x5A};
        for (unsigned char start : starts) {
            std::memset(flags, start, sizeof flags);
            EXPECT_EQ(sieve(), 11) << "from flags all " << (int)start;
            EXPECT_EQ(std::memcmp(flags, expected, sizeof flags), 0) << "from flags all " << (int)start;
        }
        EXPECT_EQ(sieve(), 11) << "on its own result";
    });
}

// --- Sine table -------------------------------------------------------------------

TEST(SineTable, IntSin)
{
    const int quarter[17] = {0,     2339,  4656,  6926,  9127,  11236, 13233, 15099, 16814,
                             18361, 19726, 20896, 21861, 22611, 23144, 23455, 23548};
    for (unsigned x = 0; x <= 16; x++) {
        EXPECT_EQ(int_sin(x), quarter[x]) << "int_sin(" << x << ")";
        EXPECT_EQ(int_sin(32 - x), x == 0 ? 0 : quarter[x]) << "int_sin(" << 32 - x << ")";
        EXPECT_EQ(int_sin(32 + x), -quarter[x]) << "int_sin(" << 32 + x << ")";
    }
    const struct {
        unsigned x;
        int value;
    } cases[] = {{63, -2339},          {64, 0},           {100, -9127},       {1000, -16814},
                 {0xFFFFFFFF, -2339}, {0x7FFFFFFF, -2339}, {0x80000010, 23548}};
    for (const auto &c : cases) {
        EXPECT_EQ(int_sin(c.x), c.value) << "int_sin(" << c.x << ")";
    }
}

TEST(SineTable, FuncSinFillsTheDampedWave)
{
    InFreshProcess([] {
        sinewave[628] = 7;  // as a person might; nothing writes it
        func_sin();
        const struct {
            int index, value;
        } cases[] = {{0, 0},        {1, 2339},      {15, 23455},  {16, 23548},  {17, 23455},
                     {31, 2339},    {32, 0},        {33, -1169},  {47, -11727}, {48, -11774},
                     {63, -1169},   {64, 0},        {65, 779},    {80, 7849},   {112, -5887},
                     {144, 4709},   {600, 884},     {608, 0},     {612, -456},  {624, -1177},
                     {627, -1130},  {628, 7},       {629, 0}};
        for (const auto &c : cases) {
            EXPECT_EQ(sinewave[c.index], c.value) << "sinewave[" << c.index << "]";
        }
        sinewave[628] = 0;
        long sum = 0;
        int largest = 0, smallest = 0;
        for (int i = 0; i < 630; i++) {
            sum += sinewave[i];
            if (i % 32 == 0) {
                EXPECT_EQ(sinewave[i], 0) << "sinewave[" << i << "]";
            }
            largest = sinewave[i] > sinewave[largest] ? i : largest;
            smallest = sinewave[i] < sinewave[smallest] ? i : smallest;
        }
        EXPECT_EQ(sum, 330723);
        EXPECT_EQ(largest, 16);
        EXPECT_EQ(smallest, 48);

        short first[630];
        std::memcpy(first, sinewave, sizeof first);
        func_sin();
        EXPECT_EQ(std::memcmp(first, sinewave, sizeof first), 0) << "second call differs";
    });
}

}  // namespace
