"""Ctrl-C during SDO traffic ends the program. Each scenario runs 100 times, a new interpreter of
the kind running the tests per run, interrupted once at a random moment of its traffic and given
10 s to end (see ctrl_c_runs.py; run directly, it measures longer series)."""
import random
import sys

import pytest

from ctrl_c_runs import run_series

RUNS = 100

# PyPy's asyncio tasks and futures are pure Python: a KeyboardInterrupt raised inside its own
# running of a task can leave that task asleep for good, and asyncio.run then waits for it. The
# same programs without the library hang so too (here, of 500 runs: the upload loop 38 without
# the library and 6 with it, the uploads to three nodes 21 without and 25 with). Such hangs are
# asyncio's: they are shown, and only a rate far above those fails.
ASYNCIO_ALONE_AT_MOST = 20 if hasattr(sys, "pypy_version_info") else 0


@pytest.mark.parametrize("scenario", ["upload_loop", "three_nodes"])
def test_ctrl_c_during_sdo_traffic_ends_the_program(scenario):
    seed = random.randrange(1 << 30)
    outcomes = run_series(sys.executable, scenario, RUNS, seed=seed)
    hung = [o for o in outcomes if o.hung]
    odd = [o for o in outcomes if not o.hung and not o.ended_as_expected]
    asyncio_alone = [o for o in hung if o.inside_asyncio_alone()]
    for outcome in hung + odd:
        print("---- seed %d, %s" % (seed, "hung" if outcome.hung else "ended otherwise"))
        print(outcome.details)
    assert [o for o in hung if o not in asyncio_alone] == [], "hung with the library's part"
    assert len(asyncio_alone) <= ASYNCIO_ALONE_AT_MOST
    # A run that ended otherwise than by the KeyboardInterrupt's traceback (about 1 in 500 on
    # PyPy, not yet explained) is shown; one whose last line never came out fails.
    assert [o for o in odd if not o.printed_all] == []
