"""The first generation's values of small sums of elements and their products taken from their
forms (cpp/lp1/element_sums.hpp): test_element_sums.cpp checks them against the same sums
computed step by step over their own columns, run once per case with a seed (printed; set
ZK_ELEMENT_SUMS_SEED to replay one)."""

import pytest

from support.programs import listed_cases, run_case
from support.seeds import fresh_seed

CASES = ["one_form_many_columns", "random_sums", "random_sums_with_wide_ints"]


@pytest.fixture(scope="module")
def program(build_cpp):
    return build_cpp("test_element_sums", ["lp1"])


@pytest.fixture(scope="module")
def seed():
    return fresh_seed("ZK_ELEMENT_SUMS_SEED")


def test_every_case_is_run(program, cpp_env):
    assert listed_cases(program, cpp_env) == CASES


@pytest.mark.parametrize("case", CASES)
def test_values_from_forms_match_the_steps(program, cpp_env, seed, case):
    run_case(program, cpp_env, case, seed, "ZK_ELEMENT_SUMS_SEED")
