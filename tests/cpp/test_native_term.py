"""The values known beside the first generation's texts (cpp/lp1/native_term.hpp):
test_native_term.cpp checks them, and the rows read straight from them, against the step-by-step
evaluation of their texts, compared by bits, run once per case with a seed (printed; set
ZK_NATIVE_TERM_SEED to replay one)."""

from support.programs import program_tests

CASES = ["builtin_sums", "constants_as_the_host_adds_them", "long_chains_are_freed", "operators",
         "rows_are_the_values_entries", "sums_written_left_to_right",
         "term_values_reuse_their_units"]

program, seed, test_every_case_is_run, test_values_match_the_evaluated_texts = program_tests(
    "test_native_term", ["lp1"], CASES, "ZK_NATIVE_TERM_SEED")
