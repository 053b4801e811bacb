"""Runs the simulator's libFuzzer targets for a while and prints what they did.

  run_fuzz.py --bin-dir DIR --work-dir DIR --image ELF --seconds N TARGET... | all

Each target first runs its regression inputs (tests/fuzz/regressions/TARGET,
inputs that once failed), then fuzzes for N seconds from the seed corpus
(tests/fuzz/corpus/TARGET) and what earlier runs found (WORK/TARGET/corpus).
Targets run side by side. A failure leaves its input in WORK/TARGET/; once
fixed, that input goes into regressions/TARGET so that it is run every time.
Exit status: 0 all clean, 1 a target failed, 77 skipped (--skip-reason).
"""
import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TARGETS = ["framing", "session", "board_session", "elf", "debuginfo", "symbols"]
# Seed corpora under corpus/: a recorded gdb-multiarch session for the
# targets that read a connection, the images and broken copies for the loader.
# The debug-information and symbol targets are seeded from the two images
# themselves (made_seeds), not from files kept here.
SEEDS = {"framing": "gdb", "session": "gdb", "board_session": "gdb", "elf": "elf"}
# Longest input each is given: the framing and the packet handling are
# explored faster on a few packets than on the whole recorded session, which
# the board session keeps (its load and runs); the loader takes whole images.
MAX_LEN = {"framing": 4096, "session": 4096, "board_session": 24576, "elf": 65536, "debuginfo": 65536,
           "symbols": 16384}


def made_seeds(name, args, work):
    """Seeds cut from sieve.elf and sieve-nowdg.elf: for debuginfo their
    .debug_info, .debug_abbrev and .debug_str behind two lengths, for
    symbols their .strtab."""
    sys.path.insert(0, os.path.join(HERE, "..", "trace"))
    import struct
    from craft_images import sections
    out = os.path.join(work, "seeds")
    os.makedirs(out, exist_ok=True)
    for image in (args.image, os.path.join(os.path.dirname(args.image), "sieve-nowdg.elf")):
        elf = open(image, "rb").read()
        _, _, by_name = sections(elf)

        def data(section):
            h = by_name[section][1]
            return elf[h[4]:h[4] + h[5]]
        if name == "debuginfo":
            info, abbrev, strings = data(".debug_info"), data(".debug_abbrev"), data(".debug_str")
            seed = struct.pack("<II", len(info), len(abbrev)) + info + abbrev + strings
        else:
            seed = data(".strtab")
        with open(os.path.join(out, os.path.basename(image) + ".seed"), "wb") as f:
            f.write(seed)
    return out


def files_in(path):
    if not os.path.isdir(path):
        return []
    return sorted(os.path.join(path, f) for f in os.listdir(path)
                  if not f.startswith(".") and os.path.isfile(os.path.join(path, f)))


def start(name, args):
    binary = os.path.join(args.bin_dir, "fuzz_" + name)
    work = os.path.join(args.work_dir, name)
    corpus = os.path.join(work, "corpus")
    os.makedirs(corpus, exist_ok=True)
    env = dict(os.environ, SIEVE_FUZZ_IMAGE=args.image)
    log = open(os.path.join(work, "log.txt"), "w+b")
    # The regression inputs as plain runs first, then the campaign.
    script = []
    regressions = files_in(os.path.join(HERE, "regressions", name))
    if regressions:
        script.append([binary, "-runs=1"] + regressions)
    seeds = os.path.join(HERE, "corpus", SEEDS[name]) if name in SEEDS else made_seeds(name, args, work)
    script.append([binary, "-max_total_time=%d" % args.seconds, "-max_len=%d" % MAX_LEN[name],
                   "-timeout=20", "-rss_limit_mb=3072",
                   "-print_final_stats=1", "-artifact_prefix=" + work + "/", corpus, seeds])
    return {"name": name, "binary": binary, "script": script, "log": log, "env": env,
            "regressions": len(regressions), "proc": None, "step": 0, "status": None,
            "started": time.monotonic()}


def advance(job):
    """Starts the job's next command; False when it has none left or one failed."""
    if job["proc"] is not None:
        rc = job["proc"].poll()
        if rc is None:
            return True
        if rc != 0:
            job["status"] = rc
            return False
        job["step"] += 1
    if job["step"] >= len(job["script"]):
        job["status"] = 0
        return False
    job["proc"] = subprocess.Popen(job["script"][job["step"]], stdin=subprocess.DEVNULL,
                                   stdout=job["log"], stderr=subprocess.STDOUT, env=job["env"])
    return True


def summary(job):
    job["log"].seek(0)
    text = job["log"].read().decode(errors="replace")
    runs = re.findall(r"stat::number_of_executed_units:\s*(\d+)", text)
    cov = re.findall(r"\bcov: (\d+) ft: (\d+) corp: (\d+)", text)
    secs = time.monotonic() - job["started"]
    return text, {
        "runs": int(runs[-1]) if runs else 0,
        "cov": cov[-1][0] if cov else "-",
        "features": cov[-1][1] if cov else "-",
        "corpus": cov[-1][2] if cov else "-",
        "seconds": secs,
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin-dir", required=True)
    p.add_argument("--work-dir", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--seconds", type=int, default=7)
    p.add_argument("--skip-reason", default="")
    p.add_argument("targets", nargs="+")
    args = p.parse_args()
    if args.skip_reason:
        print("fuzz: skipped: " + args.skip_reason)
        return 77
    names = TARGETS if args.targets == ["all"] else args.targets
    for name in names:
        if name not in TARGETS:
            print("fuzz: no target '%s' (targets: %s)" % (name, ", ".join(TARGETS)))
            return 2
        binary = os.path.join(args.bin_dir, "fuzz_" + name)
        if not os.access(binary, os.X_OK):
            print("fuzz: %s is not built (build the host tree: make build)" % binary)
            return 1
    jobs = [start(n, args) for n in names]
    running = list(jobs)
    while running:
        running = [j for j in running if advance(j)]
        time.sleep(0.2)
    failed = False
    print("%-14s %10s %8s %8s %8s %7s  %s" % ("target", "runs", "cov", "ft", "corpus", "s", "result"))
    for job in jobs:
        text, s = summary(job)
        ok = job["status"] == 0
        failed |= not ok
        result = "clean (%d regression inputs)" % job["regressions"] if ok else "FAILED, status %s" % job["status"]
        print("%-14s %10d %8s %8s %8s %7.0f  %s" % (job["name"], s["runs"], s["cov"], s["features"], s["corpus"],
                                                     s["seconds"], result))
        if not ok:
            artifacts = re.findall(r"Test unit written to (\S+)", text)
            print("--- %s log (tail) ---\n%s" % (job["name"], "\n".join(text.splitlines()[-60:])))
            for a in artifacts:
                print("fuzz: the failing input is %s; once fixed, add it to %s" %
                      (a, os.path.join(HERE, "regressions", job["name"]) + "/"))
    return 1 if failed else 0


sys.exit(main())
