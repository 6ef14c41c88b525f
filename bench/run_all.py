"""Runs every benchmark in this machine and prints one table (Markdown) with ratios to the floor.

    run_all.py --iface vcan0 [--nodes-iface vcan1] [--repeat N] [--quick] [--pypy PATH]
                                                  on SocketCAN (scripts/bench runs it in a guest)
    run_all.py --simcan [--repeat N] [--quick] [--pypy PATH]
                                                  on a fresh simulated network

Every run is a separate process: the C floor, the library's core on its runtime without Python
(kiv_native), python-can's exchange under CPython (SocketCAN only), the same exchange on a bare
asyncio loop under both interpreters, and the library under PyPy and CPython, all against the
same native responder; the gathered uploads to 40 and 126 nodes run against as many sdo_node
processes on an interface of their own (--nodes-iface; on the simulated network one is made).
With --repeat each run is repeated (the kinds taking turns) and the median of its figures is
shown. --quick shrinks every count and skips the warm-up (bench/measure.py), for a smoke test of
the whole chain; its figures mean nothing. --pypy: another PyPy (a 32-bit one for a 32-bit
build); CPython runs only when the build has its module. The table's last rows set the figures
against each other (the ratios the library is held to).

On the simulated network the run holds the CPUs out of deep idle states, as latency benchmarks
do (/dev/cpu_dma_latency at 0 while it runs; it says when it cannot): there a thread's wake-up
then costs what it costs on a busy machine, not an idle CPU's exit latency.
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.environ.get("KIV_BUILD", os.path.join(ROOT, "build"))
CAN_BENCH = os.path.join(BUILD, "can_bench")
KIV_NATIVE = os.path.join(BUILD, "kiv_native")
MEASURE = os.path.join(HERE, "measure.py")

INTERPRETERS = {"pypy": "/usr/bin/pypy3", "cpython": "/usr/bin/python3"}

# (name, program, arguments after IFACE, count for --quick)
KIV_RUNS = ["kiv-upload", "kiv-segmented", "kiv-gather8", "kiv-send", "kiv-burst",
            "kiv-gather-sends", "kiv-recv", "kiv-recv-paced", "kiv-idle", "kiv-rss",
            "asyncio-exchange"]
NODES_RUNS = ["kiv-nodes40", "kiv-nodes126"]  # on the nodes' own interface
PYCAN_RUNS = ["pycan-exchange", "pycan-send", "pycan-recv", "pycan-recv-paced"]
QUICK = {"floor": 200, "native": [200, 1000], "kiv-upload": 100, "kiv-segmented": 3,
         "kiv-gather8": 10, "kiv-send": 200, "kiv-burst": 2000, "kiv-gather-sends": 2,
         "kiv-nodes40": 3, "kiv-nodes126": 2, "kiv-recv": 500, "kiv-recv-paced": 200,
         "kiv-idle": 1, "kiv-rss": 50, "pycan-exchange": 100, "pycan-send": 200,
         "pycan-recv": 500, "pycan-recv-paced": 200, "asyncio-exchange": 100}
QUEUE_CAPACITY = 128
SEND_LIMIT_S = 0.020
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


def hold_off_deep_idle():
    """Keeps the CPUs out of deep idle states while the returned file stays open (the kernel's
    PM QoS request: a 32-bit latency of 0 written to /dev/cpu_dma_latency), or None when the
    file cannot be opened."""
    try:
        held = open("/dev/cpu_dma_latency", "wb", buffering=0)
        held.write(struct.pack("=i", 0))
    except OSError as e:
        print("bench: deep idle states NOT held off (/dev/cpu_dma_latency: %s); wake-ups of an "
              "idle CPU count in" % (e.strerror or e), file=sys.stderr, flush=True)
        return None
    print("bench: deep idle states held off for the run (/dev/cpu_dma_latency = 0)",
          file=sys.stderr, flush=True)
    return held


def measure_all(iface, nodes_iface, env, repeat, quick, interpreters, with_pycan):
    """{kind: [figures of each repetition]}, kinds such as "floor", "native", "pycan-exchange",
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
                               str(QUICK["floor"] if quick else FLOOR_COUNT)]),
                    ("native", [KIV_NATIVE, iface] + ([str(n) for n in QUICK["native"]]
                                                      if quick else []))]
            if with_pycan:
                jobs += [(kind, [INTERPRETERS["cpython"], MEASURE, kind, iface] + count(kind))
                         for kind in PYCAN_RUNS]
            kinds = [(kind, iface) for kind in KIV_RUNS]
            if nodes_iface:
                kinds += [(kind, nodes_iface) for kind in NODES_RUNS]
            for kind, where in kinds:
                for tag, interpreter in interpreters.items():
                    jobs.append(("%s/%s" % (kind, tag),
                                 [interpreter, MEASURE, kind, where] + count(kind)))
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


