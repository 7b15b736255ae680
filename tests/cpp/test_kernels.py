"""The integer and real kernels of compressed arrays and the texts of exact integers
(cpp/linear/kernels.hpp, exact_int.hpp): test_kernels.cpp checks the column sums on both of their
ways against a dense copy, the checked operations and the scan for bad reals at their edges, run
once per case with a seed (printed; set ZK_KERNELS_SEED to replay one)."""

from support.programs import program_tests

CASES = ["bad_reals", "column_sums_both_ways", "column_sums_without_exact_ones", "hex_texts",
         "operations"]

program, seed, test_every_case_is_run, test_kernels_match_their_references = program_tests(
    "test_kernels", ["linear"], CASES, "ZK_KERNELS_SEED")
