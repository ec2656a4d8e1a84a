"""Fixtures for the tavexec test suite; helpers live in support.py."""

import pytest

from support import Tav


@pytest.fixture
def tav():
    """A fresh interpreter."""
    return Tav()
