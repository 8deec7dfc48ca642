import os
import pathlib

import pytest

pytest_plugins = ["pytester"]

REPO = pathlib.Path(__file__).resolve().parents[3]
GENESIS = "qvenx1genesis" + "0" * 32


@pytest.fixture
def fresh_address():
    """A new address each call, so tests sharing one server never meet."""
    return lambda label="addr": f"{label}-{os.urandom(8).hex()}"
