"""Stating a quadratic target with both linear generations and handing it to HiGHS, beside
PyOptInterface stating the same target, all in the same run, at growing sizes: the cost per
product must not grow with the target, nor with the columns the process holds.

The model: C columns x[k] in [0, u[k]] (u random in [0.2, 1), made before the clock starts, the
same on every contender) and no rows; the target, to minimise, is
    sum over i < h of  x[i] * x[i] + 0.5 * x[i] * x[j] - x[i],   j = (i + 1) mod h,
P = 2h products and h linear terms on the first h columns (each column's square and its two
cross terms with its neighbours on the cycle: a diagonally dominant Hessian, so the target is
convex). The contenders state it as programs write it:
- "lp2 sum": the second generation's rows, `sum(x[i] * x[i] + 0.5 * x[i] * x[j] - x[i] ...)`
  with Python's sum, then `add_target`;
- "lp2 sumexp": the products summed the same way, the linear terms as one block,
  `sum(x[i] * x[i] + 0.5 * x[i] * x[j] ...) - sumexp(x[0:h])`;
- "lp2 sum wide": "lp2 sum" in a process that first made another second-generation model of
  `--wide` columns (10^6; made and kept before the clock starts): the second generation numbers
  its columns across all models of a process, so this shows whether a product's cost depends
  on the columns other models made;
- "lp2 +=": the second generation's rows added one at a time to a running total, as a loop
  writes it: `target = 0`, then `target += x[i] * x[i] + 0.5 * x[i] * x[j] - x[i]` for each i
  (the program names the total all along, so every sum leaves its left operand as it was);
- "lp1 SumIt": the first generation's element references and products,
  `SumIt([x[i] * x[i] + 0.5 * x[i] * x[j] - x[i] ...])`, then `add_target`;
- "PyOptInterface": its variables and quadratic expressions on its HiGHS model,
  `poi.quicksum(x[i] * x[i] + 0.5 * x[i] * x[j] - x[i] ...)`, then `set_objective`;
- "POI +=": the same, the terms added one at a time to its `ExprBuilder` (its way of a loop).

Every contender runs in a fresh interpreter of its own, so its peak memory is its own, and solves
with time_limit=0 and presolve off: the solver stops at once, so the figures show the model's way
into the solver and back (as bench_lp1.py and bench_lp2.py measure it).
- "to solver s": from the model's making (its columns included) to the model in HiGHS and its
  run, less HiGHS's own run time (by its own clock); "cpu s" the same by the processor time of
  all the process's threads, which the other processes on a shared machine disturb far less
  than the wall clock.
- "columns s": the model and its C columns; "target s": the target's expression, stated;
  "handoff s": the rest (`add_target` or `set_objective`, then the model's way into HiGHS).
- "us/prod": target and handoff per product; "growth": us/prod over us/prod at the smallest size.
- "x POI": to solver over PyOptInterface's; "tgt x POI": target and handoff over
  PyOptInterface's; "peak MiB": the process's peak resident size above the inputs (for the wide
  contender, above the other model too), the run included; "mem x POI": peak over
  PyOptInterface's.
Each figure is the median of `--repeat` runs, which go round the contenders in turn; a contender
whose first run at a size took over 20 s runs once there.
Goals at 2*10^4 products on 10^5 columns: both generations within 2 times PyOptInterface's time
for the same target (target and handoff: its columns cost PyOptInterface far more than either
generation; "lp2 +=" beside "POI +=" where both ran), peak memory within 1.5 times
PyOptInterface's, and "lp2 sum wide" as fast as "lp2 sum".
First, every contender solves a small instance to the end: they must reach the same optimum, so all
of them state the same target.

A contender whose expected time at a size (from its cost per product at the smaller sizes and how
that grew) is over `--budget` seconds a run is skipped there with that estimate, so that a slow
contender does not hold the run for hours.

Usage: bench_quadratic.py [--sizes 2000,20000,200000] [--columns 100000] [--wide 1000000]
                          [--repeat 3] [--budget 30] [--contenders "lp2 sum,PyOptInterface"]
                          [--quick] [--no-check] [--json FILE]
(--quick: products 2,000 and 20,000, one run each)

PyOptInterface is installed by `make bench` into .venv-bench; a peer that cannot be imported is
skipped with the reason.
"""

