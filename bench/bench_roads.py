"""What each native road buys: every workload of bench/ and every example, with every road on
and with each road it goes through switched off alone (ZK_ENCODER_NATIVE_ROUTES=off:<road>), in
one run, and the factor each road buys there (its time with the road off over its time with every
road on).

Which roads a workload goes through is read from the library's probe (how often each road was
tried while on) in its first run with every road on; a road a workload never tries buys it
nothing, and is not measured there. The workloads are those of the other bench/ scripts at
smaller sizes (a road switched off can make a workload quadratic, and the whole run should take
a few minutes), and the examples' `main()`:
- bench_rows: the random LP of 4-term rows, one `add_constraint` per row (both generations);
- bench_lp1: the transport LP with for-all texts ("grouped") and with one product per route;
- bench_quadratic: a quadratic target of products `x[i]*x[i] + 0.5*x[i]*x[j] - x[i]` by `sum()`,
  by `+=` and with `sumexp` (second generation), and by `SumIt` (first generation);
- bench_lp2: the random LP as blocks and the transport LP as sums of blocks;
- bench_nqueens and bench_dumper: the pseudo-Boolean queens model, and clause templates dumped;
- the examples, each `main()` with its printing silenced (their models are small: the time is
  mostly the solver's and the interpreter's, so a road buys little there).

Every measurement runs in a fresh interpreter of its own (the road's switch is read when the
package loads); the figure is the workload's own: the seconds to the solver less HiGHS's run
where the bench/ script reports that (the models are handed over with time_limit=0), the whole
call otherwise. The runs go round the workloads and switches in turn, `--repeat` rounds, so that a
change in the machine's load falls on all alike; each figure is the median of its runs, and
"spread" the largest of (slowest - fastest) / median over the two figures of a factor.

Usage: bench_roads.py [--repeat 5] [--only WORKLOAD,...] [--json FILE]
"""

import argparse
import contextlib
import io
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLES = HERE.parent / "examples"
SWITCH = "ZK_ENCODER_NATIVE_ROUTES"
TIME_LIMIT = 0.0


# ---------------------------------------------------------------------------------------------
# Workloads: each runs once and returns its seconds.

def bench_module(name):
    sys.path.insert(0, str(HERE))
    import importlib
    return importlib.import_module(name)


def to_solver(result):
    """The seconds to the solver, less HiGHS's run, of a bench/ route's report."""
    return result[0]


def rows(generation, n=10_000):
    def run():
        b = bench_module("bench_rows")
        data = b.inputs(n)
        fn = b.route_lp2 if generation == 2 else b.route_lp1
        return to_solver(fn(n, data, time.perf_counter, TIME_LIMIT))
    return run


def lp1_transport(target, side=100):
    def run():
        b = bench_module("bench_lp1")
        data = b.inputs(side, side)
        return to_solver(b.route_lp1([side, side], data, time.perf_counter, TIME_LIMIT,
                                     target=target))
    return run


def quadratic(route, products=4_000):
    def run():
        b = bench_module("bench_quadratic")
        columns = products // 2
        data = b.inputs(products, columns)
        fn = b.ROUTES[route][0]
        return to_solver(fn(products, columns, data, time.perf_counter, TIME_LIMIT))
    return run


def lp2_blocks(model, size):
    def run():
        b = bench_module("bench_lp2")
        data = b.random_inputs(size) if model == "random" else b.transport_inputs(*size)
        return to_solver(b.route_zk_encoder(model, size, data, time.perf_counter, TIME_LIMIT))
    return run


def nqueens(n=60):
    def run():
        b = bench_module("bench_nqueens")
        b.N = n
        return b.ours()[0]
    return run


def dumper(n=20_000):
    def run():
        b = bench_module("bench_dumper")
        b.N = n
        return b.dump_once()[1]["seconds"]
    return run


def example(name):
    def run():
        import importlib.util
        spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        cwd = os.getcwd()
        with tempfile.TemporaryDirectory() as workdir:
            os.chdir(workdir)
            try:
                start = time.perf_counter()
                with contextlib.redirect_stdout(io.StringIO()):
                    module.main(["nqueens", "6", workdir]) if name == "nqueens" else module.main()
                return time.perf_counter() - start
            finally:
                os.chdir(cwd)
    return run


