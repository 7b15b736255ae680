"""Building a transportation LP with the first linear generation (for-all constraints and a
target) and handing it to HiGHS, beside linopy, PyOptInterface and PuLP building the same model,
all in the same run, at growing sizes and with integer and real prices.

The model: S sources x D sinks, shipments x[a, b] >= 0; every source sends at most its supply,
every sink receives at least its demand, every unit costs its route's price; supplies and
demands integers, supplies enough for every demand. The prices are either integers 1..20 ("int":
counted) or floats drawn from [1, 20) ("float": measured, the common case). Input arrays are made
before the clock starts, the same on every contender.

The first generation states rows as for-all constraints: one `add_constraint` gives one row per
for-all value, all with the same bound, so the rows are grouped by their bound (as
examples/transport_lp.py does):
    model.add_constraint(Sum(x[i, j], j=range(D)) <= supply, i=sources_of_that_supply)
    model.add_constraint(Sum(x[i, j], i=range(S)) >= demand, j=sinks_of_that_demand)
Three ways of writing the target are measured:
- "zk_encoder lp1" (int prices): per source, the sinks grouped by price,
      SumIt([price * Sum(x[a, j], j=sinks) for each source a and price])
  (20 prices: 20 terms a source whose for-all lists name every route);
- "lp1 per route" (int and float prices): one product per route, with the prices as the host's
  numbers (`cost = C.tolist()`), SumIt([cost[a][b] * x[a, b] for a for b]): a million text
  objects made by the program (most of that contender's time is the program's own Python loop and
  objects);
- "lp1 per route np" (float prices): the same with numpy's float scalars, the prices read from
  the array itself, SumIt([C[a, b] * x[a, b] for a for b]).
The texts the library writes are evaluated natively; ZK_ENCODER_NATIVE_ROUTES=off would evaluate
them through the host's eval (the check below solves the small models that way too).

Every contender runs in a fresh interpreter of its own, so its peak memory is its own, and solves
with time_limit=0 and presolve off: the solver stops before its first iteration, so the figures
show the model's way into the solver and back.
- "to solver s": from the input arrays to the model in HiGHS and its run, less HiGHS's own run
  time (by its own clock); "us/col" the same per column (contender).
- "HiGHS run s": HiGHS's run at time_limit=0 by its own clock.
- "peak MiB": the process's peak resident size above the input arrays, the run included.
- "growth": us/col over us/col at the smallest size.
Then, for each of our contenders, each peer's time and peak memory over ours on the same prices.
numpy's BLAS runs single-threaded on every contender (OPENBLAS_NUM_THREADS=1).
Goals at 10^6 columns: "zk_encoder lp1" faster than linopy and PyOptInterface, and at least 20
times faster than PuLP; "lp1 per route", on either prices, and "lp1 per route np" within 1.5 s,
at least 2.5 times faster than linopy and 12 times faster than PuLP, each in the same run, and
peak memory within 1.5 times PyOptInterface's.
First, every contender solves the model to the end at 2,500 columns, on each kind of prices: they
must reach the same optimum, so all of them state the same model.

Usage: bench_lp1.py [--sizes 10000,100000,1000000] [--repeat 3] [--prices int,float]
                    [--contenders "lp1 per route,linopy"] [--quick] [--no-check]
(S = D = sqrt(columns); zk_encoder's contenders run `repeat` times and show their best, the peers
once; --quick: 10,000 and 100,000 columns, every contender once)

linopy, PyOptInterface and PuLP are installed by `make bench` into .venv-bench; a peer that
cannot be imported is skipped with the reason.
"""

import argparse
import json
import math
import os
import sys

import transport_peers

SEED = 20261210
PRICES = 20
SIZES = (10_000, 100_000, 1_000_000)
QUICK_SIZES = (10_000, 100_000)
REPEAT = 3
CHECK_COLUMNS = 2_500
TIME_LIMIT = 0.0
KINDS = ("int", "float")
PEERS = ("linopy", "PyOptInterface", "PuLP")
PER_ROUTE_GOAL = ("within 1.5 s, at least 2.5x faster than linopy and 12x faster than PuLP, "
                  "peak memory within 1.5x PyOptInterface's")
