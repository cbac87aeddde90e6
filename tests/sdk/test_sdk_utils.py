import logging
import warnings

import pytest

from tarvelion_core.utils import grpc as grpc_util
from tarvelion_core.utils import logger as logger_util
from tarvelion_core.utils import warnings_util


def _own_handlers(logger):
    return [h for h in logger.handlers if getattr(h, "_tarvelion_handler", False)]


def test_loggers_of_one_package_share_one_stderr_handler(capsys):
    first = logger_util.get_logger("sdkpkg.env.one")
    again = logger_util.get_logger("sdkpkg.env.one")
    other = logger_util.get_logger("sdkpkg.trainer")
    assert first is again and isinstance(first, logging.Logger)
    top = logging.getLogger("sdkpkg")
    assert len(_own_handlers(top)) == 1
    assert not _own_handlers(first) and not _own_handlers(other)

    first.info("hello from one")
    other.warning(42)  # one value of any type
    first.debug("below the default level")
    err = capsys.readouterr().err  # written to the stderr current at emit time
    assert err.count("hello from one") == 1
    assert "WARNING sdkpkg.trainer: 42" in err
    assert "below the default level" not in err


def test_log_records_still_reach_caplog(caplog):
    log = logger_util.get_logger("sdkpkg2.mod")
    with caplog.at_level(logging.DEBUG, logger="sdkpkg2"):
        log.debug("life-cycle message")
    assert [r.getMessage() for r in caplog.records] == ["life-cycle message"]


def test_warnings_apply_silences_library_deprecations_only_and_is_idempotent():
    with warnings.catch_warnings(record=True) as caught:
        warnings.resetwarnings()
        warnings_util.apply()
        count = len(warnings.filters)
        warnings_util.apply()
        assert len(warnings.filters) == count
        for module in ("ray.rllib.utils", "gymnasium", "user_code"):
            warnings.warn_explicit("old API in " + module, DeprecationWarning, "f.py", 1,
                                   module=module)
    assert [str(w.message) for w in caught] == ["old API in user_code"]


def test_run_calls_the_operation_with_its_arguments_and_passes_errors_on():
    calls = []

    def op(*args, **kwargs):
        calls.append((args, kwargs))
        return "result"

    assert grpc_util.run(op, 1, [2], key="v") == "result"
    assert calls == [((1, [2]), {"key": "v"})]

    def failing():
        raise ValueError("simulator said no")

    with pytest.raises(ValueError, match="simulator said no"):
        grpc_util.run(failing)
    with pytest.raises(TypeError):
        grpc_util.run(op())  # a result handed over instead of the operation
