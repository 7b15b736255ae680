"""The engine's top level: the log sink hands messages to the host's logging."""

import logging

import pytest

import nubrix.sorn_engine as se


def test_a_message_reaches_the_engine_logger_at_its_level(caplog):
    with caplog.at_level(logging.DEBUG, logger="nubrix.sorn_engine"):
        se.log_encoder("kept as given", se.log_level_type.warning)
        se.log_encoder("below the level", se.log_level_type.trace)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("nubrix.sorn_engine", logging.WARNING, "kept as given")]


@pytest.mark.parametrize("level", [30, "warning"], ids=["int", "name"])
def test_a_level_that_is_no_member_is_refused(caplog, level):
    with caplog.at_level(logging.DEBUG, logger="nubrix.sorn_engine"):
        with pytest.raises(TypeError, match="^log_encoder: the level must be a member of "
                                            "log_level_type$"):
            se.log_encoder("text", level)
    assert caplog.records == []
