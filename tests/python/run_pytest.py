"""Runs pytest on the module's tests; exit status 77 (skipped), with a line
saying why, where pytest is missing."""

import sys

try:
    import pytest
except ImportError:
    print("python.pytest skipped: pytest not found (Debian: python3-pytest)")
    sys.exit(77)

sys.exit(pytest.main(sys.argv[1:]))
