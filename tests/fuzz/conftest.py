"""The fuzz budget's tests end at their time limit as those of tests/python do."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))

from time_limits import pytest_configure, pytest_timeout_set_timer, pytest_unconfigure  # noqa: E402, F401
