"""Quadratic parts and the Hessian both linear generations hand the engine
(cpp/linear/quadratic.hpp): test_quadratic.cpp checks them against a direct reading of the sparse
library's steps over seeded random products, sums, chains, negations and multiples, run once per
case with a seed (printed; set ZK_QUADRATIC_SEED to replay one)."""

from support.programs import program_tests

CASES = ["deep_chain", "doubled", "index_dtypes", "random_parts"]

program, seed, test_every_case_is_run, test_parts_match_the_library_s_steps = program_tests(
    "test_quadratic", ["linear"], CASES, "ZK_QUADRATIC_SEED")
