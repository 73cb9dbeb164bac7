"""An error caught in native code and marked as being handled carries its
trace, as in an except block: logger.exception writes it."""
import logging
import sys

import qxtest


def fail_in_python():
    raise RuntimeError("raised in a Python frame")


def test_the_error_being_handled_has_its_trace(caplog):
    seen = []

    def on_error(err):
        seen.append(sys.exc_info())
        logging.getLogger("qxtest").exception("caught")

    outcome, err = qxtest.catch_ordinary(fail_in_python, on_error)
    assert outcome == "caught"
    [(kind, value, trace)] = seen
    assert value is err and trace is not None
    assert trace.tb_frame.f_code.co_name == "fail_in_python"
    [record] = caplog.records
    assert "fail_in_python" in caplog.text and "Traceback" in caplog.text
    assert record.exc_info[2] is trace