# (contender, prices): the goal at the largest size.
GOALS = {
    ("zk_encoder lp1", "int"): "faster than linopy and PyOptInterface, at least 20x faster "
                               "than PuLP",
    ("lp1 per route", "int"): PER_ROUTE_GOAL,
    ("lp1 per route", "float"): PER_ROUTE_GOAL,
    ("lp1 per route np", "float"): PER_ROUTE_GOAL,
}


# ---------------------------------------------------------------------------------------------
# Input arrays (made before the clock starts, the same on every contender).

def inputs(s, d, prices="int"):
    """Supplies, demands and the S x D prices: integers 1..PRICES, or floats in [1, PRICES)
    (the same supplies and demands either way)."""
    import numpy as np
    rng = np.random.default_rng(SEED)
    demand = rng.integers(1, 10, d)
    supply = rng.integers(1, 10, s)
    supply *= int(math.ceil(1.5 * demand.sum() / supply.sum()))  # enough for every demand
    if prices == "int":
        cost = rng.integers(1, PRICES + 1, (s, d))
    else:
        cost = rng.uniform(1, PRICES, (s, d))
    return {"supply": supply, "demand": demand, "cost": cost}


def groups(values):
    """{value: [positions]} in the order values first appear."""
    by_value = {}
    for position, value in enumerate(values):
        by_value.setdefault(value, []).append(position)
    return by_value.items()


# ---------------------------------------------------------------------------------------------
# Contenders: each builds the model from the inputs and hands it to HiGHS; returns (seconds to the
# solver, seconds of HiGHS's run, status text, objective).

def contender_lp1(size, data, clock, time_limit, target="grouped"):
    from zk_encoder import LinearModel, VariableType
    from zk_encoder.linear_parser import Sum, SumIt
    from zk_encoder._exceptions import SolverError
    s, d = size
    supply, demand = data["supply"].tolist(), data["demand"].tolist()
    cost = data["cost"].tolist()
    cost_array = data["cost"]
    start = clock()
    model = LinearModel(time_limit=time_limit, presolve="off")
    x = model.get_variables("x", VariableType.REAL, lo=0, source=s, sink=d)
    i, j = model.get_indexes(["i", "j"])
    for amount, sources in groups(supply):
        model.add_constraint(Sum(x[i, j], j=range(d)) <= amount, i=sources)
    for amount, sinks in groups(demand):
        model.add_constraint(Sum(x[i, j], i=range(s)) >= amount, j=sinks)
    if target == "per route":
        target = SumIt([cost[a][b] * x[a, b] for a in range(s) for b in range(d)])
    elif target == "per route np":
        target = SumIt([cost_array[a, b] * x[a, b] for a in range(s) for b in range(d)])
    else:
        terms = []
        for a in range(s):
            shipped = x[a, j]
            terms.extend(price * Sum(shipped, j=sinks) for price, sinks in groups(cost[a]))
        target = SumIt(terms)
    model.add_target(target, minimization=True)
    try:
        model.solve()
    except SolverError:
        pass  # no solution at the time limit: the engine's status says so
    total = clock() - start
    engine = model._linsolver_model
    info = engine.getInfo()
    return (total - info.run_time, info.run_time, str(engine.getModelStatus()),
            info.objective_function_value)


def contender_lp1_per_route(size, data, clock, time_limit):
    return contender_lp1(size, data, clock, time_limit, target="per route")


def contender_lp1_per_route_np(size, data, clock, time_limit):
    return contender_lp1(size, data, clock, time_limit, target="per route np")


def contender_linopy(size, data, clock, time_limit):
    return transport_peers.linopy_transport(size, data, clock, time_limit)


def contender_pyoptinterface(size, data, clock, time_limit):
    return transport_peers.pyoptinterface_transport(size, data, clock, time_limit)


