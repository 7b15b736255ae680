"""The library's text forms (cpp/texts/) written and read back over random values:
test_texts.cpp, built against their component (tests/cpp/CMakeLists.txt), is run once per case
with a seed (printed; set ZK_TEXTS_SEED to replay one). The keyword table and the identifier test
are compared with the host's own answers."""

import keyword
import random
import string
import subprocess

from support.programs import program_tests

CASES = ["auxiliary_names", "decimals", "element_keys", "element_references", "index_text_shapes",
         "products"]

program, seed, test_every_case_is_run, test_written_text_reads_back = program_tests(
    "test_texts", ["texts"], CASES, "ZK_TEXTS_SEED")


def test_keywords_and_identifiers_agree_with_the_host(program, cpp_env, seed, tmp_path):
    rng = random.Random(seed)
    print(f"ZK_TEXTS_SEED={seed}")
    alphabet = string.ascii_letters + string.digits + "_"
    words = set(keyword.kwlist) | set(keyword.softkwlist) | {"_", "__", "x1", "1x", "a_b"}
    words |= {w.upper() for w in keyword.kwlist} | {w + "_" for w in keyword.kwlist}
    words |= {"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 8)))
              for _ in range(3000)}
    lines = [f"{w} {int(keyword.iskeyword(w))} {int(w.isidentifier())}" for w in sorted(words)]
    table = tmp_path / "words.txt"
    table.write_text("\n".join(lines) + "\n")
    run = subprocess.run([str(program), "identifiers", str(table)], capture_output=True,
                         text=True, env=cpp_env)
    assert run.returncode == 0, f"ZK_TEXTS_SEED={seed}\n" + run.stdout + run.stderr
