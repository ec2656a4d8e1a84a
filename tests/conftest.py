"""Fixtures for the tavexec test suite; helpers live in support.py."""

import os

import pytest

from support import Tav


@pytest.fixture
def tav():
    """A fresh interpreter."""
    return Tav()


@pytest.fixture
def quiet_stderr():
    """Standard error sent to /dev/null for the test: every fault a test runs
    writes a report there, which would only clutter the output."""
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)
