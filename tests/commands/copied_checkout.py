"""The build commands in a copy of a built checkout, as a newcomer meets them.

usage: copied_checkout.py <checkout> <host build tree> <image directory>

The copy is made with `cp -a`, build trees included, whose caches and
generated files name the original's directories. Checked:
  - `make run` in the copy, after a source file changed there, stops with a
    message that says what to run, builds nothing and leaves the original's
    images alone;
  - with the stale trees removed as the message says and a compile error in
    the copy's demonstration, `make run` stops with the compiler's error and
    a non-zero status instead of running old images.
"""
import os
import shutil
import subprocess
import sys
import tempfile

checkout, host_tree, image_dir = (os.path.realpath(p) for p in sys.argv[1:4])
failures = []


def check(condition, what, output=""):
    if not condition:
        failures.append(what)
        print("FAIL: " + what)
        if output:
            print("---- output ----\n" + output + "---- end ----")


def make(copy, *goals):
    # ctest may run under make: the copy's make must not join that make's
    # jobserver or inherit its goal.
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "SIEVE_MAKE_GOAL")}
    done = subprocess.run(["make", *goals], cwd=copy, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    return done.returncode, done.stdout.decode(errors="replace")


def copy_build(source, target):
    # As cp -a does (links kept, times kept), except that a file that goes
    # away while it is copied is left out: other tests of the same run create
    # and remove files in the build directory meanwhile.
    def copy_file(src, dst):
        try:
            shutil.copy2(src, dst, follow_symlinks=False)
        except FileNotFoundError:
            pass

    try:
        shutil.copytree(source, target, symlinks=True, copy_function=copy_file)
    except shutil.Error as err:
        gone = [e for e in err.args[0] if "No such file or directory" in str(e[2])]
        if len(gone) != len(err.args[0]):
            raise


def copy_checkout(where):
    # cp -a, as a person would copy it, build trees included; the engine's
    # prefix is shared instead (large, and only read here).
    copy = os.path.join(where, "copy")
    os.mkdir(copy)
    names = [n for n in os.listdir(checkout) if n not in (".git", ".deps", "build")]
    subprocess.run(["cp", "-a", *[os.path.join(checkout, n) for n in names], copy], check=True)
    copy_build(os.path.join(checkout, "build"), os.path.join(copy, "build"))
    os.symlink(os.path.realpath(os.path.join(checkout, ".deps")), os.path.join(copy, ".deps"))
    return copy


def stamps(directory=image_dir):
    return {f: os.stat(os.path.join(directory, f)).st_mtime_ns
            for f in ("sieve.elf", "sieve-nowdg.elf") if os.path.exists(os.path.join(directory, f))}


if not all(os.path.exists(os.path.join(checkout, "build", t, "CMakeCache.txt")) for t in ("fw", "host")):
    print("no build trees in %s/build (built without make): nothing to copy" % checkout)
    sys.exit(77)

with tempfile.TemporaryDirectory(prefix="sieve-copied-checkout-") as where:
    copy = copy_checkout(where)
    os.utime(os.path.join(copy, "demo", "sieve.cpp"))
    before, copied = stamps(), stamps(os.path.join(copy, "build"))

    status, out = make(copy, "run")
    check(status != 0, "make run in the copy succeeded", out)
    check("rm -rf build/fw build/host && make run" in out,
          "make run does not say what to run", out)
    check("configured for the checkout in %s" % checkout in out,
          "make run does not name the checkout the trees belong to", out)
    check("all as expected" not in out, "make run ran the old images", out)
    check(stamps(os.path.join(copy, "build")) == copied,
          "make run linked images in the copy from the stale trees")
    check(stamps() == before, "the original's images changed")

    shutil.rmtree(os.path.join(copy, "build", "fw"))
    shutil.rmtree(os.path.join(copy, "build", "host"))
    with open(os.path.join(copy, "demo", "sieve.cpp"), "a") as f:
        f.write("\nint a_copy_that_does_not_compile = ;\n")
    status, out = make(copy, "run")
    check(status != 0, "make run succeeded although the demonstration does not compile", out)
    check("a_copy_that_does_not_compile" in out and "error" in out,
          "make run does not show the compiler's error", out)
    check("all as expected" not in out, "make run ran images after a failed build", out)
    check(stamps() == before, "the original's images changed")

if failures:
    print("%d failed: %s" % (len(failures), "; ".join(failures)))
    sys.exit(1)
print("copied checkout: refused with the command to run; a failed build stops make run")
