"""The second generation's lazy block tree and exact totals (cpp/linear/block_tree.hpp,
totals.hpp): test_block_tree.cpp checks them against a dense brute force over seeded random trees
and exact integers, run once per case with a seed (printed; set ZK_BLOCK_TREE_SEED to replay
one)."""

import pytest

from support.programs import listed_cases, run_case
from support.seeds import fresh_seed

CASES = ["doubling_chains", "picked", "random_trees", "shapes_that_do_not_add_up", "totals"]


@pytest.fixture(scope="module")
def program(build_cpp):
    return build_cpp("test_block_tree", ["linear"])


@pytest.fixture(scope="module")
def seed():
    return fresh_seed("ZK_BLOCK_TREE_SEED")


def test_every_case_is_run(program, cpp_env):
    assert listed_cases(program, cpp_env) == CASES


@pytest.mark.parametrize("case", CASES)
def test_tree_rows_match_the_dense_sums(program, cpp_env, seed, case):
    run_case(program, cpp_env, case, seed, "ZK_BLOCK_TREE_SEED")
