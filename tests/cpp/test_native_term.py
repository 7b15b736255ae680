"""The values known beside the first generation's texts (cpp/lp1/native_term.hpp):
test_native_term.cpp checks them, and the rows read straight from them, against the step-by-step
evaluation of their texts, compared by bits, run once per case with a seed (printed; set
ZK_NATIVE_TERM_SEED to replay one)."""

import pytest

from support.programs import listed_cases, run_case
from support.seeds import fresh_seed

CASES = ["builtin_sums", "constants_as_the_host_adds_them", "long_chains_are_freed", "operators",
         "rows_are_the_values_entries", "sums_written_left_to_right",
         "term_values_reuse_their_units"]


@pytest.fixture(scope="module")
def program(build_cpp):
    return build_cpp("test_native_term", ["lp1"])


@pytest.fixture(scope="module")
def seed():
    return fresh_seed("ZK_NATIVE_TERM_SEED")


def test_every_case_is_run(program, cpp_env):
    assert listed_cases(program, cpp_env) == CASES


@pytest.mark.parametrize("case", CASES)
def test_values_match_the_evaluated_texts(program, cpp_env, seed, case):
    run_case(program, cpp_env, case, seed, "ZK_NATIVE_TERM_SEED")
