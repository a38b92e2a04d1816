"""Damaged and mismatched files seen from Python: a damaged graph manifest is
rebuilt with a warning that is always text, primary data fails with a
CorruptionError naming the file, a lost log is said aloud, and a refused
open leaves every file as it was."""

import os
import shutil
import struct
import subprocess
import sys
import warnings

import pytest

import kelvara
from test_history import snapshot


def open_warned(path):
    """The database at `path`, its answers and the warnings its open gave."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        db = kelvara.open(path)
    try:
        answers = [(h["id"], h["distance"]) for h in db.search([3.0, 1.0], 5)]
        return len(db), answers, [(w.category, str(w.message)) for w in seen]
    finally:
        db.close()


WRITER = """
import kelvara, os, signal, sys
db = kelvara.open(sys.argv[1], dimensions=2)
db.set([{"id": f"r{i}", "vector": [i, 1]} for i in range(120)])
db.flush()
db.set("late", [3, 1])
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.fixture
def written(tmp_path):
    """A database whose last write is only in its log, and a copy of it."""
    path = str(tmp_path / "db" / "fruit")
    os.makedirs(os.path.dirname(path))
    subprocess.run([sys.executable, "-c", WRITER, path])
    shutil.copytree(str(tmp_path / "db"), str(tmp_path / "pristine"))
    return path


def restore(path):
    directory = os.path.dirname(path)
    shutil.rmtree(directory)
    shutil.copytree(os.path.join(os.path.dirname(directory), "pristine"), directory)