import argparse
import gc
import json
import math
import statistics
import sys
import time

import transport_peers

SEED = 20261212
COLUMNS = 100_000
SIZES = (2_000, 20_000, 200_000)
QUICK_SIZES = (2_000, 20_000)
WIDE = 1_000_000
CHECK = (400, 200)  # products, columns: every column in the target
TIME_LIMIT = 0.0
REPEAT = 3
BUDGET = 30.0
LONG_RUN = 20.0  # seconds: a contender whose first run at a size takes longer runs once there
GOAL_SIZE = 20_000
GOAL_POI = 2.0
GOAL_MEMORY = 1.5
OURS = ("lp2 sum", "lp2 sumexp", "lp2 sum wide", "lp2 +=", "lp1 SumIt")


# ---------------------------------------------------------------------------------------------
# Inputs (made before the clock starts, the same on every contender).

def inputs(products, columns, wide=0):
    """The columns' upper bounds (an array and the host's list) and the target's pairs (i, j).
    With `wide`, another second-generation model of that many columns is made first and kept
    (in "other"); the process's peak is then reset to what it holds, so that the contender's peak
    above its inputs is its own."""
    import numpy as np
    h = products // 2
    if h > columns:
        raise SystemExit(f"{products:,} products need {h:,} columns, more than {columns:,}")
    upper = np.random.default_rng(SEED).uniform(0.2, 1.0, columns)
    data = {"upper": upper, "upper_list": upper.tolist(),
            "pairs": [(i, (i + 1) % h) for i in range(h)], "h": h}
    if wide:
        from zk_encoder.linear_parser2 import LinearModel, VariableType
        other = LinearModel()
        data["other"] = (other, other.get_variable("w", VariableType.REAL, 0, 1, i=wide))
        gc.collect()
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # Linux: the peak resident size starts again from the present one
        except OSError:
            pass  # the peak then includes the other model's making
    return data


class Stretches:
    """The clock's readings at the ends of a contender's stretches, and the processor time."""

    def __init__(self, clock):
        self.clock, self.cpu = clock, time.process_time()
        self.marks = [clock()]

    def mark(self):
        self.marks.append(self.clock())

    def report(self, run, status, objective):
        """(to solver, run, status, objective, figures): the last stretch less HiGHS's run."""
        columns, target, rest = (b - a for a, b in zip(self.marks, self.marks[1:]))
        return (self.marks[-1] - self.marks[0] - run, run, status, objective,
                {"columns": columns, "target": target, "handoff": rest - run,
                 "cpu": time.process_time() - self.cpu - run})


# ---------------------------------------------------------------------------------------------
# Contenders: each makes the model and its columns, states the target and hands it to HiGHS.

def contender_lp2(products, columns, data, clock, time_limit, style="sum"):
    from zk_encoder.linear_parser2 import LinearModel, VariableType, sumexp
    pairs = data["pairs"]
    watch = Stretches(clock)
    lp = LinearModel(time_limit=time_limit, presolve="off")
    x = lp.get_variable("x", VariableType.REAL, 0, data["upper"], i=columns)
    watch.mark()
    if style == "sumexp":
        target = sum(x[i] * x[i] + 0.5 * x[i] * x[j] for i, j in pairs) - sumexp(x[0:data["h"]])
    elif style == "+=":
        target = 0
        for i, j in pairs:
            target += x[i] * x[i] + 0.5 * x[i] * x[j] - x[i]
    else:
        target = sum(x[i] * x[i] + 0.5 * x[i] * x[j] - x[i] for i, j in pairs)
    watch.mark()
    lp.add_target(target, minimization=True)
    lp.solve()  # at the time limit INFEASIBLE or SUBOPTIMAL (with a warning)
    watch.mark()
    return engine_report(lp, watch)


