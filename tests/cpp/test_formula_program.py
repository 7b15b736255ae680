"""The Python-free programs of formula texts (cpp/formula/), tested directly:
test_formula_program.cpp, built against its component (tests/cpp/CMakeLists.txt), is run once
per case."""

from support.programs import program_tests

CASES = ["connectives", "comparisons", "scopes", "declined", "instructions"]

program, seed, test_every_case_is_run, test_formula_program = program_tests(
    "test_formula_program", ["formula"], CASES)
