"""Objects made without their constructor (`cls.__new__(cls)`, as copy and pickle make them before
__setstate__): every use of one, in both linear generations and on the pseudo-Boolean side, raises
one TypeError naming its class, never the binding layer's warning, a "std::bad_cast", an
"incompatible function arguments" refusal or a read of state that was never built.

The uses run in one child process with warnings as errors, each with its own stderr: nothing may
be printed (the binding layer prints its warning there, and the unraisable error a warning turned
error becomes)."""

import importlib
import json
import subprocess
import sys
import textwrap

import pytest

import zk_encoder

MESSAGE = "{} object is not initialised"

# What every use may rely on: ready objects of each kind, made by their constructors.
SETUP = """
import copy, pickle
import numpy as np
import nubrix.sorn_engine as se
from scipy.sparse import coo_array, csr_array
import zk_encoder.linear_parser2 as g2
from zk_encoder.linear_parser2._expression import LinearExpression as Row2, LinearExpressionsArr as Block2
from zk_encoder.linear_parser2.variable import VariableArray
import zk_encoder.linear_parser as g1
from zk_encoder.linear_parser.linear_expression import LinearExpression as Expr1, LinearVariableProxy
from zk_encoder.linear_parser.compiled_linear_expressions import CompiledLinearExpression, CompiledSum
from zk_encoder.linear_parser.linear_variables import Index as Index1, LinearVariable
from zk_encoder import encode
from zk_encoder.encode.model import Model
from zk_encoder.encode.expressions import Expression, VariableProxy
from zk_encoder.encode.variables import Index as IndexPB, Variable as Family
from zk_encoder.core.manager import Manager
from zk_encoder.core.formulapb import FormulaPB
from zk_encoder.core.variable import GeneratorVariable, Index as CoreIndex, Variable as CoreVariable
from zk_encoder.core.formula_container import FormulaContainer

m2 = g2.LinearModel()
x2 = m2.get_variable("x", g2.VariableType.REAL, 0, 1, k=3)
row2 = x2[0] * 2.0 + x2[1]
block2 = x2[:] * 1.0
m1 = g1.LinearModel()
x1 = m1.get_variables("x", g1.VariableType.REAL, lo=0, hi=1, k=3)
i1 = m1.get_indexes(["i"])
e1 = x1[0] + x1[1]
c1 = CompiledLinearExpression(coo_array(([1.0], ([0], [0]))))
engine = se.manager()
pb = Model(engine, "m")
y = pb.create_variables("y", k=3)
i = pb.get_indexes(["i"])
ey = y[0] + y[1]
"""

# Per class: the uses of an uninitialised instance `u`, each an expression or statement.
OPERATORS_2 = ["u + {r}", "{r} + u", "u - {r}", "{r} - u", "u * 2.0", "2.0 * u", "u + 1.0",
               "1.0 - u", "u <= 1.0", "u >= 1.0", "u == 1.0", "bool(u)", "pickle.dumps(u)",
               "copy.copy(u)", "copy.deepcopy(u)"]
OPERATORS_1 = ["u + {r}", "{r} + u", "u - {r}", "{r} - u", "u * 2", "2 * u", "-u", "u + 1",
               "1 - u", "u <= 1", "u >= 1", "u == 1", "str(u)", "format(u)", "bool(u)"]
OPERATORS_PB = ["u + ey", "ey + u", "u - ey", "ey - u", "3 * u", "u * y[0]", "y[0] * u",
                "u & ey", "ey | u", "u ^ ey", "u <= 1", "u >= 1", "u == 1", "str(u)",
                "encode.Sum(u, j=range(2))", "encode.SumIt([ey, u])", "encode.And(u, j=range(2))",
                "encode.OrIt([u])", "encode.Equiv(ey, u)",
                "encode.Implication(u, ey)", "encode.IfThenElse(ey, u, ey)",
                "pb.add_constraint(u >= 1)", "pb.add_constraint(ey + u >= 1)",
                "pb.add_soft_constraint(u, 2)", "pb.add_target(u)"]
PB_EXPRESSIONS = ["Expression", "VariableProxy", "Sum", "SumIt", "And", "AndIt", "Or", "OrIt",
                  "Xor", "XorIt", "Equiv", "Implication", "IfThenElse"]

