"""A pseudo-Boolean model tells its own variable families from another model's by the scheme of
both linear generations: every reference carries its family's identity beside its text through
every operator and constructor, and the model compares them with its own families before it
evaluates or queues anything. A formula naming another model's family is refused in the linear
generations' words, the model stays as it was, and a later valid call gives the right encoding.
Texts written by hand, and families of names the model does not hold, stay as they were."""

import itertools

import pytest

import nubrix.sorn_engine as se
from zk_encoder import (And, AndIt, Equiv, IfThenElse, Implication, Model, Or, OrIt, Sum, SumIt,
                        Xor, XorIt, pow_expression)
from zk_encoder._exceptions import BuildError
from zk_encoder.encode.expressions import Expression
from zk_encoder.encode.variables import Variable

from support.oracles import projected_disagreements, rc2_witness

BACK_ENDS = [False, True]
BACK_END_IDS = ["own", "formula_encoder"]
SIZES = {"x": 3, "y": 3}


def model_with_families(use_fe):
    m = Model(se.manager(), "m", use_fe)
    x, y = m.create_variables("x", k=3), m.create_variables("y", k=3)
    return m, x, y, m.get_indexes(["i"])


# Hard formulas over the model's own x and y (as `x`, `y`) and another model's families of the
# same names (`fx`, `fy`), with the model's index `i`; last, the family the message names.
HARD = [
    ("add", lambda x, y, fx, fy, i: x[0] + fx[1] >= 1, "x"),
    ("sub", lambda x, y, fx, fy, i: x[0] - fy[1] >= 0, "y"),
    ("rmul_int", lambda x, y, fx, fy, i: 2 * fx[0] <= 1, "x"),
    ("mul_int", lambda x, y, fx, fy, i: fy[0] * 3 >= 1, "y"),
    ("mul_expression", lambda x, y, fx, fy, i: (x[0] + x[1]) * fy[2] >= 1, "y"),
    ("mul_left_expression", lambda x, y, fx, fy, i: (fx[0] + x[1]) * y[2] >= 1, "x"),
    ("le", lambda x, y, fx, fy, i: fx[0] <= 0, "x"),
    ("ge", lambda x, y, fx, fy, i: fy[0] >= 1, "y"),
    ("eq", lambda x, y, fx, fy, i: fx[0] + y[0] == 1, "x"),
    ("and", lambda x, y, fx, fy, i: x[0] & fx[1], "x"),
    ("or", lambda x, y, fx, fy, i: fy[0] | y[1], "y"),
    ("xor", lambda x, y, fx, fy, i: x[0] ^ fx[2], "x"),
    ("invert", lambda x, y, fx, fy, i: ~fx[0], "x"),
    ("comparison_in_or", lambda x, y, fx, fy, i: ~(x[0] >= 1) | (fx[0] >= 1), "x"),
    ("sum_indexed", lambda x, y, fx, fy, i: Sum(fx[i], i=range(3)) >= 1, "x"),
    ("sumit", lambda x, y, fx, fy, i: SumIt([x[0], fy[1], y[2]]) >= 1, "y"),
    ("and_indexed", lambda x, y, fx, fy, i: And(fx[i] | y[i], i=range(3)), "x"),
    ("andit", lambda x, y, fx, fy, i: AndIt([x[0], fx[1]]), "x"),
    ("or_indexed", lambda x, y, fx, fy, i: Or(fy[i], i=range(2)), "y"),
    ("orit", lambda x, y, fx, fy, i: OrIt([fx[0], y[1]]), "x"),
    ("xor_indexed", lambda x, y, fx, fy, i: Xor(fx[i], i=range(3)), "x"),
    ("xorit", lambda x, y, fx, fy, i: XorIt([x[0], y[0], fy[1]]), "y"),
    ("equiv", lambda x, y, fx, fy, i: Equiv(x[0], fx[0], y[0]), "x"),
    ("implication", lambda x, y, fx, fy, i: Implication(fy[0], x[1]), "y"),
    ("if_then_else", lambda x, y, fx, fy, i: IfThenElse(x[0], y[1], fx[2]), "x"),
    ("power_coefficient", lambda x, y, fx, fy, i: pow_expression(2, fx[0]) * x[1] >= 1, "x"),
    ("nested", lambda x, y, fx, fy, i: Implication(x[0] & (SumIt([y[0], y[1]]) <= 1),
                                                   Or(~fy[i], i=range(3))), "y"),
]

