"""The layout of a first generation's block (cpp/lp1/block_shape.hpp): test_block_shape.cpp
reads every element's indexes back from its column over seeded random shapes, run once per case
with a seed (printed; set ZK_BLOCK_SHAPE_SEED to replay one)."""

from support.programs import program_tests

CASES = ["an_empty_dimension_holds_no_column", "every_column_is_an_element"]

program, seed, test_every_case_is_run, test_indexes_give_the_column_again = program_tests(
    "test_block_shape", ["lp1"], CASES, "ZK_BLOCK_SHAPE_SEED")
