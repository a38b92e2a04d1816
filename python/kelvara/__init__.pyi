"""An embedded vector database (type stubs of the kelvara extension module)."""

from collections.abc import Callable, Iterator, Sequence
from types import TracebackType
from typing import Any, Literal, NotRequired, TypedDict, final, type_check_only

import os

import numpy as np
import numpy.typing as npt

__all__ = [
    "open",
    "VectorDatabase",
    "VectorDatabaseIdIterator",
    "Error",
    "InvalidArgumentError",
    "QueryError",
    "NotFoundError",
    "ClosedError",
    "LockedError",
    "CorruptionError",
    "StorageError",
]
__version__: str

# A vector: a sequence of numbers or a one-dimensional NumPy array.
_Vector = Sequence[float] | npt.NDArray[np.floating[Any]]
# Several vectors (a batch of queries, the tokens of a document): a sequence
# of vectors or a two-dimensional NumPy array.
_Vectors = Sequence[Sequence[float]] | npt.NDArray[np.floating[Any]]
# Metadata as set() and update() take it: a dict of JSON values (dicts and
# lists nested at most 100 deep).
_Metadata = dict[str, Any]
# A filter dict: {"field": value}, {"field": {"$gt": 3}}, {"$and": [...]}, ...
_Filter = dict[str, Any]
_EmbeddingFn = Callable[[list[str]], _Vectors]
# The distance names open() accepts (in any case at run time).
_Metric = Literal["l2", "euclidean", "cosine", "dot", "ip"]
# SQ8 quantization: True, "sq8" or "scalar"; False or None for none.
_Quantization = bool | Literal["sq8", "scalar"]

class _Record(TypedDict):
    id: str
    vector: list[float]
    metadata: Any

class _SearchHit(TypedDict):
    id: str
    distance: float
    score: float
    metadata: Any

class _TextHit(TypedDict):
    id: str
    score: float
    metadata: Any

class _HybridHit(TypedDict):
    id: str
    score: float
    metadata: Any
    # With subscores=True: the raw BM25 score and the raw vector distance,
    # None for a hit that only the other ranking found.
    keyword_score: NotRequired[float | None]
    semantic_score: NotRequired[float | None]

class _Stats(TypedDict):
    dimensions: int
    count: int
    path: str

# open(multi_vector=...): every key optional; any other key is refused.
class _MultiVectorConfig(TypedDict, total=False):
    repetitions: int  # 1 to 255, default 8
    partition_bits: int  # default 4
    d_proj: int | None  # 1 to 255 or None (no projection), default 16
    seed: int  # default 42
    pool_factor: int | None  # None (default) keeps every token

def open(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    dimensions: int = 0,
    m: int | None = None,
    ef_construction: int | None = None,
    ef_search: int | None = None,
    quantization: _Quantization | None = None,
    metric: _Metric | None = None,
    multi_vector: bool | _MultiVectorConfig | None = None,
    config: dict[str, Any] | None = None,
    embedding_fn: _EmbeddingFn | None = None,
) -> VectorDatabase: ...

@final
class VectorDatabase:
    @property
    def dimensions(self) -> int: ...
    @property
    def is_multi_vector(self) -> bool: ...
    @property
    def embedding_fn(self) -> _EmbeddingFn | None: ...
    @property
    def ef_search(self) -> int: ...
    @ef_search.setter
    def ef_search(self, value: int) -> None: ...
    def set(
        self,
        id_or_items: str | list[dict[str, Any]] | None = None,
        vector: _Vector | None = None,
        metadata: _Metadata | None = None,
        *,
        ids: Sequence[str] | None = None,
        vectors: _Vectors | None = None,
        metadatas: list[_Metadata] | None = None,
        document: str | None = None,
        documents: Sequence[str] | None = None,
    ) -> int: ...
    def delete(self, ids: str | Sequence[str]) -> int: ...
    def delete_by_filter(self, filter: _Filter) -> int: ...
    def count(self, filter: _Filter | None = None) -> int: ...
    def update(
        self, id: str, vector: _Vector | None = None, metadata: _Metadata | None = None, text: str | None = None
    ) -> None: ...
    def get(self, id: str) -> _Record | None: ...
    def get_batch(self, ids: Sequence[str]) -> list[_Record | None]: ...
    def exists(self, id: str) -> bool: ...
    def ids(self) -> VectorDatabaseIdIterator: ...
    def items(self) -> list[_Record]: ...
    def is_empty(self) -> bool: ...
    def stats(self) -> _Stats: ...
    def search(
        self,
        query: str | _Vector | _Vectors,
        k: int,
        ef: int | None = None,
        filter: _Filter | None = None,
        max_distance: float | None = None,
        rerank: bool | None = None,
        rerank_factor: int | None = None,
    ) -> list[_SearchHit]: ...
    def search_batch(
        self,
        queries: _Vectors,
        k: int,
        ef: int | None = None,
        filter: _Filter | None = None,
        max_distance: float | None = None,
    ) -> list[list[_SearchHit]]: ...
    def enable_text_search(self, buffer_mb: int | None = None) -> None: ...
    def has_text_search(self) -> bool: ...
    def search_text(self, query: str, k: int) -> list[_TextHit]: ...
    def search_hybrid(
        self,
        query_vector: str | _Vector,
        query_text: str | None = None,
        k: int = 10,
        filter: _Filter | None = None,
        alpha: float | None = None,
        rrf_k: int | None = None,
        subscores: bool | None = None,
    ) -> list[_HybridHit]: ...
    def collection(self, name: str, embedding_fn: _EmbeddingFn | None = None) -> VectorDatabase: ...
    def collections(self) -> list[str]: ...
    def delete_collection(self, name: str) -> None: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    def compact(self) -> int: ...
    def merge_from(self, other: VectorDatabase) -> int: ...
    def optimize(self) -> int: ...
    def __enter__(self) -> VectorDatabase: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> Literal[False]: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    def __contains__(self, id: str, /) -> bool: ...
    def __iter__(self) -> VectorDatabaseIterator: ...

@final
class VectorDatabaseIdIterator(Iterator[str]):
    def __iter__(self) -> VectorDatabaseIdIterator: ...
    def __next__(self) -> str: ...

# Made by iterating a database; not an attribute of the module.
@final
@type_check_only
class VectorDatabaseIterator(Iterator[_Record]):
    def __iter__(self) -> VectorDatabaseIterator: ...
    def __next__(self) -> _Record: ...

class Error(Exception):
    """Base class of every error the database raises."""

class InvalidArgumentError(Error, ValueError):
    """A bad argument or value."""

class QueryError(InvalidArgumentError):
    """A text query that cannot be parsed or is too long."""

    position: int | None

class NotFoundError(Error, ValueError):
    """An id or collection that does not exist where one is required."""

class ClosedError(Error, RuntimeError):
    """A call on a closed database."""

class LockedError(Error, RuntimeError):
    """The database is open elsewhere (in this process or another)."""

class CorruptionError(Error, RuntimeError):
    """Stored data failed a check."""

class StorageError(Error, RuntimeError):
    """A failed file operation; the message names the operation and the path."""
