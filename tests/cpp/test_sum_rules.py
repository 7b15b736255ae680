"""The rules of a sum (cpp/linear/sum_rules.hpp): test_sum_rules.cpp checks sums folded in one
pass and taken step by step against a brute force of the steps, over seeded random chains of real
and integer rows, run once per case with a seed (printed; set ZK_SUM_RULES_SEED to replay one)."""

from support.programs import program_tests

CASES = ["edges", "integer_chains", "real_chains"]

program, seed, test_every_case_is_run, test_sums_match_the_steps = program_tests(
    "test_sum_rules", ["linear"], CASES, "ZK_SUM_RULES_SEED")
