"""Fixtures for the tavexec test suite; helpers live in support.py."""

import pytest

from support import FaultException, Tav


@pytest.fixture
def FE():
    """The fault exception class, reachable only through a fault."""
    return FaultException


@pytest.fixture
def tav():
    """A fresh interpreter."""
    return Tav()