# For-all versions: the same families through an index of the model.
HARD_FORALL = [
    ("forall_add", lambda x, y, fx, fy, i: x[i] + fx[i] >= 1, "x"),
    ("forall_or", lambda x, y, fx, fy, i: fy[i] | y[i], "y"),
    ("forall_sum", lambda x, y, fx, fy, i: Sum(fx[i] + y[i], o=range(1)) <= 1, "x"),
]

# Soft terms, each with its weight.
SOFT = [
    ("term", lambda x, y, fx, fy, i: (fx[0] + x[1], 1), "x"),
    ("scaled", lambda x, y, fx, fy, i: (3 * fy[2], 2), "y"),
    ("sumit", lambda x, y, fx, fy, i: (SumIt([x[0], fx[1]]), 1), "x"),
    ("indexed", lambda x, y, fx, fy, i: (fy[i] + x[i], 1), "y"),
    ("foreign_weight", lambda x, y, fx, fy, i: (x[0] + x[1], fy[0]), "y"),
]

TARGET = [
    ("term", lambda x, y, fx, fy, i: fx[0] + y[1], "x"),
    ("scaled", lambda x, y, fx, fy, i: 2 * x[0] + 3 * fy[1], "y"),
    ("sum_indexed", lambda x, y, fx, fy, i: Sum(fx[i], i=range(3)), "x"),
]


def state(m):
    """What a refused call must leave as it was."""
    return (m._is_wcnf, m._template_target, m._formula_container, m._shift_target_variable,
            dict(m._manager.name2pb), m._manager.cnt_pbvar)


def refused(call, m, name, log_sink):
    before = state(m)
    with pytest.raises(BuildError) as err:
        call()
    message = f"Variable {name} belongs to another model"
    assert str(err.value) == message
    assert message in log_sink.at("error")
    assert state(m) == before


def built_clauses(m):
    assert m.build_cnf() is True
    return m.get_cnf_storage().hard_clauses(), m.get_var_mapping().get_var_map()


@pytest.fixture(params=BACK_ENDS, ids=BACK_END_IDS)
def models(request):
    """This model (x, y, index i) and another one with families of the same names."""
    m, x, y, i = model_with_families(request.param)
    _, fx, fy, _ = model_with_families(request.param)
    return request.param, m, x, y, i, fx, fy


@pytest.mark.parametrize("make,name,foralls",
                         [(c[1], c[2], {}) for c in HARD] +
                         [(c[1], c[2], {"i": range(3)}) for c in HARD_FORALL],
                         ids=[c[0] for c in HARD + HARD_FORALL])
def test_a_hard_constraint_naming_another_models_family(models, log_sink, make, name, foralls):
    _, m, x, y, i, fx, fy = models
    refused(lambda: m.add_constraint(make(x, y, fx, fy, i), **foralls), m, name, log_sink)
    # A valid call afterwards is taken, and the model means it alone.
    m.add_constraint(x[i] | y[i], i=range(3))
    clauses, nums = built_clauses(m)
    assert projected_disagreements(clauses, nums, SIZES,
                                   lambda v: all(v["x"][k] or v["y"][k] for k in range(3))) == []