WORKLOADS = {
    "rows lp2 10k": rows(2),
    "rows lp1 10k": rows(1),
    "lp1 grouped 100x100": lp1_transport("grouped"),
    "lp1 per route 100x100": lp1_transport("per route"),
    "quadratic lp2 sum 4k": quadratic("lp2 sum"),
    "quadratic lp2 += 4k": quadratic("lp2 +="),
    "quadratic lp2 sumexp 4k": quadratic("lp2 sumexp"),
    "quadratic lp1 SumIt 4k": quadratic("lp1 SumIt"),
    "lp2 random 100k": lp2_blocks("random", 100_000),
    "lp2 transport 300x300": lp2_blocks("transport", [300, 300]),
    "nqueens 60": nqueens(),
    "dumper 20k x 50": dumper(),
    **{f"example {p.stem}": example(p.stem) for p in sorted(EXAMPLES.glob("*.py"))},
}


# ---------------------------------------------------------------------------------------------
# One measurement in a fresh interpreter.

def child(workload):
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    from zk_encoder import _exceptions
    before = _exceptions._roads()
    seconds = WORKLOADS[workload]()
    after = _exceptions._roads()
    print(json.dumps({"seconds": seconds,
                      "tried": {road: after[road] - before[road] for road in after}}))


def measure(workload, switch):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop(SWITCH, None)
    if switch:
        env[SWITCH] = switch
    done = subprocess.run([sys.executable, __file__, "--child", workload], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{workload} with {SWITCH}={switch!r} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def spread(runs):
    m = statistics.median(runs)
    return (max(runs) - min(runs)) / m if m > 0 else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", help="workloads to run, comma-separated (default: all)")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return
    names = [w.strip() for w in args.only.split(",")] if args.only else list(WORKLOADS)
    unknown = [w for w in names if w not in WORKLOADS]
    if unknown:
        parser.error(f"unknown workloads {unknown}; the workloads are {list(WORKLOADS)}")

    started = time.perf_counter()
    # The roads each workload goes through, from its first run with every road on.
    served, runs = {}, {}
    for w in names:
        first = measure(w, None)
        order = list(first["tried"])  # the switch's order of the roads
        served[w] = [road for road, n in first["tried"].items() if n > 0]
        runs[(w, None)] = []
        for road in served[w]:
            runs[(w, road)] = []
        print(f"  {w:28} goes through: {', '.join(served[w]) or 'no road'}", flush=True)
    for round_ in range(args.repeat):
        for (w, road) in runs:
            got = measure(w, f"off:{road}" if road else None)
            if road:
                assert got["tried"][road] == 0, (w, road, got["tried"])
            runs[(w, road)].append(got["seconds"])
        print(f"  round {round_ + 1}/{args.repeat} done "
              f"({time.perf_counter() - started:.0f} s)", flush=True)

    roads = [r for r in order if any(r in served[w] for w in names)]
    print(f"\nWhat each road buys: the median of {args.repeat} runs with the road alone off over "
          f"the median with every road on; seconds are the workload's own")
    print(f"  {'road':14}{'workload':30}{'all on s':>10}{'road off s':>12}{'factor':>9}"
          f"{'spread':>8}")
    table = {}
    for road in roads:
        for w in names:
            if road not in served[w]:
                continue
            on, off = runs[(w, None)], runs[(w, road)]
            factor = statistics.median(off) / statistics.median(on)
            noise = max(spread(on), spread(off))
            table.setdefault(road, []).append((w, factor))
            print(f"  {road:14}{w:30}{statistics.median(on):10.4f}{statistics.median(off):12.4f}"
                  f"{factor:8.2f}x{noise:8.2f}")
    print("\nBy road: the largest factor it buys, on which workload (1.20x is the bar)")
    for road, got in table.items():
        w, best = max(got, key=lambda p: p[1])
        print(f"  {road:14}{best:8.2f}x  {w}")
    print(f"\n{time.perf_counter() - started:.0f} s in all")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"served": served,
                       "runs": {f"{w}|{r or 'all on'}": v for (w, r), v in runs.items()}},
                      f, indent=1)


if __name__ == "__main__":
    main()
