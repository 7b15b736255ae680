"""The shared sparse row and array component (cpp/linear/): test_sparse_row.cpp, a target of
the component's build, runs once per case with a seed (printed; set ZK_SPARSE_ROW_SEED to replay
one)."""

from support.programs import program_tests

CASES = ["appends", "array_products", "array_sums", "array_sums_in_one_pass", "dtypes", "folds",
         "left_to_the_host", "merges", "products", "running_totals", "units", "zeros"]

program, seed, test_every_case_is_run, test_rows_match_the_reference = program_tests(
    "test_sparse_row", ["linear"], CASES, "ZK_SPARSE_ROW_SEED")
