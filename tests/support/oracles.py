"""Oracles that judge a solved model by its meaning, independently of the solver."""

import itertools

import numpy as np
from pysat.examples.rc2 import RC2
from pysat.formula import WCNF
from pysat.solvers import Solver

DETERMINANT_TOL = 1e-9
FEASIBILITY_TOL = 1e-7


def vertex_optimum(c, a=(), row_lo=(), row_hi=(), col_lo=(), col_hi=(), maximize=True):
    """The best value of c.x over row_lo <= a x <= row_hi and col_lo <= x <= col_hi, by
    enumerating the vertices (every n of the bounding planes that meet in one point inside all
    the others); None when the region is empty. Infinite row bounds bound nothing. Every column
    needs both its bounds finite: a bounded region that is not empty has its optimum at a vertex.
    Column bounds may be single numbers, for every column alike."""
    c = np.asarray(c, float)
    n = len(c)
    col_lo, col_hi = np.broadcast_to(col_lo, n), np.broadcast_to(col_hi, n)
    assert np.all(np.isfinite(col_lo)) and np.all(np.isfinite(col_hi)), "an unbounded column"
    planes = []  # (g, h): g.x <= h
    for row, lo, hi in zip(np.asarray(a, float).reshape(-1, n), row_lo, row_hi):
        if np.isfinite(hi):
            planes.append((row, float(hi)))
        if np.isfinite(lo):
            planes.append((-row, -float(lo)))
    for j, e in enumerate(np.eye(n)):
        planes += [(e, float(col_hi[j])), (-e, -float(col_lo[j]))]
    best = None
    for chosen in itertools.combinations(planes, n):
        g = np.array([p[0] for p in chosen])
        if abs(np.linalg.det(g)) < DETERMINANT_TOL:
            continue
        x = np.linalg.solve(g, np.array([p[1] for p in chosen]))
        if all(gk @ x <= hk + FEASIBILITY_TOL for gk, hk in planes):
            value = float(c @ x)
            if best is None or (value > best if maximize else value < best):
                best = value
    return best


# --- pseudo-Boolean models: CNFs judged against a predicate over every assignment --------------

def values_of(assignment, sizes):
    """{family: [bits]} from an assignment {key: bool}."""
    return {f: [int(assignment[f"{f}[{k}]"]) for k in range(n)] for f, n in sizes.items()}


def assignments(sizes):
    keys = [f"{f}[{k}]" for f, n in sizes.items() for k in range(n)]
    for bits in itertools.product([False, True], repeat=len(keys)):
        yield dict(zip(keys, bits))


def projected_disagreements(clauses, nums, sizes, holds):
    """Assignments of the model's variables on which the CNF and the brute force disagree."""
    bad = []
    with Solver(name="cadical153", bootstrap_with=clauses) as solver:
        for values in assignments(sizes):
            lits = [nums[k] if v else -nums[k] for k, v in values.items()]
            if solver.solve(assumptions=lits) != bool(holds(values_of(values, sizes))):
                bad.append(values)
    return bad


def rc2_witness(storage):
    """An optimum of the weighted CNF in `storage` by RC2, or None when the hard part has none."""
    wcnf = WCNF()
    for c in storage.hard_clauses():
        wcnf.append(c)
    for c, w in storage.soft_clauses():
        wcnf.append(c, weight=w)
    with RC2(wcnf) as rc2:
        return rc2.compute()
