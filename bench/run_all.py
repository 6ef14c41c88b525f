"""Runs every benchmark in this machine and prints one table (Markdown) with ratios to the floor.

    run_all.py --iface vcan0 [--repeat N] [--quick]     on SocketCAN (scripts/bench runs it in a guest)
    run_all.py --simcan [--repeat N] [--quick]          on a fresh simulated network

Every run is a separate process: the C floor, python-can's exchange under CPython, the same
exchange on a bare asyncio loop under both interpreters (SocketCAN only), and the library under
PyPy and CPython, all against the same native responder. With --repeat each run
is repeated (the kinds taking turns) and the median of its figures is shown. --quick shrinks
every count and skips the warm-up (bench/measure.py), for a smoke test of the whole chain; its
figures mean nothing.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.environ.get("KIV_BUILD", os.path.join(ROOT, "build"))
CAN_BENCH = os.path.join(BUILD, "can_bench")
MEASURE = os.path.join(HERE, "measure.py")

INTERPRETERS = {"pypy": "/usr/bin/pypy3", "cpython": "/usr/bin/python3"}

# (name, program, arguments after IFACE, count for --quick)
KIV_RUNS = ["kiv-upload", "kiv-segmented", "kiv-gather8", "kiv-send", "kiv-burst", "kiv-recv",
            "kiv-recv-paced", "kiv-idle", "kiv-rss"]
PYCAN_RUNS = ["pycan-exchange", "pycan-send", "pycan-recv", "pycan-recv-paced"]
ASYNCIO_RUNS = ["asyncio-exchange"]  # SocketCAN only, like python-can's
QUICK = {"floor": 200, "kiv-upload": 100, "kiv-segmented": 3, "kiv-gather8": 10,
         "kiv-send": 200, "kiv-burst": 2000, "kiv-recv": 500, "kiv-recv-paced": 200, "kiv-idle": 1, "kiv-rss": 50,
         "pycan-exchange": 100, "pycan-send": 200, "pycan-recv": 500, "pycan-recv-paced": 200,
         "asyncio-exchange": 100}
FLOOR_COUNT = 5000
FAILED = []  # the runs that gave no figures


def last_json(text):
    for line in reversed(text.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError("no figures in: %r" % text[-500:])


def run(command, env):
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(command), done.returncode,
                                                    done.stderr[-2000:]))
    return last_json(done.stdout)


def measure_all(iface, env, repeat, quick, with_pycan):
    """{kind: [figures of each repetition]}, kinds such as "floor", "pycan-exchange",
    "kiv-upload/pypy"."""
    results = {}
    count = (lambda kind: [str(QUICK[kind])]) if quick else (lambda kind: [])
    responder = subprocess.Popen([CAN_BENCH, "responder", iface], env=env,
                                 stdout=subprocess.PIPE, text=True)
    try:
        if "ready" not in responder.stdout.readline():
            raise RuntimeError("the responder did not start")
        for _ in range(repeat):
            jobs = [("floor", [CAN_BENCH, "floor", iface,
                               str(QUICK["floor"] if quick else FLOOR_COUNT)])]
            if with_pycan:
                jobs += [(kind, [INTERPRETERS["cpython"], MEASURE, kind, iface] + count(kind))
                         for kind in PYCAN_RUNS]
            for kind in KIV_RUNS + (ASYNCIO_RUNS if with_pycan else []):
                for tag, interpreter in INTERPRETERS.items():
                    jobs.append(("%s/%s" % (kind, tag),
                                 [interpreter, MEASURE, kind, iface] + count(kind)))
            for kind, command in jobs:
                print("bench: %s" % kind, file=sys.stderr, flush=True)
                tag = kind.partition("/")[2]
                job_env = dict(env, PYTHONPATH=os.path.join(BUILD, "py", tag)) if tag else env
                try:
                    results.setdefault(kind, []).append(run(command, job_env))
                except (RuntimeError, subprocess.TimeoutExpired) as e:
                    print("bench: %s: %s" % (kind, e), file=sys.stderr, flush=True)
                    FAILED.append(kind)
    finally:
        responder.terminate()
        responder.wait()
    return results


# ---- the table ------------------------------------------------------------------------------

def median_of(results, kind, key):
    values = [r[key] for r in results.get(kind, []) if key in r]
    return statistics.median(values) if values else None


def number(value, digits=0):
    if value is None:
        return "-"
    return "{:,.{}f}".format(value, digits)


def ratio(value, base):
    if value is None or not base:
        return ""
    return " (%.1fx)" % (value / base)


def table(results, with_pycan):
    m = lambda kind, key: median_of(results, kind, key)
    floor = {key: m("floor", key) for key in ("median_us", "p99_us", "max_us", "cpu_us_per_op")}
    rows = []

    def row(what, floor_cell, pycan_cell, kiv_cell):
        rows.append([what, floor_cell, pycan_cell if with_pycan else "-",
                     kiv_cell("pypy"), kiv_cell("cpython")])

    def per_interpreter(kind, key, base, digits=0):
        """The cells of `kind` run under each interpreter: the figure and its ratio to `base`."""
        return lambda tag: (number(m("%s/%s" % (kind, tag), key), digits)
                            + ratio(m("%s/%s" % (kind, tag), key), base))

    def rtt_row(what, key, kind, digits=0, base=None):
        base = floor.get(key) if base is None else base
        row(what, number(floor.get(key), digits) if base else "-",
            number(m("pycan-exchange", key), digits) + ratio(m("pycan-exchange", key), base),
            per_interpreter(kind, key, base, digits))

    rtt_row("upload round trip, median (us)", "median_us", "kiv-upload")
    rtt_row("upload round trip, p99 (us)", "p99_us", "kiv-upload")
    rtt_row("upload round trip, max (us)", "max_us", "kiv-upload")
    rtt_row("upload CPU per op (us)", "cpu_us_per_op", "kiv-upload")
    for what, key in (("asyncio alone: raw-socket exchange, median (us)", "median_us"),
                      ("asyncio alone: CPU per exchange (us)", "cpu_us_per_op")):
        row(what, "-", "-", per_interpreter("asyncio-exchange", key, floor.get(key)))
    row("uploads failed (of %s)" % number(_count(results, "kiv-upload/pypy")), "-", "-",
        lambda tag: number(m("kiv-upload/" + tag, "failed")))
    row("context switches per upload", "-", number(m("pycan-exchange", "switches_per_op"), 1),
        lambda tag: number(m("kiv-upload/" + tag, "switches_per_op"), 1))
    row("segmented 1 KiB upload, median (ms)", "-", "-",
        lambda tag: number(_ms(m("kiv-segmented/" + tag, "median_us")), 2))
    row("8 uploads to 8 nodes gathered, median (ms)", "-", "-",
        lambda tag: number(_ms(m("kiv-gather8/" + tag, "median_us")), 2))
    row("send, one awaited at a time: frames/s (failed)", "-", number(m("pycan-send", "rate")),
        lambda tag: "%s (%s)" % (number(m("kiv-send/" + tag, "rate")),
                                 number(m("kiv-send/" + tag, "failed"))))
    row("send CPU per frame (us)", "-", number(m("pycan-send", "cpu_us_per_op"), 1),
        lambda tag: number(m("kiv-send/" + tag, "cpu_us_per_op"), 1))
    row("burst of un-awaited sends: frames/s on the bus (failed)", "-", "-",
        lambda tag: "%s (%s)" % (number(m("kiv-burst/" + tag, "rate")),
                                 number(m("kiv-burst/" + tag, "failed"))))
    sender = m("pycan-recv", "sender_rate") or m("kiv-recv/pypy", "sender_rate")
    row("recv under a C sender's burst: frames lost", number(sender) + " frames/s",
        number(m("pycan-recv", "lost")), lambda tag: number(m("kiv-recv/" + tag, "lost")))
    paced = m("pycan-recv-paced", "sender_rate") or m("kiv-recv-paced/pypy", "sender_rate")
    row("recv under a paced C sender: frames lost", number(paced) + " frames/s",
        number(m("pycan-recv-paced", "lost")),
        lambda tag: number(m("kiv-recv-paced/" + tag, "lost")))
    row("idle started KivCO: % of a core", "-", "-",
        lambda tag: number(m("kiv-idle/" + tag, "cpu_percent"), 2))
    row("idle started KivCO: context switches/s", "-", "-",
        lambda tag: number(m("kiv-idle/" + tag, "switches_per_s"), 1))
    row("RSS over the bare interpreter (MiB)", "-", "-",
        lambda tag: number(_mib(m("kiv-rss/" + tag, "over_bare_kib")), 1))

    header = ["what", "C floor", "python-can (CPython)", "kiv_canopen PyPy",
              "kiv_canopen CPython"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def _count(results, kind):
    runs = results.get(kind, [])
    return runs[0].get("count") if runs else None


def _ms(us):
    return None if us is None else us / 1000.0


def _mib(kib):
    return None if kib is None else kib / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--iface", help="a SocketCAN interface that is up (vcan0)")
    where.add_argument("--simcan", action="store_true", help="a fresh simulated network")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", help="also write every figure to this file")
    args = parser.parse_args()

    env = dict(os.environ, KIV_BUILD=BUILD)
    directory = None
    if args.simcan:
        directory = tempfile.mkdtemp(prefix="kivb", dir="/tmp")
        subprocess.run([os.path.join(BUILD, "simcan"), "--dir", directory, "add", "can0"],
                       check=True)
        env["KIV_CANOPEN_SIMCAN"] = directory
        iface = "can0"
    else:
        env.pop("KIV_CANOPEN_SIMCAN", None)
        iface = args.iface
    if args.quick:
        env["KIV_BENCH_WARMUP"] = "0"
    try:
        results = measure_all(iface, env, args.repeat, args.quick, with_pycan=not args.simcan)
    finally:
        if directory:
            shutil.rmtree(directory, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    print(table(results, with_pycan=not args.simcan))
    if FAILED:
        sys.exit("bench: no figures from: " + ", ".join(FAILED))


if __name__ == "__main__":
    main()
