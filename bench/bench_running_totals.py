"""Loops over a running total of the second generation, beside the reference `e += t` loop of
the same length, in one process: each loop's cost per step should not grow with the total it
adds to.

Loops (i the step, x a block of elements, t = x[i] * 2.0):
- "e += t": the reference, the total named while each term is added;
- "e = t + e": a named term on the left;
- "e = x[i] * 2.0 + e", "e = x[i] + e", "e = (x[i] - 0.5) + e": a temporary on the left;
- "e += t; e = e + 1.0", "e += t; e = 1.0 + e": a number added to the total at each step;
- "e += t; c = e <= 5.0": a bound attached to the total at each step.
Each loop starts from `e = 0` and ends by reading the total's coefficients (which computes its
row). Times are the process's processor time (the median of several rounds made in turn across
the loops), at 10^4, 4·10^4 and 10^5 steps over one block of 10^5 columns. Printed: each loop's
seconds, its ratio to "e += t" at the same length, and the growth of its cost per step from the
smallest length to the largest (1.0: linear). Goals: every ratio within 2, every growth within
1.3.

Usage: bench_running_totals.py [steps [steps ...]]   (default 10,000 40,000 100,000)
"""

import gc
import statistics
import sys
import time

SIZES = (10_000, 40_000, 100_000)
ROUNDS = 3
# A loop that takes longer than this once is not run again at that length (the quadratic loops of
# earlier versions took minutes).
LONG = 5.0
REFERENCE = "e += t"


def reference(x, n):
    e = 0
    for i in range(n):
        t = x[i] * 2.0
        e += t
    return e


def named_left(x, n):
    e = 0
    for i in range(n):
        t = x[i] * 2.0
        e = t + e
    return e


def product_left(x, n):
    e = 0
    for i in range(n):
        e = x[i] * 2.0 + e
    return e


def element_left(x, n):
    e = 0
    for i in range(n):
        e = x[i] + e
    return e


def shifted_left(x, n):
    e = 0
    for i in range(n):
        e = (x[i] - 0.5) + e
    return e


def number_added(x, n, left=False):
    e = 0
    for i in range(n):
        t = x[i] * 2.0
        e += t
        e = 1.0 + e if left else e + 1.0
    return e


def bound(x, n):
    e = 0
    c = None
    for i in range(n):
        t = x[i] * 2.0
        e += t
        c = e <= 5.0
    assert c is not None
    return e


LOOPS = {
    REFERENCE: reference,
    "e = t + e": named_left,
    "e = x[i] * 2.0 + e": product_left,
    "e = x[i] + e": element_left,
    "e = (x[i] - 0.5) + e": shifted_left,
    "e += t; e = e + 1.0": number_added,
    "e += t; e = 1.0 + e": lambda x, n: number_added(x, n, left=True),
    "e += t; c = e <= 5.0": bound,
}


def seconds(loop, x, n):
    gc.collect()
    start = time.process_time()
    e = loop(x, n)
    assert e.linear_coefficients.nnz == n
    return time.process_time() - start


def main():
    sizes = [int(a) for a in sys.argv[1:]] or list(SIZES)
    from zk_encoder.linear_parser2 import LinearModel, VariableType
    model = LinearModel()
    x = model.get_variable("x", VariableType.REAL, 0, 1, i=max(sizes))
    times = {}
    for n in sizes:
        for _ in range(ROUNDS):
            for name, loop in LOOPS.items():
                runs = times.setdefault((name, n), [])
                if not runs or runs[0] < LONG:
                    runs.append(seconds(loop, x, n))
    figure = {key: statistics.median(runs) for key, runs in times.items()}
    first, last = sizes[0], sizes[-1]
    print(f"seconds by the processor clock (median of up to {ROUNDS} rounds), the ratio to "
          f"'{REFERENCE}' of the same length, and the growth of the cost per step from "
          f"{first:,} to {last:,} steps")
    print(f"  {'loop':24}" + "".join(f"{n:>10,} s {'ratio':>6}" for n in sizes) + f"{'growth':>9}")
    met = True
    for name in LOOPS:
        row = f"  {name:24}"
        for n in sizes:
            ratio = figure[(name, n)] / figure[(REFERENCE, n)]
            met = met and ratio <= 2.0
            row += f"{figure[(name, n)]:12.3f} {ratio:6.2f}"
        growth = (figure[(name, last)] / last) / (figure[(name, first)] / first)
        met = met and growth <= 1.3
        print(row + f"{growth:9.2f}")
    print("goals (every ratio within 2, every growth within 1.3):", "met" if met else "NOT met")


if __name__ == "__main__":
    main()