@pytest.mark.parametrize("make,name", [c[1:] for c in SOFT], ids=[c[0] for c in SOFT])
@pytest.mark.parametrize("foralls", [{}, {"i": range(3)}], ids=["no-for-all", "forall"])
def test_a_soft_constraint_naming_another_models_family(models, log_sink, make, name, foralls):
    use_fe, m, x, y, i, fx, fy = models
    m.add_constraint(x[0] + x[1] + x[2] >= 1)
    term, weight = make(x, y, fx, fy, i)
    refused(lambda: m.add_soft_constraint(term, weight, True, **foralls), m, name, log_sink)
    m.add_soft_constraint(x[0] + 2 * x[1] + 3 * x[2], 1, True)
    assert m.build_wcnf() is True
    # An optimum meets the hard constraint at the least cost that brute force finds.
    cost = lambda b: b[0] + 2 * b[1] + 3 * b[2]
    best = min(cost(b) for b in itertools.product([0, 1], repeat=3) if any(b))
    witness = set(rc2_witness(m.get_cnf_storage()))
    nums = m.get_var_mapping().get_var_map()
    chosen = [int(nums[f"x[{k}]"] in witness) for k in range(3)]
    assert any(chosen) and cost(chosen) == best


@pytest.mark.parametrize("make,name", [c[1:] for c in TARGET], ids=[c[0] for c in TARGET])
def test_a_target_naming_another_models_family(models, log_sink, make, name):
    use_fe, m, x, y, i, fx, fy = models
    refused(lambda: m.add_target(make(x, y, fx, fy, i)), m, name, log_sink)
    m.add_target(x[0] + x[1] + y[2])
    if use_fe:
        return  # the engine's formula encoder keeps a target without encoding it
    assert m.build_cnf(1, True) is True
    clauses = m.get_cnf_storage().hard_clauses()
    nums = m.get_var_mapping().get_var_map()
    assert projected_disagreements(clauses, nums, SIZES,
                                   lambda v: v["x"][0] + v["x"][1] + v["y"][2] <= 1) == []


def test_own_families_pass_beside_the_same_names_of_another_model(log_sink):
    m, x, y, _ = model_with_families(False)
    _, fx, fy, _ = model_with_families(False)
    with pytest.raises(BuildError, match=r"^Variable [xy] belongs to another model$"):
        m.add_constraint(x[0] + fy[0] + fx[1] + y[1] >= 1)
    # Each family's own references, after the foreign ones were refused.
    m.add_constraint(x[0] + y[0] + x[1] + y[1] >= 3)
    clauses, nums = built_clauses(m)
    assert projected_disagreements(clauses, nums, SIZES,
                                   lambda v: v["x"][0] + v["y"][0] + v["x"][1] + v["y"][1] >= 3
                                   ) == []


def test_a_family_of_no_model_is_refused_under_a_name_the_model_holds(log_sink):
    m, x, y, _ = model_with_families(False)
    loose = Variable("x", {"k": 3}, 1)
    refused(lambda: m.add_constraint(loose[0] + y[0] >= 1), m, "x", log_sink)


@pytest.mark.parametrize("use_fe", BACK_ENDS, ids=BACK_END_IDS)
def test_texts_written_by_hand_stay_as_they_are(use_fe):
    m, x, y, _ = model_with_families(use_fe)
    _, fx, _, _ = model_with_families(use_fe)
    # A text given by hand names the model's own x, whoever's reference it was copied from.
    m.add_constraint(Expression(str(fx[0] | fx[1]), False))
    copied = fx[2] >= 1
    copied._expr = str(copied)
    m.add_constraint(copied)
    if use_fe:
        return
    clauses, nums = built_clauses(m)
    assert projected_disagreements(clauses, nums, SIZES,
                                   lambda v: (v["x"][0] or v["x"][1]) and v["x"][2]) == []


def test_a_family_of_a_name_the_model_does_not_hold_fails_as_before():
    m, x, y, _ = model_with_families(False)
    other = Model(se.manager(), "o")
    z = other.create_variables("z", k=2)
    with pytest.raises(NameError):
        m.add_constraint(x[0] + z[0] >= 1)