def contender_lp2_sumexp(products, columns, data, clock, time_limit):
    return contender_lp2(products, columns, data, clock, time_limit, style="sumexp")


def contender_lp2_iadd(products, columns, data, clock, time_limit):
    return contender_lp2(products, columns, data, clock, time_limit, style="+=")


def contender_lp1(products, columns, data, clock, time_limit):
    from zk_encoder import LinearModel, VariableType
    from zk_encoder.linear_parser import SumIt
    from zk_encoder._exceptions import SolverError
    pairs = data["pairs"]
    watch = Stretches(clock)
    model = LinearModel(time_limit=time_limit, presolve="off")
    x = model.get_variables("x", VariableType.REAL, lo=0, hi=data["upper"], i=columns)
    watch.mark()
    target = SumIt([x[i] * x[i] + 0.5 * x[i] * x[j] - x[i] for i, j in pairs])
    watch.mark()
    model.add_target(target, minimization=True)
    try:
        model.solve()
    except SolverError:
        pass  # no solution at the time limit: the engine's status says so
    watch.mark()
    return engine_report(model, watch)


def engine_report(model, watch):
    engine = model._linsolver_model
    info = engine.getInfo()
    return watch.report(info.run_time, str(engine.getModelStatus()),
                        info.objective_function_value)


def contender_pyoptinterface(products, columns, data, clock, time_limit, style="sum"):
    import pyoptinterface as poi
    from pyoptinterface import highs
    pairs = data["pairs"]
    watch = Stretches(clock)
    m = highs.Model()
    m.set_model_attribute(poi.ModelAttribute.Silent, True)
    x = [m.add_variable(lb=0.0, ub=u) for u in data["upper_list"]]
    watch.mark()
    if style == "+=":
        target = poi.ExprBuilder()
        for i, j in pairs:
            target += x[i] * x[i] + 0.5 * x[i] * x[j] - x[i]
    else:
        target = poi.quicksum(x[i] * x[i] + 0.5 * x[i] * x[j] - x[i] for i, j in pairs)
    watch.mark()
    m.set_objective(target, poi.ObjectiveSense.Minimize)
    m.set_raw_parameter("time_limit", time_limit)
    m.set_raw_parameter("presolve", "off")
    m.optimize()
    watch.mark()
    run = m.get_model_attribute(poi.ModelAttribute.SolveTimeSec)
    return watch.report(run, str(m.get_model_attribute(poi.ModelAttribute.TerminationStatus)),
                        m.get_model_attribute(poi.ModelAttribute.ObjectiveValue))


def contender_pyoptinterface_iadd(products, columns, data, clock, time_limit):
    return contender_pyoptinterface(products, columns, data, clock, time_limit, style="+=")


# name: (contender, module, made in a process that first made another model of --wide columns)
CONTENDERS = {
    "lp2 sum": (contender_lp2, "zk_encoder.linear_parser2", False),
    "lp2 sumexp": (contender_lp2_sumexp, "zk_encoder.linear_parser2", False),
    "lp2 sum wide": (contender_lp2, "zk_encoder.linear_parser2", True),
    "lp2 +=": (contender_lp2_iadd, "zk_encoder.linear_parser2", False),
    "lp1 SumIt": (contender_lp1, "zk_encoder.linear_parser", False),
    "PyOptInterface": (contender_pyoptinterface, "pyoptinterface.highs", False),
    "POI +=": (contender_pyoptinterface_iadd, "pyoptinterface.highs", False),
}


def child(contender, products, columns, wide, time_limit):
    fn, module, is_wide = CONTENDERS[contender]
    transport_peers.child_report(
        module, lambda: inputs(products, columns, wide if is_wide else 0),
        lambda data, clock: fn(products, columns, data, clock, time_limit))


def measure_once(contender, products, columns, wide, time_limit=TIME_LIMIT):
    return transport_peers.run_child(
        __file__, [contender, str(products), str(columns), str(wide), str(time_limit)])