USES = {
    "zk_encoder.linear_parser2._expression.LinearExpression":
        [use.format(r="row2") for use in OPERATORS_2]
        + ["u.constant", "u.linear_coefficients", "u.quadratic_coefficients", "u.lower_bound",
           "u.__getstate__()", "row2 * u", "u * row2", "m2.add_constraint(u)",
           "m2.add_constraint(u <= 1.0)", "m2.add_target(u, True)"],
    "zk_encoder.linear_parser2._expression.LinearExpressionsArr":
        [use.format(r="block2") for use in OPERATORS_2]
        + ["u.num_constraints", "u.constants", "u.linear_coefficients", "u.sum()",
           "u.dot(np.ones(3))", "u <= np.ones(3)", "g2.sumexp(u)", "g2.dot(u, np.ones(3))",
           "g2.dot(np.ones(3), u)", "m2.add_constraints(u)", "m2.add_constraints(u <= 1.0)"],
    "zk_encoder.linear_parser2.variable.VariableArray":
        ["u[0]", "u[:]", "u[0] + row2", "u._map()"],
    "zk_encoder.linear_parser2.model.LinearModel":
        ["u.get_variable('z', g2.VariableType.REAL, 0, 1)", "u.add_constraint(row2 <= 1.0)",
         "u.add_constraints(block2 <= 1.0)", "u.add_target(row2, True)", "u.solve()",
         "u.objective_value", "u.get_result('x')", "u.set_solution('x', np.zeros(3))",
         "u.write_model('never.lp')"],
    "zk_encoder.linear_parser.linear_expression.LinearExpression":
        [use.format(r="e1") for use in OPERATORS_1]
        + ["m1.add_constraint(u)", "m1.add_constraint(e1 + u <= 1)", "m1.add_target(u, True)",
           "g1.Sum(u)", "g1.SumIt([e1, u])", "g1.SumIt([u, e1])", "u._expression",
           "u._check_borders()"],
    "zk_encoder.linear_parser.linear_expression.LinearVariableProxy":
        [use.format(r="e1") for use in OPERATORS_1] + ["m1.add_constraint(u <= 1)",
                                                      "g1.SumIt([x1[0], u])"],
    "zk_encoder.linear_parser.linear_expression.Sum":
        [use.format(r="e1") for use in OPERATORS_1] + ["g1.SumIt([e1, u])"],
    "zk_encoder.linear_parser.linear_expression.SumIt":
        [use.format(r="e1") for use in OPERATORS_1] + ["g1.SumIt([u])"],
    "zk_encoder.linear_parser.compiled_linear_expressions.CompiledLinearExpression":
        ["u + c1", "c1 + u", "u - c1", "c1 - u", "u * 2", "2 * u", "u + 1"]
        + ["u.linear_coefficients", "u.linear_coefficients_indexes", "u.constant",
           "u.quadratic_coefficients", "CompiledSum([c1, u])"],
    "zk_encoder.linear_parser.compiled_linear_expressions.CompiledSum":
        ["u + c1", "c1 + u", "u * 2", "u.linear_coefficients", "u.constant"],
    "zk_encoder.linear_parser.linear_variables.Index":
        ["u + 1", "u - 1", "2 * u", "str(u)", "x1[u]"],
    "zk_encoder.linear_parser.linear_variables.LinearVariable":
        ["u[0]", "u[0] + e1", "m1.add_constraint(u[0] <= 1)"],
    "zk_encoder.linear_parser.linear_model.LinearModel":
        ["u.get_variables('z', g1.VariableType.REAL, k=2)", "u.get_indexes(['j'])",
         "u.add_constraint(e1 <= 1)", "u.add_target(e1, True)", "u.solve()",
         "u.get_result('x')", "u.objective_value"],
    "zk_encoder.encode.variables.Index":
        ["u + 1", "u - 1", "2 * u", "str(u)", "u.name", "y[u]", "y[u + 1]"],
    "zk_encoder.encode.variables.Variable":
        ["u[0]", "u[i]", "u(0)", "u.map", "u.name", "u.copy()",
         "pb.add_constraint(u[0] >= 1)"],
    "zk_encoder.encode.model.Model":
        ["u.create_variables('z', k=2)", "u.get_indexes(['j'])", "u.add_constraint(ey >= 1)",
         "u.add_soft_constraint(ey, 1)", "u.add_target(ey)", "u.build_cnf()", "u.build_wcnf()",
         "u.get_var_mapping()", "u.get_cnf_storage()"],
    **{f"zk_encoder.encode.expressions.{name}": OPERATORS_PB for name in PB_EXPRESSIONS},
    "zk_encoder.core.manager.Manager":
        ["u.add_variable('v')", "u.get_pb_var('v')", "u.registration_generator_variables('g')",
         "u.reset()", "GeneratorVariable('g', u)(1)"],
    "zk_encoder.core.formulapb.FormulaPB": ["u.to_bx(Manager())"],
    "zk_encoder.core.variable.GeneratorVariable": ["u(1)", "u.name"],
    "zk_encoder.core.variable.Variable": ["u * 2", "2 * u", "u.to_pb()", "u.to_bx()", "u.name"],
    "zk_encoder.core.variable.Index": ["u.name", "u.range_step"],
    "zk_encoder.core.formula_container.FormulaContainer":
        ["u.add_hard_constraint(ey, {}, 0, 0)", "u.add_soft_formula(ey, 1, {}, 0, 0)",
         "u.add_target_constraint(ey, {}, 0, 0)", "u.mapping", "u.num_clauses",
         "u.cnf_storage()"],
}

CASES = [(cls, use) for cls, uses in USES.items() for use in uses]