def contender_pulp(size, data, clock, time_limit):
    import pulp
    s, d = size
    supply, demand = data["supply"].tolist(), data["demand"].tolist()
    cost = data["cost"].tolist()
    start = clock()
    prob = pulp.LpProblem("transport", pulp.LpMinimize)
    x = [[pulp.LpVariable(f"x_{a}_{b}", lowBound=0) for b in range(d)] for a in range(s)]
    prob += pulp.lpSum(cost[a][b] * x[a][b] for a in range(s) for b in range(d))
    for a in range(s):
        prob += pulp.lpSum(x[a]) <= supply[a]
    for b in range(d):
        prob += pulp.lpSum(x[a][b] for a in range(s)) >= demand[b]
    return transport_peers.pulp_run(prob, time_limit, clock, start)


# name: (contender, module, the prices it runs on)
CONTENDERS = {
    "zk_encoder lp1": (contender_lp1, "zk_encoder.linear_parser", ("int",)),
    "lp1 per route": (contender_lp1_per_route, "zk_encoder.linear_parser", KINDS),
    "lp1 per route np": (contender_lp1_per_route_np, "zk_encoder.linear_parser", ("float",)),
    "linopy": (contender_linopy, "linopy", KINDS),
    "PyOptInterface": (contender_pyoptinterface, "pyoptinterface.highs", KINDS),
    "PuLP": (contender_pulp, "pulp", KINDS),
}
OURS = tuple(contender for contender in CONTENDERS if contender not in PEERS)


def child(contender, size, time_limit, prices):
    fn, module, _ = CONTENDERS[contender]
    transport_peers.child_report(module, lambda: inputs(*size, prices),
                                 lambda data, clock: fn(size, data, clock, time_limit))


def measure_once(contender, size, prices, time_limit=TIME_LIMIT, host_eval=False):
    env = dict(os.environ)
    env.pop("ZK_ENCODER_NATIVE_ROUTES", None)
    if host_eval:
        env["ZK_ENCODER_NATIVE_ROUTES"] = "off"
    return transport_peers.run_child(
        __file__, [contender, json.dumps(size), str(time_limit), prices], env)


def check_model(contenders, kinds, n=CHECK_COLUMNS):
    """Every contender states the same model: solved to the end at a small size, on each kind of
    prices, they reach the same optimum (the first generation's contenders also with their texts
    evaluated by the host)."""
    side = math.isqrt(n)
    for prices in kinds:
        found = {}
        for contender in contenders:
            if prices not in CONTENDERS[contender][2]:
                continue
            r = measure_once(contender, [side, side], prices, time_limit=math.inf)
            if "skipped" in r:
                print(f"check: {contender} skipped ({r['skipped']})")
                continue
            found[contender] = r["objective"]
            if contender in OURS:
                r = measure_once(contender, [side, side], prices, time_limit=math.inf,
                                 host_eval=True)
                found[f"{contender}, host eval"] = r.get("objective")
        optimum = transport_peers.agreed_optimum(found, f"{prices} prices")
        print(f"check, transport LP of {side * side:,} columns with {prices} prices solved to "
              f"the end: optimum {optimum:.6f} on {len(found)} contenders ({', '.join(found)})")


def ratio(f, other, key):
    """f[key] / other[key], NaN where either was not measured."""
    if not f or not other or "skipped" in f or "skipped" in other or not other[key]:
        return math.nan
    return f[key] / other[key]


def print_size(side, jobs, figures, smallest):
    n = side * side
    print(f"\ntransport LP: {side:,} sources x {side:,} sinks, {n:,} columns, {2 * side:,} rows, "
          f"{2 * n:,} entries")
    print(f"  {'':18}{'prices':>7}{'to solver s':>12}{'us/col':>8}{'HiGHS run s':>13}"
          f"{'peak MiB':>10}{'growth':>8}")
    for contender, prices in jobs:
        f = figures.get((contender, prices, side))
        if f is None:
            continue
        if "skipped" in f:
            print(f"  {contender:18}{prices:>7}   skipped ({f['skipped']})")
            continue
        growth = ratio(f, figures.get((contender, prices, smallest)), "us")
        print(f"  {contender:18}{prices:>7}{f['built']:12.3f}{f['us']:8.2f}{f['run']:13.3f}"
              f"{f['peak']:10.0f}{growth:8.2f}   {f['status']}")
    # The peers beside each of our contenders on the same prices: how many times their time is ours.
    print(f"  {'peer / ours, time (peak memory)':50}" + "".join(f"{p:>18}" for p in PEERS))
    for contender, prices in jobs:
        ours = figures.get((contender, prices, side))
        if contender not in OURS or not ours or "skipped" in ours:
            continue
        cells = []
        for peer in PEERS:
            other = figures.get((peer, prices, side))
            t, m = ratio(other, ours, "built"), ratio(other, ours, "peak")
            cells.append(f"{t:9.1f}x ({m:4.2f}x)" if not math.isnan(t) else f"{'-':>18}")
        label = f"{contender}, {prices} prices"
        print(f"    {label:48}" + "".join(f"{c:>18}" for c in cells))


