// sieve: the demonstration program that a source-level debugger is tried on.
//
// It has no input and no output: everything it does shows only in memory.
// Each pass of main() changes a fixed set of variables of every kind of type
// in predictable ways, so a person at the debugger can halt, step, inspect,
// plot and steer it (clear `vint`, change `period`, set `monHook`).
//
// Rules this file keeps, because the debugger session depends on them:
// - It is built without optimisation (-O0): every access reaches memory in
//   the order written, every loop makes all its passes, and the locals
//   declared `register` end up in processor registers while the others live
//   in the stack frame. Nothing here is `volatile`; -O0 is what keeps it
//   honest.
// - Every name has C linkage, so the symbol table carries it unmangled.
// - Unreferenced variables stay in the image with their debug information
//   (no section garbage collection).
// - Arithmetic wraps (-fwrapv); several variables overflow on purpose.
// - No library calls: division and floating point come from the compiler's
//   runtime support.

extern "C" {

// ---------------------------------------------------------------------------
// Shared types
// ---------------------------------------------------------------------------

// Values of the sieve's flags. One byte wide, like every enumeration here.
enum : unsigned char { FALSE = 0, TRUE = 1 };

// Stored as one signed byte: enumx is the byte 0xFF.
enum enumtyp : signed char {
    enum1 = 0,
    enum2 = 1,
    enum4 = 4,
    enum7 = 7,
    enum8 = 8,
    enumx = -1
};

// Record of the weekday list: `left` leads forward, `right` back.
struct struct1 {
    const char *word;
    int count;
    struct struct1 *left;
    struct struct1 *right;
    int field1 : 2;
    unsigned int field2 : 3;
};
typedef struct struct1 strtype1;

// Bit fields of every width, signedness and placement. The comments give
// the 32-bit unit and bits that the ARM procedure-call standard assigns.
struct bfield {
    int a : 1;            // unit 1, bit 0
    int b : 2;            // unit 1, bits 1-2
    int c : 3;            // unit 1, bits 3-5
    int d : 7;            // unit 1, bits 6-12
    int e : 8;            // unit 1, bits 13-20
    int f : 15;           // unit 2, bits 0-14 (11 bits left in unit 1)
    int g : 1;            // unit 2, bit 15
    int h : 15;           // unit 2, bits 16-30
    int i : 1;            // unit 2, bit 31
    int j : 16;           // unit 3, bits 0-15
    unsigned int k : 1;   // unit 3, bit 16
    unsigned int l : 2;   // unit 3, bits 17-18
    unsigned int m : 16;  // unit 4, bits 0-15 (13 bits left in unit 3)
    long int n;           // unit 5
    char o;               // unit 6, bits 0-7
    int p : 15;           // unit 6, bits 8-22
    char q : 6;           // unit 6, bits 24-29 (one bit left in byte 3)
    char r : 1;           // unit 6, bit 30
};

struct shortrecord {
    short int x;
    short int y;
};

typedef char undefarray[];
typedef undefarray *undefptr;

// ---------------------------------------------------------------------------
// Types that only the inspection-only variables use
// ---------------------------------------------------------------------------

typedef int tdef1;
typedef short int tdef2[10];

struct vstruct1_s {
    int x;
    int y;
};

typedef int tarray[10];

// A pair of structure types that point at each other; struct4 names
// struct5 before struct5 is defined.
struct struct4 {
    struct struct5 *pstruct5;
    struct struct5 **ppstruct5;
    struct struct5 *pastruct5[2];
};

struct struct5 {
    struct struct4 *pstruct4;
    struct struct4 **ppstruct4;
    struct struct4 *pastruct4[2];
};

typedef struct struct1 structarray[10];

// A structure, whatever its name, with an unnamed union inside.
struct union1 {
    char *word;
    int count;
    struct struct1 *left;
    struct struct1 *right;
    union {
        int ival;
        float fval;
        char *pval;
    } uval;
    int field1 : 2;
    unsigned int field2 : 3;
};

struct struct2 {
    char *word;
    int count;
    char name[10];
};

// Declared at file scope rather than inside struct6: a structure declared
// inside another is a nested type in C++ and would lose its plain name.
struct struct7 {
    char *word;
    int count;
};

struct struct6 {
    int x;
    struct struct7 vstruct7;
    int y;
};

struct abc {
    int x;
    int y;
};

union tunion {
    int z1;
    short int z2;
    char z3;
    struct abc z4;
};

// ---------------------------------------------------------------------------
// Variables that the routines touch
// ---------------------------------------------------------------------------

static int mstatic1;
static int mstatic2;
static int mcount;
static int period = 1000;
short int plot1 = -15000;
short int plot2;
float vfloat = 1.0f;
double vdouble = 1.0;
char vchar;
int vint = 1;
long int vlong;
char vtriplearray[2][3][4];
strtype1 ast;
strtype1 pLinkedListBuf[5];
enum enumtyp enumvar;
int (*funcptr)(void);
struct bfield vbfield;
static short int sinewave[630];
struct shortrecord vshortrecord;
union {
    unsigned char b[4];
    short unsigned int w[2];
    long unsigned int l[1];
} datas;
void (*monHook)(void);
extern void (*watchdogTrigger)(void);  // defined by the start-up
char flags[19];

// ---------------------------------------------------------------------------
// Variables that exist only to be shown and changed at the debugger
// ---------------------------------------------------------------------------

extern const char cstr1[17] = "Constant String1";
char defaultstring[5] = "test";
tdef1 vtdef1;
tdef2 vtdef2;
struct vstruct1_s vstruct1;
short int vshort;
char *vpchar;
short int *vpshort;
int *vpint;
long int *vplong;
unsigned char vuchar;
short unsigned int vushort;
unsigned int vuint;
long unsigned int vulong;
unsigned char *vpuchar;
short unsigned int *vpushort;
unsigned int *vpuint;
long unsigned int *vpulong;
unsigned char **vppuchar;
short unsigned int **vppushort;
unsigned int **vppuint;
long unsigned int **vppulong;
long unsigned int ***vpppulong;
long unsigned int ****vppppulong;
int varray[10];
tarray vtarray;
char vdarray[5];
char vdiarray[5] = "abcd";
char vdblarray[5][6];
structarray stra1;
struct struct4 stra2[5][5];
struct union1 aun;
struct struct2 str2;
struct struct6 str6;
struct abc def;
union tunion vunion;

// ---------------------------------------------------------------------------
// Storage-class and loop exercises
// ---------------------------------------------------------------------------

static void func1(int *intptr)
{
    *intptr = *intptr + 1;
}

void func2(void)
{
    static int fstatic = 44;
    static int fstatic2;
    register int regvar;
    int autovar;

    regvar = fstatic;
    autovar = regvar;
    autovar++;
    func1(&autovar);
    func1(&fstatic);
    for (regvar = 0; regvar <= 4; regvar++) {
        mstatic1 = mstatic1 + autovar * regvar;
    }
    fstatic = fstatic + mstatic1;
    fstatic2 = fstatic << 1;
    if (mcount < 500) {
        return;
    }
    func1(&fstatic2);
}

void func2a(void)
{
    register char regvar;
    char autovar;

    regvar = mstatic1;
    autovar = regvar;
    autovar++;
    for (regvar = 0; regvar <= 4; regvar++) {
        vchar = vchar + regvar * autovar;
    }
}

void func2b(void)
{
    register long int regvar;
    long int autovar;

    regvar = mstatic1;
    autovar = regvar;
    autovar++;
    for (regvar = 0; regvar <= 4; regvar++) {
        vlong = vlong + regvar * autovar;
    }
}

void func2c(void)
{
    register double regvar;
    double autovar;

    regvar = mstatic1;
    autovar = regvar;
    autovar = autovar + 1.0;
    for (regvar = 0.0; regvar < 5.0; regvar = regvar + 1.0) {
        vdouble = regvar * autovar + vdouble;
    }
}

void func2d(void)
{
    register short int regvar;
    short int autovar;

    regvar = mstatic1;
    autovar = regvar;
    autovar++;
    for (regvar = 0; regvar <= 4; regvar++) {
        vlong = vlong + regvar * autovar;
    }
}

static int *func9(void)
{
    static int stat1;
    register int reg1;
    int auto1;

    auto1 = stat1;
    for (reg1 = 0; reg1 <= 1; reg1++) {
        static int stat2;
        register int reg2;
        int auto2;

        auto2 = stat2;
        for (reg2 = 0; reg2 < reg1; reg2++) {
            func1(&stat1);
            func1(&auto1);
            func1(&stat2);
            func1(&auto2);
        }
    }
    return &stat1;
}

// Eighteen register locals: v17 accumulates, the others take turns as loop
// counters; i receives the accumulator half-way.
int func10(void)
{
    register int i;
    register int v1, v2, v3, v4, v5, v6, v7, v8;
    register int v9, v10, v11, v12, v13, v14, v15, v16;
    register int v17;

    v17 = 0;
    for (i = 0; i <= 2; i++) v17 = v17 + i;
    for (v1 = 0; v1 <= 2; v1++) v17 = v17 + v1;
    for (v2 = 0; v2 <= 2; v2++) v17 = v17 + v2;
    for (v3 = 0; v3 <= 2; v3++) v17 = v17 + v3;
    for (v4 = 0; v4 <= 2; v4++) v17 = v17 + v4;
    for (v5 = 0; v5 <= 2; v5++) v17 = v17 + v5;
    for (v6 = 0; v6 <= 2; v6++) v17 = v17 + v6;
    for (v7 = 0; v7 <= 2; v7++) v17 = v17 + v7;
    for (v8 = 0; v8 <= 2; v8++) v17 = v17 + v8;
    for (v9 = 0; v9 <= 2; v9++) v17 = v17 + v9;
    for (v10 = 0; v10 <= 2; v10++) v17 = v17 + v10;
    for (v11 = 0; v11 <= 2; v11++) v17 = v17 + v11;
    for (v12 = 0; v12 <= 2; v12++) v17 = v17 + v12;
    for (v13 = 0; v13 <= 2; v13++) v17 = v17 + v13;
    for (v14 = 0; v14 <= 2; v14++) v17 = v17 + v14;
    for (v15 = 0; v15 <= 2; v15++) v17 = v17 + v15;
    for (v16 = 0; v16 <= 2; v16++) v17 = v17 + v16;
    i = v17;
    for (v1 = 0; v1 <= 2; v1++) v17 = v17 + v1;
    for (v2 = 0; v2 <= 2; v2++) v17 = v17 + v2;
    for (v3 = 0; v3 <= 2; v3++) v17 = v17 + v3;
    for (v4 = 0; v4 <= 2; v4++) v17 = v17 + v4;
    for (v5 = 0; v5 <= 2; v5++) v17 = v17 + v5;
    for (v6 = 0; v6 <= 2; v6++) v17 = v17 + v6;
    for (v7 = 0; v7 <= 2; v7++) v17 = v17 + v7;
    for (v8 = 0; v8 <= 2; v8++) v17 = v17 + v8;
    for (v9 = 0; v9 <= 2; v9++) v17 = v17 + v9;
    for (v10 = 0; v10 <= 2; v10++) v17 = v17 + v10;
    for (v11 = 0; v11 <= 2; v11++) v17 = v17 + v11;
    for (v12 = 0; v12 <= 2; v12++) v17 = v17 + v12;
    for (v13 = 0; v13 <= 2; v13++) v17 = v17 + v13;
    for (v14 = 0; v14 <= 2; v14++) v17 = v17 + v14;
    for (v15 = 0; v15 <= 2; v15++) v17 = v17 + v15;
    for (v16 = 0; v16 <= 2; v16++) v17 = v17 + v16;
    return v17;
}

// ---------------------------------------------------------------------------
// Bit-field exercise: every member to 1, then every member to all ones,
// one member at a time so that stepping shows each change.
// ---------------------------------------------------------------------------

void func8(void)
{
    vbfield.a = 1;
    vbfield.b = 1;
    vbfield.c = 1;
    vbfield.d = 1;
    vbfield.e = 1;
    vbfield.f = 1;
    vbfield.g = 1;
    vbfield.h = 1;
    vbfield.i = 1;
    vbfield.j = 1;
    vbfield.k = 1;
    vbfield.l = 1;
    vbfield.m = 1;
    vbfield.n = 1;
    vbfield.o = 1;
    vbfield.p = 1;
    vbfield.q = 1;
    vbfield.r = 1;

    vbfield.a = -1;
    vbfield.b = -1;
    vbfield.c = -1;
    vbfield.d = -1;
    vbfield.e = -1;
    vbfield.f = -1;
    vbfield.g = -1;
    vbfield.h = -1;
    vbfield.i = -1;
    vbfield.j = -1;
    vbfield.k = 1;
    vbfield.l = 3;
    vbfield.m = 65535;
    vbfield.n = -1;
    vbfield.o = 255;
    vbfield.p = -1;
    vbfield.q = 63;
    vbfield.r = 1;
}

// ---------------------------------------------------------------------------
// Argument and result exercises
// ---------------------------------------------------------------------------

void func0(void)
{
}

static int func3(void)
{
    return 5;
}

struct struct1 func4(struct struct1 str)
{
    str.count = str.count + 1;
    return str;
}

int func5(int a, char b, long int c)
{
    return a + b * c;
}

float func6(float a, float b)
{
    vfloat = 1.0f;
    vfloat = -1.0f;
    vfloat = 10.0f;
    vfloat = 1.6f;
    return a * b;
}

double func7(double a, double b)
{
    vdouble = 1.0;
    vdouble = -1.0;
    vdouble = 10.0;
    vdouble = 1.6;
    return a * b;
}

// Cases 1 and 4, and 2 and 6, do the same with bodies of their own.
int func11(int x)
{
    switch (x) {
    case 1:
        x = x + 1;
        x = x << 1;
        return x * x;
    case 4:
        x = x + 1;
        x = x << 1;
        return x * x;
    case 2:
        return x + x;
    case 6:
        return x + x;
    case 3:
        return 0;
    default:
        return x;
    }
}

void func12(undefptr ptr)
{
    (*ptr)[0] = 1;
}

int func13(int a, int c, int e)
{
    int b, d, f;

    b = a + c + e;
    f = b + a;
    d = f * b;
    if (e > 0) {
        c = c + func13(b, f, e - 1);
    }
    return c + e + d;
}

int func14(char x1)
{
    return x1 << 1;
}

int func15(short int x1)
{
    return x1 << 1;
}

int func16(long int x1)
{
    return x1 << 1;
}

int func17(short int x1, short int x2)
{
    return x1 * x2;
}

int func18(short int x1, long int x2)
{
    return x1 * x2;
}

int func19(long int x1, short int x2)
{
    return x1 * x2;
}

int func20(short int x1, short int x2, short int x3)
{
    return x1 * x2 * x3;
}

int func21(long int x1, short int x2, short int x3)
{
    return x1 * x2 * x3;
}

int func22(short int x1, long int x2, short int x3)
{
    return x1 * x2 * x3;
}

int func23(short int x1, short int x2, long int x3)
{
    return x1 * x2 * x3;
}

char func24(void)
{
    return 55;
}

long int func25(void)
{
    return 12345678;
}

char *func26(void)
{
    static char x1[11] = "Babel Fish";
    return &x1[0];
}

struct struct1 func27(short int x1, short int x2)
{
    ast.count = x1 * x2;
    return ast;
}

struct shortrecord func28(struct shortrecord x)
{
    x.x = x.x + 1;
    x.y = x.x + 1;
    return x;
}

// ---------------------------------------------------------------------------
// Linked list of weekdays, rebuilt on every pass
// ---------------------------------------------------------------------------

void init_linked_list(void)
{
    static const char *text[7] = {
        "Monday", "Tuesday", "Wednesday", "Thursday",
        "Friday", "Saturday", "Sunday"
    };
    int i;
    const int last = 4;

    i = 0;
    ast.left = &pLinkedListBuf[0];
    ast.right = 0;
    ast.count = 0;
    ast.word = 0;
    for (i = 0; i <= last; i++) {
        if (i == last) {
            pLinkedListBuf[i].left = 0;
        } else {
            pLinkedListBuf[i].left = &pLinkedListBuf[i + 1];
        }
        if (i == 0) {
            pLinkedListBuf[i].right = &ast;
        } else {
            pLinkedListBuf[i].right = &pLinkedListBuf[i - 1];
        }
        pLinkedListBuf[i].count = i;
        pLinkedListBuf[i].word = text[i % 7];
    }
}

// ---------------------------------------------------------------------------
// Text encoder: each lower-case vowel becomes the next one in the cycle
// a -> e -> i -> o -> u -> a; upper-case vowels go through their lower case.
// ---------------------------------------------------------------------------

static char subst(char c)
{
    switch (c) {
    case 'a':
        return 'e';
    case 'e':
        return 'i';
    case 'i':
        return 'o';
    case 'o':
        return 'u';
    case 'u':
        return 'a';
    default:
        return c;
    }
}

static char *encode(char *str)
{
    int i;

    for (i = 0; str[i] != 0; i++) {
        char c;

        c = str[i];
        if (c >= 'A' && c <= 'Z') {
            c = c + 32;
            c = subst(c);
            c = c - 32;
        } else {
            c = subst(c);
        }
        str[i] = c;
    }
    return str;
}

// ---------------------------------------------------------------------------
// Prime sieve over the odd numbers 3 to 39: entry i stands for 2i + 3.
// ---------------------------------------------------------------------------

#define SIEVE_LAST 18

static int sieve(void)
{
    register int i;
    register int prime;
    register int k;
    int count;

    count = 0;
    for (i = 0; i <= SIEVE_LAST; i++) {
        flags[i] = TRUE;
    }
    for (i = 0; i <= SIEVE_LAST; i++) {
        if (flags[i] == FALSE) {
            continue;
        }
        prime = i + i + 3;
        k = i + prime;
        while (k <= SIEVE_LAST) {
            flags[k] = FALSE;
            k = k + prime;
        }
        count++;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Damped sine table, in integer arithmetic
// ---------------------------------------------------------------------------

// Fifth-order series of 23437.5 * sin(x / 10) over a quarter wave of 16
// steps; only the low six bits of x count.
int int_sin(unsigned int x)
{
    int sign;

    sign = 1;
    if (x & 0x20) {
        sign = -1;
    }
    x = x & 0x1F;
    if ((x & 0x10) && (x & 0xF)) {
        x = 16 - (x & 0xF);
    }
    return sign * (int)((x * 1200000 - x * x * x * 2000 + x * x * x * x * x) >> 9);
}

void func_sin(void)
{
    int x;

    for (x = 0; x < 628; x++) {
        sinewave[x] = int_sin((unsigned int)x) / (x / 32 + 1);
    }
}

// ---------------------------------------------------------------------------
// The main pass
// ---------------------------------------------------------------------------

static int test_cond_instr(int arg1, int arg2)
{
    int result;

    arg2 = arg1 - arg2;
    if (arg2 != 0) {
        arg2 = arg2 * arg1;
        arg2 = arg2 + 42;
        result = arg2 >> 1;
    } else {
        result = 0;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Work of the second core: count down, count the count-downs, for ever.
// No frame of its own, so it never touches its stack.
// ---------------------------------------------------------------------------

__attribute__((optimize("omit-frame-pointer")))
int background(void)
{
    static long int bcnt1;
    static long int bcnt2;

    bcnt2 = 0;
    bcnt1 = bcnt2;
    for (;;) {
        bcnt1 = 10000000;
        while (bcnt1 > 0) {
            bcnt1 = bcnt1 - 1;
        }
        bcnt2 = bcnt2 + 1;
    }
}

}  // extern "C"

int main(void)
{
    int j;
    short int inc;
    short int sign;
    char *p;

    func_sin();
    do {
        // 1, 2: hooks
        if (monHook != 0) {
            monHook();
        }
        if (watchdogTrigger != 0) {
            watchdogTrigger();
        }

        // 3: counters
        mstatic1 = 12;
        mstatic2 = 34;
        mcount = mcount + 1;

        // 4: waves; period is whatever the person at the debugger left
        inc = 60000 / period;
        if (mcount % period < period / 2) {
            sign = 1;
        } else {
            sign = -1;
        }
        plot1 = plot1 + sign * inc;
        plot2 = sign * 25000;

        // 5: array marks
        vtriplearray[0][0][0] = 1;
        vtriplearray[1][0][0] = 2;
        vtriplearray[0][1][0] = 3;
        vtriplearray[0][0][1] = 4;

        // 6: exercise sequence
        func2();
        func2a();
        func2b();
        func2c();
        func2d();
        funcptr = 0;
        funcptr = func3;
        init_linked_list();
        ast.count = 12345;
        ast.field1 = mstatic2 + 1;
        ast.field2 = 2;
        ast = func4(ast);
        j = funcptr();
    start:
        j = func5(j, 2, 3);
        if (j == 0) {
            goto start;
        }
        enumvar = enumx;
        vfloat = 2.0f;
        func6(vfloat, 3.0f);
        vdouble = 2.0;
        func7(vdouble, 3.0);
        func8();
        func9();
        func10();
        func11(5);
        func13(1, 2, 3);
        func14(55);
        func15(55);
        func16(55);
        func17(44, 55);
        func18(44, 55);
        func19(44, 55);
        func20(33, 44, 55);
        func21(33, 44, 55);
        func22(33, 44, 55);
        func23(33, 44, 55);
        j = func24();
        vlong = func25();
        p = func26();
        vshortrecord = func28(vshortrecord);
        encode(p);

        // 7: sieve; the count is always 11
        sieve();

        // 8
        mstatic1 = test_cond_instr(14, 14);
        mstatic2 = test_cond_instr(78, 55);

        // 9: byte, half-word and word patterns over the same four bytes
        datas.b[0] = 0x12;
        datas.b[1] = 0x12;
        datas.b[2] = 0x12;
        datas.b[3] = p[0];
        datas.w[0] = 0x1234;
        datas.w[1] = 0x1234;
        datas.l[0] = 0x12345678;
        datas.b[0] = 0x11;
        datas.b[1] = 0x11;
        datas.b[2] = 0x11;
        datas.b[3] = 0x11;
        datas.w[0] = 0x1122;
        datas.w[1] = 0x1122;
        datas.l[0] = 0x11223344;

        // 10: only a person at the debugger clears vint
    } while (vint != 0);
    return 0;
}
