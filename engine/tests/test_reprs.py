"""The text forms (repr) of the engine's objects: what they hold, in a line."""

import pytest

import nubrix.sorn_engine as se
import nubrix.sorn_engine.pbct as pb


def manager_holding_both():
    m = se.manager()
    m.set_cnf_storage(se.wcnf_storage())
    m.set_witness_interpreter(se.witness_interpreter())
    return m


def storage_of(hard, soft):
    s = se.wcnf_storage()
    for _ in range(hard):
        s.add_hard_clause([1, -2])
    for _ in range(soft):
        s.add_soft_clause([3], 2)
    return s


def interpreter_of(names):
    mapping = se.var_mapping()
    mapping.set_var_map({name: k + 1 for k, name in enumerate(names)})
    wi = se.witness_interpreter()
    wi.set_var_mapping(mapping)
    wi.build_mapping_tables()
    return wi


def config_of(limit):
    c = pb.PBConfig()
    c.max_clauses_per_constraint = limit
    return c


def database_of(clauses):
    db = pb.VectorClauseDatabase(pb.PBConfig())
    aux = pb.AuxVarManager(3)
    for _ in range(clauses):  # x1 + x2 <= 1: one clause
        pb.pb2cnf(pb.PBConfig()).encode2(
            pb.PBConstraint([pb.WeightedLit(1, 1), pb.WeightedLit(2, 1)],
                            pb.Comparator_type.LEQ, 1), db, aux)
    return db


@pytest.mark.parametrize("make, text", [
    (se.manager, "manager(storage unset, witness interpreter unset)"),
    (manager_holding_both, "manager(storage set, witness interpreter set)"),
    (lambda: storage_of(0, 0), "wcnf_storage(0 hard, 0 soft clauses)"),
    (lambda: storage_of(2, 1), "wcnf_storage(2 hard, 1 soft clauses)"),
    (se.witness_interpreter, "witness_interpreter(no tables)"),
    (lambda: interpreter_of(["a", "b"]), "witness_interpreter(2 elements)"),
    (lambda: config_of(17), "PBConfig(pb_encoder=PB_Encoder_type.ADDER, "
                            "max_clauses_per_constraint=17)"),
    (lambda: pb.AuxVarManager(5), "AuxVarManager(next_variable=5)"),
    (lambda: database_of(0), "VectorClauseDatabase(0 clauses)"),
    (lambda: database_of(2), "VectorClauseDatabase(2 clauses)"),
], ids=["manager empty", "manager holding both", "storage empty", "storage with clauses",
        "interpreter without tables", "interpreter with tables", "pb config", "aux source",
        "database empty", "database with clauses"])
def test_repr_tells_what_the_object_holds(make, text):
    assert repr(make()) == text
