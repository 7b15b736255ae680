"""What the stubs and the README say a call raises is what it raises: each message they quote is
taken from the document itself and compared with the one the call gives."""

import ast
import pathlib
import re

import numpy as np
import pytest

import nubrix.sorn_engine as se
import zk_encoder
import zk_encoder.linear_parser2 as g2
from zk_encoder import Model, SumIt
from zk_encoder._exceptions import BuildError, FormulaError

PACKAGE = pathlib.Path(zk_encoder.__file__).parent
README = pathlib.Path(__file__).parent.parent / "README.md"


def docstring(stub, cls, method):
    tree = ast.parse((PACKAGE / stub).read_text())
    body = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls).body
    return ast.get_docstring(next(n for n in body
                                  if isinstance(n, ast.FunctionDef) and n.name == method))


def quoted(text):
    """The texts in double quotes, joined across the document's line breaks."""
    return [" ".join(q.split()) for q in re.findall(r'"([^"]+)"', text)]


def family_model():
    model = Model(se.manager(), "m")
    x = model.create_variables("x", k=3)
    i = model.get_indexes(["i"])
    return model, x, i


# ------------------------------------------------------------------------------------------------
# encode.variables.Variable: `x(...)` refuses an element outside the family; `x[...]` is only a
# text, and the model's calls refuse it.

def test_a_number_outside_the_family_is_refused_as_the_stub_says():
    _, x, _ = family_model()
    (message,) = quoted(docstring("encode/variables.pyi", "Variable", "__call__"))
    assert x(2) == 3
    for value in (5, -1):
        with pytest.raises(IndexError) as err:
            x(value)
        assert str(err.value) == message.replace("5", str(value))


REFERENCES = [
    ("fixed index", lambda m, x, i: m.add_constraint(x[5] >= 1)),
    ("for-all value", lambda m, x, i: m.add_constraint(x[i + 1] >= 1, i=range(3))),
    ("count of indexes", lambda m, x, i: m.add_constraint(x[0, 1] >= 1)),
]


@pytest.mark.parametrize("case", range(len(REFERENCES)), ids=[r[0] for r in REFERENCES])
def test_a_reference_outside_the_family_is_refused_by_the_model_as_the_stub_says(log_sink, case):
    model, x, i = family_model()
    messages = quoted(docstring("encode/variables.pyi", "Variable", "__getitem__"))
    assert str(x[5]) == "x(5)" and str(x[0, 1]) == "x(0,1)"  # no check while only a text
    with pytest.raises(IndexError) as err:
        REFERENCES[case][1](model, x, i)
    text = str(err.value)
    assert [str(m) for m in log_sink.at("error")] == [text]
    documented = messages[case]
    if documented.endswith("..."):
        assert text.startswith(documented[:-3])
    else:
        assert text == documented
    # The refused call left the model as it was: the same constraint in range is taken.
    model.add_constraint(x[2] >= 1)


# ------------------------------------------------------------------------------------------------
# linear_parser2.LinearModel.add_constraints: bound arguments spread by numpy.

def block_model():
    model = g2.LinearModel()
    x = model.get_variable("x", g2.VariableType.REAL, 0, 1, k=3)
    return model, x, x[:] * 1.0


@pytest.mark.parametrize("keyword", ["lower_bounds", "upper_bounds", "equation_bounds"])
def test_a_bound_vector_that_does_not_spread_raises_numpys_error(keyword):
    model, x, block = block_model()
    documented = quoted(docstring("linear_parser2/model.pyi", "LinearModel", "add_constraints"))
    with pytest.raises(ValueError) as err:
        model.add_constraints(block, **{keyword: np.ones(2)})
    assert type(err.value) is ValueError
    assert str(err.value) in documented
    # Nothing was added: the model still solves to the bounds of the columns alone.
    model.add_target(g2.sumexp(block), minimization=False)
    assert model.solve() is g2.SolutionStatus.OPTIMAL
    assert model.objective_value == pytest.approx(3.0)


@pytest.mark.parametrize("bound", [2.0, np.full(1, 2.0), np.full((1, 3), 2.0)],
                         ids=["number", "vector of one", "spreading array"])
def test_a_bound_that_spreads_serves_every_row(bound):
    model, x, block = block_model()
    model.add_constraints(block, upper_bounds=bound)


def test_a_block_compared_with_a_vector_of_another_size_is_refused_by_the_comparison():
    _, _, block = block_model()
    documented = quoted(docstring("linear_parser2/model.pyi", "LinearModel", "add_constraints"))
    with pytest.raises(FormulaError) as err:
        block <= np.ones(2)
    assert str(err.value) in documented


# ------------------------------------------------------------------------------------------------
# README: a second target build is refused only once a build has written the target's bound.

def target_model():
    model = Model(se.manager(), "t")
    t = model.create_variables("t", k=3)
    model.add_target(SumIt([2 * t[0], 3 * t[1], 4 * t[2]]))   # values 0 .. 9
    return model


def readme_target_paragraph():
    text = " ".join(README.read_text().split())
    start = text.index("A target needs `build_cnf(border, minimization)`")
    return text[start:text.index("- Every index in a constraint", start)]


BUILDS = [
    # (first border, minimization), (second border, minimization), second accepted
    ("nothing cut, then a cut", (0, False), (5, False), True),
    ("nothing cut either way", (9, True), (0, False), True),
    ("unreachable, then a cut", (10, False), (5, False), True),
    ("a cut, then a cut", (5, False), (6, False), False),
    ("a cut, then nothing cut", (5, False), (0, False), False),
]


@pytest.mark.parametrize("first, second, accepted", [b[1:] for b in BUILDS],
                         ids=[b[0] for b in BUILDS])
def test_a_second_target_build_as_the_readme_says(log_sink, first, second, accepted):
    contradiction, redundant, refused = quoted(readme_target_paragraph())[:3]
    model = target_model()
    if first[0] == 10:
        with pytest.raises(FormulaError, match=contradiction):
            model.build_cnf(*first)
    else:
        assert model.build_cnf(*first) is True
        cut = len(model.get_cnf_storage().hard_clauses()) > 0
        assert cut == (first == (5, False))
        if not cut:
            assert [str(m) for m in log_sink.at("warning")] == [redundant]
    if accepted:
        assert model.build_cnf(*second) is True
        return
    with pytest.raises(FormulaError, match=contradiction):   # checked first, at any build
        model.build_cnf(10, False)
    with pytest.raises(BuildError) as err:
        model.build_cnf(*second)
    assert str(err.value) == refused
