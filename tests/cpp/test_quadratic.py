"""Quadratic parts and the Hessian both linear generations hand the engine
(cpp/linear/quadratic.hpp): test_quadratic.cpp checks them against a plain reading of the sparse
library's steps over seeded random products, sums, chains, negations and multiples, run once per
case with a seed (printed; set ZK_QUADRATIC_SEED to replay one)."""

import pytest

from support.programs import listed_cases, run_case
from support.seeds import fresh_seed

CASES = ["deep_chain", "doubled", "index_dtypes", "random_parts"]


@pytest.fixture(scope="module")
def program(build_cpp):
    return build_cpp("test_quadratic", ["linear"])


@pytest.fixture(scope="module")
def seed():
    return fresh_seed("ZK_QUADRATIC_SEED")


def test_every_case_is_run(program, cpp_env):
    assert listed_cases(program, cpp_env) == CASES


@pytest.mark.parametrize("case", CASES)
def test_parts_match_the_library_s_steps(program, cpp_env, seed, case):
    run_case(program, cpp_env, case, seed, "ZK_QUADRATIC_SEED")