def test_a_damaged_manifest_is_rebuilt_with_a_warning_that_is_text(written):
    path = written
    count, answers, seen = open_warned(path)
    assert count == 121 and "late" in [i for i, _ in answers] and seen == []
    restore(path)
    manifest = os.path.join(path + ".segments", "manifest.json")
    intact = open(manifest, "rb").read()
    # Bytes that are not UTF-8, a changed digit, a cut and extra bytes.
    digit = intact.index(b'"generation": ') + len(b'"generation": ')
    damaged = [
        intact[:5] + b"\xff" + intact[6:],
        intact[:40] + b"\xc3" + intact[41:],
        intact[:digit] + bytes([intact[digit] ^ 0x01]) + intact[digit + 1:],
        intact[:len(intact) // 2],
        intact + b"\xfe",
        b"",
    ]
    for bytes_ in damaged:
        restore(path)
        open(manifest, "wb").write(bytes_)
        got_count, got_answers, got_seen = open_warned(path)
        assert (got_count, got_answers) == (count, answers), bytes_[:60]
        assert [c for c, _ in got_seen] == [RuntimeWarning], got_seen
        message = got_seen[0][1]
        assert message.startswith(f"The graph at '{path}.segments' was rebuilt from the records: "), message
        message.encode("utf-8")  # text, whatever the bytes were


def test_an_sq8_graph_file_holds_codes_and_its_damage_is_rebuilt(tmp_path):
    path = str(tmp_path / "codes")
    dims, n = 16, 400
    rows = [[float((i * 7 + j * 3) % 17) - 8.0 for j in range(dims)] for i in range(n)]
    db = kelvara.open(path, dimensions=dims, quantization="sq8")
    db.set(ids=[f"r{i}" for i in range(n)], vectors=rows)
    db.flush()
    query = rows[5]
    answers = [(h["id"], h["distance"]) for h in db.search(query, 5)]
    db.close()
    segments = path + ".segments"
    files = [f for f in os.listdir(segments) if f.startswith("segment_")]
    assert files
    # Codes and links: less per node than M 16's level-0 links and the
    # vector in floats would take alone.
    assert sum(os.path.getsize(os.path.join(segments, f)) for f in files) < n * (32 * 4 + dims * 4)
    graph = os.path.join(segments, files[0])
    data = bytearray(open(graph, "rb").read())
    data[len(data) // 2] ^= 0x01
    open(graph, "wb").write(bytes(data))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        db = kelvara.open(path)
    try:
        assert [(h["id"], h["distance"]) for h in db.search(query, 5)] == answers
        assert len(db) == n
    finally:
        db.close()
    assert [w.category for w in seen] == [RuntimeWarning]
    message = str(seen[0].message)
    assert message.startswith(f"The graph at '{segments}' was rebuilt from the records: "), message


def test_a_lost_log_is_said_once(written):
    path = written
    for damage in ("removed", "zeroed", "cut to 1 byte"):
        restore(path)
        log = path + ".wal"
        if damage == "removed":
            os.remove(log)
        else:
            data = open(log, "rb").read()
            open(log, "wb").write(bytes(len(data)) if damage == "zeroed" else data[:1])
        count, _, seen = open_warned(path)
        assert count == 120, damage  # the write after the checkpoint is gone...
        assert [c for c, _ in seen] == [RuntimeWarning], damage  # ...and that is said
        assert seen[0][1].endswith(f"writes made after checkpoint 1 of the data file '{path}.kelv' may be lost")
        assert open_warned(path)[2] == [], damage  # once


def test_a_data_file_copied_alone_after_a_clean_close_opens(tmp_path):
    path = str(tmp_path / "fruit")
    db = kelvara.open(path, dimensions=2)
    db.set([{"id": f"r{i}", "vector": [i, 1]} for i in range(120)])
    db.close()
    alone = str(tmp_path / "copy")
    shutil.copy(path + ".kelv", alone + ".kelv")
    count, answers, seen = open_warned(alone)
    assert count == 120 and answers[0] == ("r3", 0.0)
    assert [c for c, _ in seen] == [RuntimeWarning] and "may be lost" in seen[0][1]


def test_an_older_data_file_without_its_log_beside_a_newer_graph_is_refused(tmp_path):
    path = str(tmp_path / "fruit")
    db = kelvara.open(path, dimensions=2)
    db.set([{"id": f"r{i}", "vector": [i, 1]} for i in range(120)])
    db.flush()
    older = open(path + ".kelv", "rb").read()
    db.set([{"id": f"s{i}", "vector": [i, 2]} for i in range(120)])
    db.close()
    open(path + ".kelv", "wb").write(older)
    os.remove(path + ".wal")
    before = snapshot(str(tmp_path))
    with pytest.raises(kelvara.CorruptionError) as e:
        kelvara.open(path)
    assert str(e.value).startswith(f"The data file '{path}.kelv' (checkpoint 1) is older than its segment "
                                   f"directory '{path}.segments' (checkpoint 2)")
    assert snapshot(str(tmp_path)) == before


def test_damaged_primary_data_names_the_file_and_writes_nothing(tmp_path):
    path = str(tmp_path / "mv")
    db = kelvara.open(path, dimensions=4, multi_vector={"repetitions": 2, "partition_bits": 2, "d_proj": 4})
    db.set([{"id": f"d{i}", "vectors": [[i, 1, 0, 1], [1, i, 1, 0], [0.5, 0.5, i, 1]]} for i in range(12)])
    db.close()
    data = open(path + ".kelv", "rb").read()
    # The first token of d3 as the file stores it.
    at = data.index(struct.pack("<4f", 3, 1, 0, 1))
    cases = [
        (data[:at + 2] + bytes([data[at + 2] ^ 0x10]) + data[at + 3:],
         "is damaged: its multi-vector token vectors fail their checksum"),
        (data[:len(data) - 1],
         "is damaged: it does not end in a valid footer (it is cut short, emptied or overwritten, or not a kelvara "
         "data file)"),
        (b"", "is damaged: it does not end in a valid footer"),
        (b"garbage" * 1000, "is damaged: it does not end in a valid footer"),
    ]
    for damaged, fault in cases:
        open(path + ".kelv", "wb").write(damaged)
        before = snapshot(str(tmp_path))
        with pytest.raises(kelvara.CorruptionError) as e:
            kelvara.open(path)
        assert str(e.value).startswith(f"The data file '{path}.kelv' {fault}"), str(e.value)
        assert "Legacy" not in str(e.value)
        assert snapshot(str(tmp_path)) == before
