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
package loads); the figure is the workload's own, its inputs made before: what the bench/ script
reports (for a model, the seconds to the solver less HiGHS's run: the models are handed over
with time_limit=0, and HiGHS's threads would otherwise dwarf the roads), the whole call of an
example (which solves its small models). The runs go round the workloads and switches in turn, `--repeat`
rounds, so that a change in the machine's load falls on all alike; a factor is the median over
the rounds of the time with the road off over the time with every road on in the same round,
shown with the lowest and the highest.

With --sized, the second generation's workloads at the sizes the bench/ scripts measure at
(rows to 10^6, products to 2·10^5 over 10^5 columns, blocks of 10^6 columns) and the running
totals' loops of bench_running_totals.py at 10^4 and 10^5 steps; --roads limits the roads
switched off.

Usage: bench_roads.py [--repeat 5] [--only WORKLOAD,...] [--sized] [--roads ROAD,...]
                      [--json FILE]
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
# Workloads: each makes its inputs and returns the call to measure, which returns its seconds.

def bench_module(name):
    sys.path.insert(0, str(HERE))
    import importlib
    return importlib.import_module(name)


def rows(generation, n=10_000):
    def prepare():
        b = bench_module("bench_rows")
        data = b.inputs(n)
        fn = b.contender_lp2 if generation == 2 else b.contender_lp1
        return lambda: fn(n, data, time.perf_counter, TIME_LIMIT)[0]
    return prepare


def lp1_transport(target, side=100):
    def prepare():
        b = bench_module("bench_lp1")
        data = b.inputs(side, side)
        return lambda: b.contender_lp1([side, side], data, time.perf_counter, TIME_LIMIT,
                                   target=target)[0]
    return prepare


def quadratic(contender, products=4_000, columns=None):
    def prepare():
        b = bench_module("bench_quadratic")
        cols = columns or products // 2
        data = b.inputs(products, cols)
        fn = b.CONTENDERS[contender][0]
        return lambda: fn(products, cols, data, time.perf_counter, TIME_LIMIT)[0]
    return prepare


def lp2_blocks(model, size):
    def prepare():
        b = bench_module("bench_lp2")
        data = b.random_inputs(size) if model == "random" else b.transport_inputs(*size)
        return lambda: b.contender_zk_encoder(model, size, data, time.perf_counter, TIME_LIMIT)[0]
    return prepare


def running_total(loop, steps):
    def prepare():
        b = bench_module("bench_running_totals")
        from zk_encoder.linear_parser2 import LinearModel, VariableType
        x = LinearModel().get_variable("x", VariableType.REAL, 0, 1, i=steps)
        return lambda: b.seconds(b.LOOPS[loop], x, steps)
    return prepare


def nqueens(n=60):
    def prepare():
        b = bench_module("bench_nqueens")
        b.N = n
        return lambda: b.ours()[0]
    return prepare


def dumper(n=20_000):
    def prepare():
        b = bench_module("bench_dumper")
        b.N = n
        return lambda: b.dump_once()[1]["seconds"]
    return prepare


def example(name):
    def prepare():
        import importlib.util
        spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        workdir = tempfile.mkdtemp()

        def run():
            cwd = os.getcwd()
            os.chdir(workdir)
            try:
                start = time.perf_counter()
                with contextlib.redirect_stdout(io.StringIO()):
                    module.main(["nqueens", "6", workdir]) if name == "nqueens" else module.main()
                return time.perf_counter() - start
            finally:
                os.chdir(cwd)
        return run
    return prepare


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

# The second generation's workloads at the sizes the bench/ scripts themselves measure at (run
# with --sized): a road whose cost follows its operands buys more the larger they are.
SIZED = {
    "rows lp2 100k": rows(2, 100_000),
    "rows lp2 1M": rows(2, 1_000_000),
    "quadratic lp2 sum 20k": quadratic("lp2 sum", 20_000, 100_000),
    "quadratic lp2 sum 200k": quadratic("lp2 sum", 200_000, 100_000),
    "quadratic lp2 += 20k": quadratic("lp2 +=", 20_000, 100_000),
    "quadratic lp2 += 200k": quadratic("lp2 +=", 200_000, 100_000),
    "quadratic lp2 sumexp 20k": quadratic("lp2 sumexp", 20_000, 100_000),
    "quadratic lp2 sumexp 200k": quadratic("lp2 sumexp", 200_000, 100_000),
    "lp2 random 1M": lp2_blocks("random", 1_000_000),
    "lp2 transport 1000x1000": lp2_blocks("transport", [1000, 1000]),
    **{f"totals {loop} {n // 1000}k": running_total(loop, n)
       for n in (10_000, 40_000, 100_000)
       for loop in ("e += t", "e = t + e", "e = x[i] + e", "e += t; e = e + 1.0",
                    "e += t; c = e <= 5.0")},
}


# ---------------------------------------------------------------------------------------------
# One measurement in a fresh interpreter.

def child(workload):
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    from zk_encoder import _exceptions
    run = {**WORKLOADS, **SIZED}[workload]()
    before = _exceptions._roads()
    seconds = run()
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", help="workloads to run, comma-separated (default: all)")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--sized", action="store_true",
                        help="the second generation's workloads at the bench/ scripts' sizes")
    parser.add_argument("--roads", help="roads to switch off, comma-separated (default: all)")
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return
    if args.sized:
        WORKLOADS.clear()
        WORKLOADS.update(SIZED)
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
        served[w] = [road for road, n in first["tried"].items()
                     if n > 0 and (not args.roads or road in args.roads.split(","))]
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
    print(f"\nWhat each road buys: its workloads' seconds with every road on and with the "
          f"road alone off (medians of {args.repeat} runs), and the factor: the median over the "
          f"rounds of off / on, with the lowest and highest of them")
    print(f"  {'road':14}{'workload':30}{'all on s':>10}{'road off s':>12}{'factor':>9}"
          f"{'low':>8}{'high':>8}")
    table = {}
    for road in roads:
        for w in names:
            if road not in served[w]:
                continue
            on, off = runs[(w, None)], runs[(w, road)]
            ratios = sorted(b / a for a, b in zip(on, off))
            factor = statistics.median(ratios)
            table.setdefault(road, []).append((w, factor, ratios[0]))
            print(f"  {road:14}{w:30}{statistics.median(on):10.4f}{statistics.median(off):12.4f}"
                  f"{factor:8.2f}x{ratios[0]:7.2f}x{ratios[-1]:7.2f}x")
    print("\nBy road: the largest factor it buys, and on which workload; the bar is 1.20x, and a "
          "factor counts only where even the lowest round reaches it")
    for road, got in table.items():
        w, best, low = max(got, key=lambda p: p[1])
        sure = [p for p in got if p[2] >= 1.2]
        verdict = (f"clears 1.20x on {len(sure)} of {len(got)} workloads" if sure
                   else "clears 1.20x on no workload in every round")
        print(f"  {road:14}{best:8.2f}x  {w:30}{verdict}")
    print(f"\n{time.perf_counter() - started:.0f} s in all")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"served": served,
                       "runs": {f"{w}|{r or 'all on'}": v for (w, r), v in runs.items()}},
                      f, indent=1)


if __name__ == "__main__":
    main()
