"""The model-level rules both linear generations share without the interpreter (cpp/linear/):
test_linear_model.cpp, a target of the component's build, runs each case's whole table."""

from support.programs import program_tests

CASES = ["bounds", "columns", "outcomes", "start_vectors"]

program, seed, test_every_case_is_run, test_case = program_tests(
    "test_linear_model", ["linear"], CASES)
