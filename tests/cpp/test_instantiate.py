"""The Python-free instantiation core (cpp/instantiate/), tested directly: test_instantiate.cpp,
built against the core's component (tests/cpp/CMakeLists.txt), is run once per case. Each case
instantiates one template by the planned loop and by the checked loop and compares both with a
direct reading of what its clauses mean."""

from support.programs import program_tests

CASES = [
    "width1_no_keyword",
    "width2_one_keyword",
    "width2_unordered_values",
    "width2_order_flips",
    "width3_two_keywords_soft",
    "generic_three_keywords",
    "generic_four_keywords",
    "few_instances_unplanned",
    "refused_index_out_of_range",
    "refused_auxiliary_past_block",
    "refused_zero_literal",
    "written_out",
]

program, seed, test_every_case_is_run, test_instantiate = program_tests(
    "test_instantiate", ["instantiate"], CASES)
