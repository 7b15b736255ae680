"""Both linear generations tell a model's own blocks from another model's by one scheme: a row
records each block it holds by the block's identity, and the model must hold that very block under
its name. A block of another model, or of none, is refused before the engine sees the call,
whatever its name and its column numbers, in the same words by both generations."""

import numpy as np
import pytest

import zk_encoder.linear_parser.linear_model as first_module
import zk_encoder.linear_parser2.model as second_module
from zk_encoder._exceptions import BuildError
from zk_encoder.linear_parser.linear_model import LinearModel as FirstModel
from zk_encoder.linear_parser.linear_model import VariableType as FirstType
from zk_encoder.linear_parser.linear_variables import LinearVariable
from zk_encoder.linear_parser2 import LinearModel as SecondModel
from zk_encoder.linear_parser2 import VariableType as SecondType
from zk_encoder.linear_parser2.variable import VariableArray

from support.fakes import RecordingLinsolver


class First:
    module = first_module

    @staticmethod
    def model(*names):
        m = FirstModel()
        return m, [m.get_variables(n, FirstType.REAL, 0, 10, k=3) for n in names]

    @staticmethod
    def loose(name):
        return LinearVariable(name, 0, 10, {"k": 3}, 0, type_var="float64")


class Second:
    module = second_module

    @staticmethod
    def model(*names):
        m = SecondModel()
        return m, [m.get_variable(n, SecondType.REAL, 0, 10, i=3) for n in names]

    @staticmethod
    def loose(name):
        return VariableArray(name, (3,), 0, 10, np.float64, 0)


# The model refused holds x on columns 0 .. 2 and y on 3 .. 5. Each case makes its foreign block
# (`gen` the generation) and the call that hands it over with the model's own blocks x and y.
def other(*names):
    """The last of the named blocks of another model, made in order."""
    return lambda gen: gen.model(*names)[1][-1]


CASES = [
    ("same-name-same-columns", other("x"), lambda m, x, y, f: m.add_constraint(f[1] <= 1), "x"),
    ("other-name-own-columns", other("z"), lambda m, x, y, f: m.add_constraint(f[0] <= 1), "z"),
    ("same-name-other-own-columns", other("pad", "x"),
     lambda m, x, y, f: m.add_constraint(f[0] <= 1), "x"),
    ("same-layout-as-the-model", other("x", "y"),
     lambda m, x, y, f: m.add_constraint(f[2] + 1 >= 0), "y"),
    ("no-model", lambda gen: gen.loose("x"), lambda m, x, y, f: m.add_constraint(f[1] <= 1), "x"),
    ("beside-own-blocks", other("z"),
     lambda m, x, y, f: m.add_constraint(x[0] + f[2] + y[1] <= 1), "z"),
    ("objective", other("x"), lambda m, x, y, f: m.add_target(y[0] + 2 * f[1], True), "x"),
]


@pytest.mark.parametrize("gen", [First, Second], ids=["first", "second"])
@pytest.mark.parametrize("make,call,name", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_another_models_block_is_refused_before_the_engine(monkeypatch, gen, make, call, name):
    engine = RecordingLinsolver()
    monkeypatch.setattr(gen.module, "linsolver", engine.module)
    m, (x, y) = gen.model("x", "y")
    foreign = make(gen)
    before = list(m._linsolver_model.calls)
    with pytest.raises(BuildError) as err:
        call(m, x, y, foreign)
    assert str(err.value) == f"Variable {name} belongs to another model"
    assert m._linsolver_model.calls == before
    # The model's own blocks on the same columns pass.
    m.add_constraint(x[1] + y[2] <= 1)
    assert [op for op, _ in m._linsolver_model.calls[len(before):]] in (["addRow"], ["addRowList"])
