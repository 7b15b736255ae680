"""The switch of the native roads by name (support.roads): each name switches its road off and no
other, a program that goes through that road prints the same with it off, and the road's probe
shows it was not tried; `off` switches every road off; a name that is no road's is refused, when
the package loads and when the switch is read again."""

import contextlib
import importlib.util
import io
import os
import pathlib
import subprocess
import sys

import pytest

from support.roads import ALL_OFF, NATIVE_ROUTES, ROADS, off, switch_roads, tried

EXAMPLES = pathlib.Path(__file__).parent.parent / "examples"

# For each road, an example whose program goes through it.
SERVED_BY = {
    "texts": "transport_lp",
    "terms": "knapsack",
    "element_sums": "knapsack",
    "formulas": "pb_cnf_decode",
    "templates": "pb_weighted_rc2",
    "totals": "knapsack2",
    "rows": "knapsack2",
    "quadratic": "knapsack2",
    "blocks": "transport_lp2",
    "large_blocks": "transport_lp2",
}


def run_example(name, workdir):
    """(what the example prints, how often each road was tried meanwhile)."""
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    before = tried()
    out = io.StringIO()
    cwd = os.getcwd()
    os.chdir(workdir)
    try:
        with contextlib.redirect_stdout(out):
            module.main()
    finally:
        os.chdir(cwd)
    after = tried()
    return out.getvalue(), {road: after[road] - before[road] for road in ROADS}


def test_every_road_has_a_program_that_goes_through_it():
    assert sorted(SERVED_BY) == sorted(ROADS)


@pytest.mark.parametrize("road", ROADS)
def test_each_name_switches_its_road_alone_off(road, monkeypatch, tmp_path):
    example = SERVED_BY[road]
    switch_roads(monkeypatch, None)
    printed, on = run_example(example, tmp_path)
    assert on[road] > 0
    switch_roads(monkeypatch, off(road))
    printed_off, counts_off = run_example(example, tmp_path)
    assert printed_off == printed
    assert counts_off[road] == 0
    # The others stay on: each the program tried before, it tries again.
    assert all(counts_off[r] > 0 for r in ROADS if r != road and on[r] > 0), (on, counts_off)


def test_off_switches_every_road_off(monkeypatch, tmp_path):
    switch_roads(monkeypatch, None)
    printed = {name: run_example(name, tmp_path)[0] for name in sorted(set(SERVED_BY.values()))}
    switch_roads(monkeypatch, ALL_OFF)
    for name, expected in printed.items():
        printed_off, counts = run_example(name, tmp_path)
        assert printed_off == expected
        assert not any(counts.values()), (name, counts)


def test_names_may_be_listed(monkeypatch, tmp_path):
    switch_roads(monkeypatch, off("blocks", " totals ", "quadratic"))
    _, counts = run_example("knapsack2", tmp_path)
    assert counts["blocks"] == counts["totals"] == counts["quadratic"] == 0
    assert counts["rows"] > 0


@pytest.mark.parametrize("value", [off("totals", "nosuch"), off(), "off:totals,"],
                         ids=["unknown", "empty", "trailing-comma"])
def test_a_name_that_is_no_roads_is_refused_and_changes_nothing(value, monkeypatch, log_sink,
                                                               tmp_path):
    switch_roads(monkeypatch, off("quadratic"))
    with pytest.raises(ValueError, match=f"{NATIVE_ROUTES} names no road '[a-z]*'; the roads "
                                         "are: texts, terms, "):
        switch_roads(monkeypatch, value)
    assert any("names no road" in msg for msg in log_sink.at("error"))
    _, counts = run_example("knapsack2", tmp_path)
    assert counts["quadratic"] == 0 and counts["totals"] > 0


def run_fresh(code, value):
    env = dict(os.environ)
    env[NATIVE_ROUTES] = value
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)


def test_the_switch_is_read_when_the_package_loads():
    # The host's reading refuses this depth; the native reading of formulas does not.
    code = ("from zk_encoder.encode.model import _eval_formula\n"
            "try:\n"
            "    _eval_formula('(' * 300 + '1' + ')' * 300, {})\n"
            "    print('native')\n"
            "except SyntaxError:\n"
            "    print('host')\n")
    assert run_fresh(code, off("formulas")).stdout == "host\n"
    assert run_fresh(code, off("templates")).stdout == "native\n"


def test_a_package_told_of_no_such_road_does_not_load():
    done = run_fresh("import zk_encoder", off("quadratics"))
    assert done.returncode != 0
    assert "ValueError: ZK_ENCODER_NATIVE_ROUTES names no road 'quadratics'" in done.stderr