# ---------------------------------------------------------------------------------------------
# The run.

def check_model(contenders, wide):
    """Every contender states the same target: solved to the end on a small instance (every column
    in the target, so that HiGHS's QP solver meets no idle column), they reach the same
    optimum."""
    products, columns = CHECK
    found = {}
    for contender in contenders:
        r = measure_once(contender, products, columns, wide, time_limit=math.inf)
        if "skipped" in r:
            print(f"check: {contender} skipped ({r['skipped']})")
        else:
            found[contender] = r["objective"]
    optimum = transport_peers.agreed_optimum(found, f"{products:,} products")
    print(f"check, {products:,} products on {columns:,} columns solved to the end: optimum "
          f"{optimum:.6f} on {len(found)} contenders ({', '.join(found)})")


def summary(runs, products):
    med = {key: statistics.median(r[key] for r in runs)
           for key in ("built", "run", "peak", "cpu", "columns", "target", "handoff")}
    med["stated"] = med["target"] + med["handoff"]
    med["us"] = med["stated"] / products * 1e6
    med["status"] = runs[0]["status"]
    med["runs"] = len(runs)
    return med


def expected_seconds(done, products):
    """A contender's expected time at `products` from its smaller sizes: its columns, and its cost
    per product at the largest size grown as it grew between the last two (never less)."""
    if not done:
        return 0.0
    sizes = sorted(done)
    last = done[sizes[-1]]
    growth = 1.0
    if len(sizes) > 1:
        before = done[sizes[-2]]["us"]
        steps = math.log(products / sizes[-1]) / math.log(sizes[-1] / sizes[-2])
        growth = max(1.0, last["us"] / before) ** steps if before > 0 else 1.0
    return last["columns"] + last["us"] * growth * products / 1e6


def ratio(f, other, key):
    """f[key] / other[key], NaN where either was not measured."""
    if not f or not other or key not in f or key not in other or not other[key]:
        return math.nan
    return f[key] / other[key]


def print_size(products, columns, figures, smallest):
    print(f"\n{products:,} products and {products // 2:,} linear terms on {columns:,} columns")
    print(f"  {'':16}{'to solver s':>12}{'cpu s':>8}{'columns s':>10}{'target s':>9}"
          f"{'handoff s':>10}{'us/prod':>10}{'growth':>7}{'x POI':>9}{'tgt x POI':>11}"
          f"{'peak MiB':>9}{'mem x POI':>10}")
    poi = figures.get(("PyOptInterface", products))
    for contender in CONTENDERS:
        f = figures.get((contender, products))
        if f is None:
            continue
        if "skipped" in f:
            print(f"  {contender:16}skipped ({f['skipped']})")
            continue
        print(f"  {contender:16}{f['built']:12.3f}{f['cpu']:8.3f}{f['columns']:10.3f}"
              f"{f['target']:9.3f}{f['handoff']:10.3f}{f['us']:10.2f}"
              f"{ratio(f, figures.get((contender, smallest)), 'us'):7.2f}"
              f"{ratio(f, poi, 'built'):9.2f}{ratio(f, poi, 'stated'):11.2f}"
              f"{f['peak']:9.0f}{ratio(f, poi, 'peak'):10.2f}   {f['status']} ({f['runs']} runs)")