def print_goals(figures, side):
    print(f"\ngoals at {side * side:,} columns:")
    for (contender, prices), goal in GOALS.items():
        ours = figures.get((contender, prices, side))
        if not ours or "skipped" in ours:
            continue
        got = ", ".join(f"{peer} {ratio(figures.get((peer, prices, side)), ours, 'built'):.1f}x"
                        for peer in PEERS)
        poi = figures.get(("PyOptInterface", prices, side))
        print(f"  {contender}, {prices} prices: {ours['built']:.3f} s, "
              f"peers' time over ours: {got}; "
              f"peak {ours['peak']:.0f} MiB, {ratio(ours, poi, 'peak'):.2f}x PyOptInterface's")
        print(f"    goal: {goal}")
    per_route = {k: figures.get(("lp1 per route", k, side)) for k in KINDS}
    if all(f and "skipped" not in f for f in per_route.values()):
        print(f"  lp1 per route, float prices over int prices: "
              f"{ratio(per_route['float'], per_route['int'], 'built'):.2f}x the time")


def main():
    parser = argparse.ArgumentParser(description="The first generation's transport LP and peers.")
    parser.add_argument("--sizes", default=",".join(str(s) for s in SIZES),
                        help="columns, comma-separated (default %(default)s)")
    parser.add_argument("--repeat", type=int, default=REPEAT,
                        help="runs of each of zk_encoder's contenders; the best shows "
                             "(default %(default)s)")
    parser.add_argument("--prices", default=",".join(KINDS),
                        help="kinds of prices, comma-separated (default %(default)s)")
    parser.add_argument("--contenders", default=",".join(CONTENDERS),
                        help="contenders to run, comma-separated (default: all)")
    parser.add_argument("--quick", action="store_true",
                        help=f"columns {','.join(str(s) for s in QUICK_SIZES)}, one run each")
    parser.add_argument("--no-check", action="store_true", help="skip the optimum check")
    args = parser.parse_args()
    if args.quick:
        args.sizes, args.repeat = ",".join(str(s) for s in QUICK_SIZES), 1
    sides = sorted({max(math.isqrt(int(n)), 1) for n in args.sizes.split(",")})
    contenders = [r.strip() for r in args.contenders.split(",")]
    kinds = [k.strip() for k in args.prices.split(",")]
    unknown = [r for r in contenders if r not in CONTENDERS] + [k for k in kinds if k not in KINDS]
    if unknown:
        parser.error(f"unknown {unknown}; the contenders are {list(CONTENDERS)}, "
                     f"the prices {KINDS}")
    if not args.no_check:
        check_model(contenders, kinds)
    jobs = [(contender, prices) for contender in contenders for prices in kinds
            if prices in CONTENDERS[contender][2]]
    print(f"\ntime_limit={TIME_LIMIT}, presolve off; each contender in its own process, "
          f"the best of {args.repeat} for zk_encoder, the peers once")
    figures = {}
    for side in sides:
        for contender, prices in jobs:
            r = transport_peers.best_of(lambda: measure_once(contender, [side, side], prices),
                                        args.repeat if contender in OURS else 1)
            if "skipped" not in r:
                r["us"] = r["built"] / (side * side) * 1e6
            figures[(contender, prices, side)] = r
        print_size(side, jobs, figures, sides[0])
        sys.stdout.flush()
    print_goals(figures, sides[-1])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], json.loads(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
    else:
        main()