def native_cell(results, key, digits=0, base=None):
    """The native core's figure, direct / cross-thread (with the cross-thread one's ratio)."""
    direct = median_of_nested(results, "native", "upload_direct" if "upload" in key else
                              "send_direct", key.split(":")[-1])
    crossed = median_of_nested(results, "native", "upload_cross" if "upload" in key else
                               "send_cross", key.split(":")[-1])
    if direct is None and crossed is None:
        return "-"
    return "%s / %s%s" % (number(direct, digits), number(crossed, digits), ratio(crossed, base))


def median_of_nested(results, kind, run, key):
    values = [r[run][key] for r in results.get(kind, []) if key in r.get(run, {})]
    return statistics.median(values) if values else None


def table(results, with_pycan):
    m = lambda kind, key: median_of(results, kind, key)
    floor = {key: m("floor", key) for key in ("median_us", "p99_us", "max_us", "cpu_us_per_op")}
    rows = []

    def row(what, floor_cell, pycan_cell, kiv_cell, native="-"):
        rows.append([what, floor_cell, native, pycan_cell if with_pycan else "-",
                     kiv_cell("pypy"), kiv_cell("cpython")])

    def per_interpreter(kind, key, base, digits=0):
        """The cells of `kind` run under each interpreter: the figure and its ratio to `base`."""
        return lambda tag: (number(m("%s/%s" % (kind, tag), key), digits)
                            + ratio(m("%s/%s" % (kind, tag), key), base))

    def rtt_row(what, key, kind, digits=0, base=None, native="-"):
        base = floor.get(key) if base is None else base
        row(what, number(floor.get(key), digits) if base else "-",
            number(m("pycan-exchange", key), digits) + ratio(m("pycan-exchange", key), base),
            per_interpreter(kind, key, base, digits), native)

    rtt_row("upload round trip, median (us)", "median_us", "kiv-upload",
            native=native_cell(results, "upload:median_us", 1, floor.get("median_us")))
    rtt_row("upload round trip, p99 (us)", "p99_us", "kiv-upload",
            native=native_cell(results, "upload:p99_us", 1, floor.get("p99_us")))
    rtt_row("upload round trip, max (us)", "max_us", "kiv-upload")
    rtt_row("upload CPU per op (us)", "cpu_us_per_op", "kiv-upload",
            native=native_cell(results, "upload:cpu_us_per_op", 1, floor.get("cpu_us_per_op")))
    for what, key in (("asyncio alone: the same exchange, median (us)", "median_us"),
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
    for n in (40, 126):
        kind = "kiv-nodes%d/" % n
        row("%d uploads to %d nodes gathered, median (ms) (failed)" % (n, n), "-", "-",
            lambda tag: "%s (%s of %s)" % (number(_ms(m(kind + tag, "median_us")), 2),
                                           number(m(kind + tag, "failed")),
                                           number(_first(results, kind + tag, "uploads"))))
    row("send, one awaited at a time: frames/s (failed)", "-", number(m("pycan-send", "rate")),
        lambda tag: "%s (%s)" % (number(m("kiv-send/" + tag, "rate")),
                                 number(m("kiv-send/" + tag, "failed"))),
        native=native_cell(results, "send:rate"))
    row("send CPU per frame (us)", "-", number(m("pycan-send", "cpu_us_per_op"), 1),
        lambda tag: number(m("kiv-send/" + tag, "cpu_us_per_op"), 1),
        native=native_cell(results, "send:cpu_us_per_op", 1))
    row("link's write rate with a backlog, R (frames/s)", "-", "-", lambda tag: "-",
        native=number(m("native", "bus_rate")))
    row("burst of un-awaited sends: frames/s on the bus (failed)", "-", "-",
        lambda tag: "%s (%s)" % (number(m("kiv-burst/" + tag, "rate")),
                                 number(m("kiv-burst/" + tag, "failed"))))
    row("burst: time to issue, T (ms); bound 128 + R x (T + 20 ms)", "-", "-",
        lambda tag: "%s; %s" % (number(_ms(_us(m("kiv-burst/" + tag, "issue_s"))), 0),
                                number(burst_bound(results, tag))))
    row("gather of 1,000 sends: failed (of)", "-", "-",
        lambda tag: "%s (%s)" % (number(m("kiv-gather-sends/" + tag, "failed")),
                                 number(_first(results, "kiv-gather-sends/" + tag, "sends"))))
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

    # The figures set against each other, with the bound each is held to, in the library's
    # columns of the same table.
    rows += [[what, "-", "-", "-", pypy, cpython] for what, pypy, cpython in ratios(results)]
    header = ["what", "C floor", "native core: direct / cross-thread", "python-can (CPython)",
              "kiv_canopen PyPy", "kiv_canopen CPython"]
    return markdown(header, rows)


def markdown(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def burst_bound(results, tag):
    """128 + R x (T + 20 ms): what the queue could have taken while the burst was issued and
    the last send waited, R measured by the native run."""
    rate = median_of(results, "native", "bus_rate")
    issue = median_of(results, "kiv-burst/" + tag, "issue_s")
    if rate is None or issue is None:
        return None
    return QUEUE_CAPACITY + rate * (issue + SEND_LIMIT_S)


def ratios(results):
    """The figures set against each other, with the bound each is held to: rows of (what, PyPy's
    cell, CPython's cell)."""
    m = lambda kind, key: median_of(results, kind, key)
    native_cross_cpu = median_of_nested(results, "native", "upload_cross", "cpu_us_per_op")
    rows = []

    def row(what, cell):
        rows.append([what, cell("pypy"), cell("cpython")])

    def over(kind, key, base):
        return lambda tag: _times(m(kind + tag, key), base(tag))

    row("upload median / asyncio alone's median (<= 2x)",
        over("kiv-upload/", "median_us", lambda tag: m("asyncio-exchange/" + tag, "median_us")))
    row("upload CPU / the native core's cross-thread upload CPU (<= 2x)",
        over("kiv-upload/", "cpu_us_per_op", lambda tag: native_cross_cpu))
    row("upload CPU / the C floor's CPU (<= 2x)",
        over("kiv-upload/", "cpu_us_per_op", lambda tag: m("floor", "cpu_us_per_op")))
    row("awaited send: CPU per frame (<= 10 us)",
        lambda tag: number(m("kiv-send/" + tag, "cpu_us_per_op"), 1))

    def burst_share(tag):
        # No more can pass than were sent: a slow issue makes a bound beyond the burst.
        bound = burst_bound(results, tag)
        passed = m("kiv-burst/" + tag, "passed")
        first = results.get("kiv-burst/" + tag, [{}])[0]
        if not bound or passed is None or "passed" not in first:
            return "-"
        reachable = min(bound, first["passed"] + first["failed"])
        return "%s of %s (%.0f %%)" % (number(passed), number(reachable), 100.0 * passed / reachable)

    row("burst of un-awaited sends: passed / the smaller of the burst and "
        "128 + R x (T + 20 ms) (>= 90 %)", burst_share)
    row("gather of 1,000 sends: failed (0)",
        lambda tag: number(m("kiv-gather-sends/" + tag, "failed")))
    row("40 nodes gathered: uploads failed (0)",
        lambda tag: number(m("kiv-nodes40/" + tag, "failed")))
    row("126 nodes gathered: uploads failed",
        lambda tag: number(m("kiv-nodes126/" + tag, "failed")))
    return rows


def _times(value, base):
    if value is None or not base:
        return "-"
    return "%.2fx" % (value / base)


def _count(results, kind):
    return _first(results, kind, "count")


def _first(results, kind, key):
    runs = results.get(kind, [])
    return runs[0].get(key) if runs else None


def _us(seconds):
    return None if seconds is None else seconds * 1e6


def _ms(us):
    return None if us is None else us / 1000.0


def _mib(kib):
    return None if kib is None else kib / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--iface", help="a SocketCAN interface that is up (vcan0)")
    where.add_argument("--simcan", action="store_true", help="a fresh simulated network")
    parser.add_argument("--nodes-iface",
                        help="where the gathered uploads to 40 and 126 nodes run (SocketCAN)")
    parser.add_argument("--pypy", default=INTERPRETERS["pypy"])
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", help="also write every figure to this file")
    args = parser.parse_args()

    env = dict(os.environ, KIV_BUILD=BUILD)
    directory = None
    held = None
    interpreters = {"pypy": args.pypy}
    if os.path.isdir(os.path.join(BUILD, "py", "cpython")):
        interpreters["cpython"] = INTERPRETERS["cpython"]
    if args.simcan:
        directory = tempfile.mkdtemp(prefix="kivb", dir="/tmp")
        for name in ("can0", "can1"):
            subprocess.run([os.path.join(BUILD, "simcan"), "--dir", directory, "add", name],
                           check=True)
        env["KIV_CANOPEN_SIMCAN"] = directory
        iface, nodes_iface = "can0", "can1"
        held = hold_off_deep_idle()
    else:
        env.pop("KIV_CANOPEN_SIMCAN", None)
        iface, nodes_iface = args.iface, args.nodes_iface
    if args.quick:
        env["KIV_BENCH_WARMUP"] = "0"
    try:
        results = measure_all(iface, nodes_iface, env, args.repeat, args.quick, interpreters,
                              with_pycan=not args.simcan)
    finally:
        if directory:
            shutil.rmtree(directory, ignore_errors=True)
        if held:
            held.close()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    print(table(results, with_pycan=not args.simcan))
    if FAILED:
        sys.exit("bench: no figures from: " + ", ".join(FAILED))


if __name__ == "__main__":
    main()
