"""Running the cases of a direct C++ test program (tests/cpp/): the program answers `--list` with
its cases and runs `CASE` (or `CASE SEED`, with a generator made from a seed drawn by
support.seeds.fresh_seed)."""

import subprocess

import pytest

from support.seeds import fresh_seed


def listed_cases(program, env):
    """The cases the program holds, sorted."""
    run = subprocess.run([str(program), "--list"], capture_output=True, text=True, check=True,
                         env=env)
    return sorted(run.stdout.split())


def run_case(program, env, case, seed=None, variable=None):
    """Runs one case, with `seed` when the program is seeded; a failure names the seed as the
    variable that replays it."""
    args = [str(program), case] + ([] if seed is None else [str(seed)])
    run = subprocess.run(args, capture_output=True, text=True, env=env)
    replay = "" if seed is None else f"{variable}={seed}\n"
    assert run.returncode == 0, replay + run.stdout + run.stderr


def program_tests(name, components, cases, seed_variable=None):
    """The tests of the program built from tests/cpp/<name>.cpp, which tests `components` (names
    of cpp/components.cmake), for its test module to bind under names of its own:

        program, seed, test_every_case_is_run, test_<what it checks> = program_tests(...)

    the fixture `program` (the built program), the fixture `seed` (drawn once for the module and
    printed, replayed from `seed_variable` in the environment; None for a program without seeds),
    a test that the program holds exactly `cases`, and one test of each case."""

    @pytest.fixture(scope="module")
    def program(build_cpp):
        return build_cpp(name, components)

    @pytest.fixture(scope="module")
    def seed():
        return fresh_seed(seed_variable) if seed_variable else None

    def test_every_case_is_run(program, cpp_env):
        assert listed_cases(program, cpp_env) == sorted(cases)

    @pytest.mark.parametrize("case", cases)
    def test_case(program, cpp_env, seed, case):
        run_case(program, cpp_env, case, seed, seed_variable)

    return program, seed, test_every_case_is_run, test_case
