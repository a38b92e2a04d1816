import pytest

import kelvara


@pytest.fixture
def db():
    """An in-memory database of dimension 3."""
    return kelvara.open(":memory:", dimensions=3)


def _search_available():
    probe = kelvara.open(":memory:", dimensions=1)
    try:
        probe.search([0.0], 1)
    except NotImplementedError:
        return False
    return True


requires_search = pytest.mark.skipif(
    not _search_available(), reason="the store's search is not part of this build"
)


@pytest.fixture(scope="session")
def persistence_available(tmp_path_factory):
    try:
        kelvara.open(str(tmp_path_factory.mktemp("probe") / "db"), dimensions=1).close()
    except RuntimeError as e:
        if "not available in this build" not in str(e):
            raise
        return False
    return True


@pytest.fixture
def requires_persistence(persistence_available):
    if not persistence_available:
        pytest.skip("persistent databases are not part of this build")
