import pytest

import kelvara


@pytest.fixture
def db():
    """An in-memory database of dimension 3."""
    return kelvara.open(":memory:", dimensions=3)
