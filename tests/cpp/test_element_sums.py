"""The first generation's values of small sums of elements and their products taken from their
forms (cpp/lp1/element_sums.hpp): test_element_sums.cpp checks them against the same sums
computed step by step over their own columns, run once per case with a seed (printed; set
ZK_ELEMENT_SUMS_SEED to replay one)."""

from support.programs import program_tests

CASES = ["one_form_many_columns", "random_sums", "random_sums_with_wide_ints"]

program, seed, test_every_case_is_run, test_values_from_forms_match_the_steps = program_tests(
    "test_element_sums", ["lp1"], CASES, "ZK_ELEMENT_SUMS_SEED")