def print_goals(figures, sizes):
    at = GOAL_SIZE if GOAL_SIZE in sizes else sizes[-1]
    print(f"\ngoals at {at:,} products:")
    for contender in OURS:
        f = figures.get((contender, at))
        if f is None:
            continue  # not asked for
        if "us" not in f:
            print(f"  {contender:16}not measured ({f['skipped']})")
            continue
        # A loop of `+=` beside PyOptInterface's own loop, where that was measured.
        peer = "POI +=" if contender == "lp2 +=" and "us" in figures.get(("POI +=", at), {}) \
            else "PyOptInterface"
        poi = figures.get((peer, at))
        checks = [f"{ratio(f, poi, 'stated'):.2f}x {peer}'s target and handoff time "
                  f"(<= {GOAL_POI}; to solver {ratio(f, poi, 'built'):.2f}x)",
                  f"{ratio(f, poi, 'peak'):.2f}x its peak memory (<= {GOAL_MEMORY})"]
        alone = figures.get(("lp2 sum", at))
        if contender == "lp2 sum wide" and alone and "us" in alone:
            checks.append(f"{ratio(f, alone, 'stated'):.2f}x the target and handoff time of "
                          f"lp2 sum (about 1)")
        print(f"  {contender:16}" + ", ".join(checks))


def main():
    parser = argparse.ArgumentParser(description="A quadratic target, both generations and "
                                                 "PyOptInterface.")
    parser.add_argument("--sizes", default=",".join(str(s) for s in SIZES),
                        help="product counts, comma-separated, each even (default %(default)s)")
    parser.add_argument("--columns", type=int, default=COLUMNS,
                        help="the model's columns (default %(default)s)")
    parser.add_argument("--wide", type=int, default=WIDE,
                        help="the other model's columns on the wide contender "
                             "(default %(default)s)")
    parser.add_argument("--repeat", type=int, default=REPEAT,
                        help="runs of every contender at every size (default %(default)s)")
    parser.add_argument("--budget", type=float, default=BUDGET,
                        help="seconds a run may be expected to take (default %(default)s)")
    parser.add_argument("--contenders", default=",".join(CONTENDERS),
                        help="contenders to run, comma-separated (default: all)")
    parser.add_argument("--quick", action="store_true",
                        help=f"products {','.join(str(s) for s in QUICK_SIZES)}, one run each")
    parser.add_argument("--no-check", action="store_true", help="skip the optimum check")
    parser.add_argument("--json", help="also write every figure to this file")
    args = parser.parse_args()
    if args.quick:
        args.sizes, args.repeat = ",".join(str(s) for s in QUICK_SIZES), 1
    sizes = sorted(int(s) for s in args.sizes.split(","))
    if any(s < 2 or s % 2 for s in sizes):
        parser.error("product counts are even and at least 2 (two products a linear term)")
    contenders = [r.strip() for r in args.contenders.split(",")]
    unknown = [r for r in contenders if r not in CONTENDERS]
    if unknown:
        parser.error(f"unknown contenders {unknown}; the contenders are {list(CONTENDERS)}")
    if not args.no_check:
        check_model(contenders, args.wide)
    print(f"\ntime_limit={TIME_LIMIT}, presolve off; each contender in its own process, the median "
          f"of {args.repeat} runs; a run expected over {args.budget:.0f} s is skipped; the wide "
          f"contender's process first made a model of {args.wide:,} columns")
    figures, done = {}, {contender: {} for contender in contenders}
    for products in sizes:
        # The repeats go round the contenders in turn, so that a change in the machine's load
        # falls on every contender alike.
        runs = {}
        for contender in contenders:
            expected = expected_seconds(done[contender], products)
            if expected > args.budget:
                figures[(contender, products)] = {
                    "skipped": f"expected about {expected:,.0f} s a run, over the budget"}
            else:
                runs[contender] = []
        for k in range(args.repeat):
            for contender, got in runs.items():
                if isinstance(got, dict) or (got and got[0]["built"] > LONG_RUN):
                    continue
                r = measure_once(contender, products, args.columns, args.wide)
                runs[contender] = r if "skipped" in r else got + [r]
        for contender, got in runs.items():
            if isinstance(got, dict):
                figures[(contender, products)] = got
                done[contender] = {}
            else:
                figures[(contender, products)] = done[contender][products] = summary(got, products)
        print_size(products, args.columns, figures, sizes[0])
        sys.stdout.flush()
    print_goals(figures, sizes)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({f"{contender}@{n}": v for (contender, n), v in figures.items()}, f, indent=1)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
              float(sys.argv[6]))
    else:
        main()