CHILD = """
import json, os, sys, tempfile, importlib
{setup}
cases = json.loads(sys.argv[1])
results = []
for path, use in cases:
    module, _, name = path.rpartition(".")
    cls = getattr(importlib.import_module(module), name)
    u = cls.__new__(cls)
    saved = os.dup(2)
    with tempfile.TemporaryFile() as err:
        os.dup2(err.fileno(), 2)
        try:
            try:
                exec(compile(use, "<use>", "exec"))
                outcome = ["returned", ""]
            except BaseException as e:
                outcome = [type(e).__name__, str(e)]
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
        err.seek(0)
        outcome.append(err.read().decode(errors="replace"))
    results.append(outcome)
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def outcomes():
    code = CHILD.format(setup=SETUP)
    done = subprocess.run([sys.executable, "-W", "error", "-c", code, json.dumps(CASES)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return dict(zip(CASES, json.loads(done.stdout.splitlines()[-1])))


@pytest.mark.parametrize("path, use", CASES, ids=[f"{c[len('zk_encoder.'):]}: {u}"
                                                  for c, u in CASES])
def test_a_use_of_an_uninitialised_instance_names_its_class(outcomes, path, use):
    kind, message, stderr = outcomes[(path, use)]
    assert (kind, message) == ("TypeError", MESSAGE.format(path.rpartition(".")[2]))
    assert stderr == ""


def bound_classes():
    """Every class the library binds natively, found by walking its modules."""
    names = ["linear_parser2._expression", "linear_parser2.variable", "linear_parser2.model",
             "linear_parser.linear_expression", "linear_parser.compiled_linear_expressions",
             "linear_parser.linear_variables", "linear_parser.linear_model", "encode.variables",
             "encode.model", "encode.expressions", "core.manager", "core.formulapb",
             "core.variable", "core.formula_container", "core.dumper", "core.pboperations",
             "core.zk_logger"]
    found = set()
    for name in names:
        module = importlib.import_module(f"zk_encoder.{name}")
        for value in vars(module).values():
            if (isinstance(value, type) and value.__module__ == module.__name__
                    and type(value).__name__.startswith("nb_type")):
                found.add(f"{module.__name__}.{value.__qualname__}")
    return found


def test_the_table_covers_every_bound_class():
    assert bound_classes() == set(USES)


SWEEP = """
import importlib, inspect, json, sys
refusals = 0
for path in json.loads(sys.argv[1]):
    module, _, name = path.rpartition(".")
    cls = getattr(importlib.import_module(module), name)
    for attr in sorted(dir(cls)):
        if attr in ("__new__", "__init__", "__setstate__", "__init_subclass__", "__subclasshook__",
                    "__class__", "__del__", "__dir__", "__getattribute__", "__setattr__",
                    "__delattr__", "__sizeof__", "__reduce__", "__reduce_ex__"):
            continue
        static = inspect.getattr_static(cls, attr)
        for args in ((), (0,), (1, 2), (1, 2, 3), ("x",), ({}, {}), (0, {}, 0, 0)):
            u = cls.__new__(cls)
            try:
                value = getattr(u, attr)
                if callable(value) and not isinstance(static, (property, type)):
                    value(*args)
                elif args:
                    break
            except TypeError as e:
                refusals += str(e) == f"{name} object is not initialised"
            except Exception:
                pass
print(refusals)
"""


def test_every_attribute_of_an_uninitialised_instance_is_safe_to_call():
    """Every method and property of every bound class, called on an uninitialised instance with
    a few argument shapes, fails as a Python error: the process survives and the binding layer
    prints nothing. (Other refusals may come first, for arguments the call refuses anyway.)"""
    done = subprocess.run([sys.executable, "-W", "error", "-c", SWEEP,
                           json.dumps(sorted(USES))], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "nanobind" not in done.stderr and "Exception ignored" not in done.stderr
    assert int(done.stdout.split()[-1]) > 1000


def row_2():
    from zk_encoder.linear_parser2 import LinearModel, VariableType
    from zk_encoder.linear_parser2._expression import LinearExpression
    x = LinearModel().get_variable("x", VariableType.REAL, 0, 1, k=2)
    return LinearExpression, x[0] + x[1]


def expression_1():
    from zk_encoder.linear_parser import LinearModel, VariableType
    from zk_encoder.linear_parser.linear_expression import LinearExpression
    x = LinearModel().get_variables("x", VariableType.REAL, k=2)
    return LinearExpression, x[0] + x[1]


def expression_pb():
    import nubrix.sorn_engine as se
    from zk_encoder import Model
    from zk_encoder.encode.expressions import Expression
    y = Model(se.manager(), "m").create_variables("y", k=2)
    return Expression, y[0] + y[1]


@pytest.mark.parametrize("make", [row_2, expression_1, expression_pb],
                         ids=["second generation", "first generation", "pseudo-Boolean"])
def test_a_program_s_subclass_is_named_by_its_own_name(capfd, make):
    base, ready = make()
    mine = type("Mine", (base,), {})
    u = mine.__new__(mine)
    for use in (lambda: u + ready, lambda: ready + u):
        with pytest.raises(TypeError, match="^Mine object is not initialised$"):
            use()
    assert capfd.readouterr().err == ""
