"""The Python-free reader of the library's expression texts (cpp/texts/), the first generation's
reading through it and their native evaluation (cpp/lp1/), tested directly:
test_expression_reader.cpp, built against their components (tests/cpp/CMakeLists.txt), is run once
per case."""

from support.programs import program_tests

CASES = [
    "accepted_forms",
    "outline",
    "keywords_and_identifiers",
    "literals",
    "declined",
    "precedence_and_index_arithmetic",
    "scopes_and_loops",
]

program, seed, test_every_case_is_run, test_expression_reader = program_tests(
    "test_expression_reader", ["lp1"], CASES)
