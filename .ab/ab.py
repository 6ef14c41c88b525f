import json, os, subprocess, sys
builds = sys.argv[1].split(",")
kinds = sys.argv[2].split(",")
rounds = int(sys.argv[3])
bench = os.path.join(builds[0], "can_bench")
measure = "/work/wt/bridge/bench/measure.py"
env = dict(os.environ)
env.pop("KIV_CANOPEN_SIMCAN", None)
resp = subprocess.Popen([bench, "responder", "vcan0"], stdout=subprocess.PIPE, text=True, env=env)
resp.stdout.readline()
def run(cmd, e):
    out = subprocess.run(cmd, env=e, capture_output=True, text=True, timeout=600)
    lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
    return lines[-1] if lines else "FAILED " + out.stderr[-300:]
for r in range(rounds):
    print("floor", run([bench, "floor", "vcan0", "3000"], env), flush=True)
    print("pycan", run(["/usr/bin/python3", measure, "pycan-exchange", "vcan0"], env), flush=True)
    print("pycan-send", run(["/usr/bin/python3", measure, "pycan-send", "vcan0"], env), flush=True)
    for b in builds:
        for tag, py in (("pypy", "/usr/bin/pypy3"), ("cpython", "/usr/bin/python3")):
            e = dict(env, PYTHONPATH=os.path.join(b, "py", tag), KIV_BUILD=b)
            for k in kinds:
                print(os.path.basename(os.path.dirname(b)), tag, k, run([py, measure, k, "vcan0"], e), flush=True)
resp.terminate()
