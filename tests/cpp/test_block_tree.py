"""The second generation's lazy block tree and exact totals (cpp/linear/block_tree.hpp,
totals.hpp): test_block_tree.cpp checks them against a dense brute force over seeded random trees
and exact integers, run once per case with a seed (printed; set ZK_BLOCK_TREE_SEED to replay
one)."""

from support.programs import program_tests

CASES = ["doubling_chains", "picked", "random_trees", "shapes_that_do_not_add_up", "totals"]

program, seed, test_every_case_is_run, test_tree_rows_match_the_dense_sums = program_tests(
    "test_block_tree", ["linear"], CASES, "ZK_BLOCK_TREE_SEED")
