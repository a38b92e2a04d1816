"""Contention: threads on a handful of ids mixing every kind of call, every
answer checked against the writes acknowledged around it; the same workload
killed with SIGKILL and the reopened database compared, id by id, with what
the process acknowledged; and the races found one at a time, each in a small
test of its own.

The model of what a call may see: every write to a hot id is logged with the
ticks of a shared clock taken just before it starts and just after it
returns (so its effect lands somewhere in between). A field of a record
(live, vector, metadata) may hold, at some moment of a window [s0, s1], the
value of any write that started before s1 unless another write of that
field both started after it ended and ended before s0. Writes that overlap
on one id leave several possibilities; the checks accept any of them and
nothing else.

KELVARA_CONTENTION_ROUNDS (default 1) multiplies the rounds of every test
here for longer runs."""

import itertools
import json
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import traceback

import numpy as np
import pytest

import kelvara

ROUNDS = max(1, int(os.environ.get("KELVARA_CONTENTION_ROUNDS", "1")))
HERE = os.path.dirname(os.path.abspath(__file__))

DIM = 8
HOT = [f"h{i}" for i in range(7)]
THREADS = 5
# Records no thread touches: they make the searches go through the graph
# (and keep unfiltered searches at k hits always). grp 2 passes no filter
# the workload uses; they carry no text.
BACKGROUND = 400
BG_VECTORS = np.random.default_rng(12345).random((BACKGROUND, DIM), dtype=np.float32)
BG_IDS = [f"bg{n}" for n in range(BACKGROUND)]
BG = {i: BG_VECTORS[n] for n, i in enumerate(BG_IDS)}
INITIAL = {"live": False, "vec": None, "md": None}
# Search widths the workload sets: wide enough that a search for a record's
# own vector among a few hundred 8-d points is exact, so a miss is never the
# graph's approximation.
EF_CHOICES = (64, 100, 200)


def vec_of(i, ver):
    """The vector of version `ver` of hot record `i`: no other record has it."""
    return np.random.default_rng([ver, HOT.index(i)]).random(DIM, dtype=np.float32)


def md_of(i, ver):
    return {"id": i, "v": ver, "grp": ver % 2}


def text_of(ver):
    return f"common t{ver}"


def md_value(md):
    """What the model knows a metadata by: (version, carries text)."""
    return (md.get("v"), "text" in md)


# ------------------------------------------------------------------ model


class Write:
    __slots__ = ("start", "end", "ok", "effects", "what")

    def __init__(self, start, effects, what):
        self.start = start
        self.end = None  # None while in flight (or when it raised an unexpected error)
        self.ok = None
        self.effects = effects  # {id: {"live": bool, "vec": ver, "md": (ver, has_text)}}
        self.what = what


class Ledger:
    """Every write to a hot id, with the ticks around it. With `sink` (a file
    descriptor), each start and end is also written there as one JSON line,
    in clock order: the parent of a killed child rebuilds the ledger from
    them."""

    def __init__(self, sink=None):
        self.lock = threading.Lock()
        self.clock = 0
        self.by_id = {i: [] for i in HOT}  # in start order
        self.in_flight = {i: set() for i in HOT}
        self.max_span = 0
        self.sink = sink
        self.versions = itertools.count(1)

    def tick(self):
        with self.lock:
            self.clock += 1
            return self.clock

    def begin(self, effects, what):
        with self.lock:
            self.clock += 1
            w = Write(self.clock, effects, what)
            for i in effects:
                self.by_id[i].append(w)
                self.in_flight[i].add(w)
            if self.sink is not None:
                os.write(self.sink, (json.dumps({"b": w.start, "what": what, "fx": effects}) + "\n").encode())
            return w

    def end(self, w, ok):
        with self.lock:
            self.clock += 1
            w.end, w.ok = self.clock, ok
            self.max_span = max(self.max_span, w.end - w.start)
            for i in w.effects:
                self.in_flight[i].discard(w)
            if self.sink is not None:
                os.write(self.sink, (json.dumps({"e": w.start, "ok": ok}) + "\n").encode())

    def _values(self, i, field, s0, s1):
        writes = self.by_id[i]
        # Going back from the newest, the first write of the field that
        # succeeded and ended before s0 is the latest-started such write:
        # every write of the field that ended before it started is
        # superseded.
        newest_done = None
        for w in reversed(writes):
            if w.start < s1 and w.ok is not False and field in w.effects[i] and w.end is not None and w.end < s0:
                newest_done = w.start
                break
        values = set()
        if newest_done is None:
            values.add(INITIAL[field])
        floor = (newest_done or 0) - self.max_span
        for w in reversed(writes):
            if w.start < floor:
                break
            if w.start >= s1 or w.ok is False or field not in w.effects[i]:
                continue
            if w.end is None or newest_done is None or w.end > newest_done:
                values.add(w.effects[i][field])
        for w in self.in_flight[i]:  # in flight since before the floor
            if w.start < s1 and field in w.effects[i]:
                values.add(w.effects[i][field])
        return values

    def states(self, s0, s1):
        """For each hot id, the values each field may have held at some
        moment of [s0, s1]."""
        with self.lock:
            return {i: {f: self._values(i, f, s0, s1) for f in INITIAL} for i in HOT}

    def writes(self):
        with self.lock:
            return sorted({w for ws in self.by_id.values() for w in ws}, key=lambda w: w.start)


def as_key(value):
    return tuple(value) if isinstance(value, list) else value


def rebuild_ledger(lines):
    """The ledger a child wrote to its pipe, ticks being line numbers."""
    ledger = Ledger()
    started = {}
    for n, line in enumerate(lines, start=1):
        event = json.loads(line)
        if "b" in event:
            effects = {i: {f: as_key(v) for f, v in fx.items()} for i, fx in event["fx"].items()}
            w = Write(n, effects, event["what"])
            started[event["b"]] = w
            for i in effects:
                ledger.by_id[i].append(w)
                ledger.in_flight[i].add(w)
        else:
            w = started[event["e"]]
            w.end, w.ok = n, event["ok"]
            ledger.max_span = max(ledger.max_span, w.end - w.start)
            for i in w.effects:
                ledger.in_flight[i].discard(w)
    ledger.clock = len(lines) + 1
    return ledger


# ------------------------------------------------------------------ checks


def check_record(i, got, state, vectors_equal=True):
    """A get() result of hot id i against the values its fields may hold."""
    if got is None:
        return None if False in state["live"] else f"{i} missing (may be only {state['live']})"
    if True not in state["live"]:
        return f"{i} present though deleted"
    if got["id"] != i:
        return f"get({i}) gave id {got['id']}"
    vector = np.asarray(got["vector"], dtype=np.float32)
    if not any(v is not None and np.array_equal(vector, vec_of(i, v)) for v in state["vec"]):
        return f"{i} holds a vector of no version it may hold (versions {sorted(v for v in state['vec'] if v)})"
    md = got["metadata"] or {}
    if md.get("id") != i:
        return f"{i} holds another record's metadata {md}"
    if md_value(md) not in state["md"]:
        return f"{i} holds metadata {md_value(md)}, not one of {sorted(m for m in state['md'] if m)}"
    return None


def distance_fits(query, distance, vectors):
    return any(abs(float(np.linalg.norm(query - v)) - distance) <= 1e-4 + 1e-4 * distance for v in vectors)


def check_hits(kind, hits, states, k, passes, query=None, own=None):
    """One search's answer against the states of its window: each id once,
    live at some moment of the window, with its own metadata in a version
    it may hold, passing the filter, at the distance of a vector it may
    hold; as many hits as the records that pass allow; and a record whose
    vector stayed the same over the window first for its own vector."""
    ids = [h["id"] for h in hits]
    if len(set(ids)) != len(ids):
        return f"{kind}: an id twice in {ids}"
    for h in hits:
        i, md = h["id"], h["metadata"] or {}
        if md.get("id") != i:
            return f"{kind}: {i} with another record's metadata {md}"
        if i in BG:
            vectors = [BG[i]]
            if md.get("grp") != 2 or not passes((None, False), background=True):
                return f"{kind}: background record {i} does not pass"
        else:
            st = states[i]
            if True not in st["live"]:
                return f"{kind}: {i} returned, deleted before the search began"
            if md_value(md) not in st["md"]:
                return f"{kind}: {i} with metadata {md_value(md)}, not one of {sorted(m for m in st['md'] if m)}"
            if not passes(md_value(md)):
                return f"{kind}: {i} with metadata {md} does not pass"
            vectors = [vec_of(i, v) for v in st["vec"] if v is not None]
        if query is not None and "distance" in h and not distance_fits(query, h["distance"], vectors):
            return f"{kind}: {i} at distance {h['distance']}, the distance of no vector it may hold"
    if query is not None and any(a["distance"] > b["distance"] + 1e-6 for a, b in zip(hits, hits[1:])):
        return f"{kind}: hits out of order {[h['distance'] for h in hits]}"
    background = BACKGROUND if passes((None, False), background=True) else 0
    surely = background + sum(
        1 for i in HOT if states[i]["live"] == {True} and all(m is not None and passes(m) for m in states[i]["md"]))
    maybe = background + sum(
        1 for i in HOT if True in states[i]["live"] and any(m is not None and passes(m) for m in states[i]["md"]))
    if not min(k, surely) <= len(hits) <= min(k, maybe):
        return f"{kind}: {len(hits)} hits for k={k} where {surely} to {maybe} live records pass"
    if own is not None:
        i, ver = own
        if states[i]["live"] == {True} and states[i]["vec"] == {ver}:
            if not hits or hits[0]["id"] != i or hits[0].get("distance", 0.0) > 1e-5:
                return f"{kind}: {i} not first for its own vector (got {ids[:3]})"
    return None


def everything(m, background=False):
    return True


def in_group(g):
    def passes(m, background=False):
        return not background and m[0] % 2 == g
    return passes


def has_text(m, background=False):
    return not background and m[1]


# ------------------------------------------------------------------ workload


class Failures:
    """Unexpected errors and wrong answers, counted by kind (the text before
    the first digit), the first two of each kept whole."""

    def __init__(self, sink=None):
        self.lock = threading.Lock()
        self.count = 0
        self.kinds = {}
        self.sink = sink

    def add(self, text):
        kind = re.split(r"[0-9]", text, maxsplit=1)[0]
        with self.lock:
            self.count += 1
            seen = self.kinds.setdefault(kind, [0, []])
            seen[0] += 1
            if len(seen[1]) < 2:
                seen[1].append(text)
                if self.sink is not None:
                    os.write(self.sink, (json.dumps({"fail": text[:2000]}) + "\n").encode())

    def report(self):
        return f"{self.count} failures:\n" + "\n".join(
            f"{n} x {examples}" for n, examples in sorted(self.kinds.values(), key=lambda x: -x[0]))


class Workload:
    def __init__(self, db, ledger, failures):
        self.db, self.ledger, self.failures = db, ledger, failures

    # --- writes: each logged in the ledger around its call
    def write(self, effects, what, call, not_found_ok=False):
        w = self.ledger.begin(effects, what)
        try:
            call()
        except kelvara.NotFoundError:
            if not not_found_ok:
                raise
            self.ledger.end(w, False)
            # Refused as missing: the id must have been deleted at some
            # moment of the call.
            (i,) = effects
            st = self.ledger.states(w.start, w.end)[i]
            if False not in st["live"]:
                self.failures.add(f"{what}: NotFoundError for {i}, live throughout the call")
            return
        self.ledger.end(w, True)

    def set_one(self, rng):
        i, ver = rng.choice(HOT), next(self.ledger.versions)
        self.write({i: {"live": True, "vec": ver, "md": (ver, False)}}, "set",
                   lambda: self.db.set(i, vec_of(i, ver), md_of(i, ver)))

    def set_list(self, rng):
        ids = rng.sample(HOT, rng.randint(2, 4))
        vers = [next(self.ledger.versions) for _ in ids]
        texted = [rng.random() < 0.6 for _ in ids]
        effects = {i: {"live": True, "vec": v, "md": (v, t)} for i, v, t in zip(ids, vers, texted)}
        if rng.random() < 0.5:
            items = []
            for i, v, t in zip(ids, vers, texted):
                item = {"id": i, "vector": vec_of(i, v), "metadata": md_of(i, v)}
                if t:
                    item["text"] = text_of(v)
                items.append(item)
            call = lambda: self.db.set(items)
        else:
            for e in effects.values():
                e["md"] = (e["vec"], False)
            call = lambda: self.db.set(ids=ids, vectors=np.stack([vec_of(i, v) for i, v in zip(ids, vers)]),
                                       metadatas=[md_of(i, v) for i, v in zip(ids, vers)])
        self.write(effects, "set list", call)

    def update(self, rng):
        i, ver = rng.choice(HOT), next(self.ledger.versions)
        how = rng.choice(["metadata", "vector", "both", "metadata+text"])
        if how == "metadata":
            fx, call = {"md": (ver, False)}, lambda: self.db.update(i, metadata=md_of(i, ver))
        elif how == "vector":
            fx, call = {"vec": ver}, lambda: self.db.update(i, vector=vec_of(i, ver))
        elif how == "both":
            fx, call = {"vec": ver, "md": (ver, False)}, lambda: self.db.update(i, vector=vec_of(i, ver),
                                                                                 metadata=md_of(i, ver))
        else:
            fx, call = {"md": (ver, True)}, lambda: self.db.update(i, metadata=md_of(i, ver), text=text_of(ver))
        self.write({i: fx}, f"update({how})", call, not_found_ok=True)

    def delete(self, rng):
        ids = rng.sample(HOT, rng.randint(1, 2))
        effects = {i: {"live": False} for i in ids}
        if rng.random() < 0.5:
            self.write(effects, "delete", lambda: self.db.delete(ids if len(ids) > 1 else ids[0]))
        else:
            self.write(effects, "delete_by_filter", lambda: self.db.delete_by_filter({"id": {"$in": ids}}))

    # --- calls on the whole database
    def maintain(self, rng):
        what = rng.choice(["flush", "compact", "optimize", "ef_search"])
        if what == "flush":
            self.db.flush()
        elif what == "compact":
            self.db.compact()
        elif what == "optimize":
            self.db.optimize()
        else:
            self.db.ef_search = rng.choice(EF_CHOICES)

    # --- reads, each checked against its window
    def search(self, rng):
        kind = rng.choice(["vector", "own", "filtered", "text", "hybrid", "get"])
        k = rng.choice([1, 3, 5, 10])
        query, own = np.random.default_rng(rng.getrandbits(32)).random(DIM, dtype=np.float32), None
        if kind in ("own", "get"):
            i = rng.choice(HOT)
            now = self.ledger.tick()
            vers = [v for v in self.ledger.states(now, now)[i]["vec"] if v is not None]
            if kind == "own":
                if not vers:
                    return
                ver = rng.choice(vers)
                query, own, k = vec_of(i, ver), (i, ver), 1
        s0 = self.ledger.tick()
        if kind in ("vector", "own"):
            hits, passes = self.db.search(query, k=k), everything
        elif kind == "filtered":
            g = rng.randint(0, 1)
            hits, passes = self.db.search(query, k=k, filter={"grp": g}), in_group(g)
        elif kind == "text":
            hits, passes, query = self.db.search_text("common", k), has_text, None
        elif kind == "hybrid":
            hits, passes, query = self.db.search_hybrid(query, "common", k=k), everything, None
        else:
            got = self.db.get(i)
        s1 = self.ledger.tick()
        states = self.ledger.states(s0, s1)
        if kind == "get":
            wrong = check_record(i, got, states[i])
        else:
            wrong = check_hits(kind, hits, states, k, passes, query, own)
        if wrong:
            self.failures.add(wrong)

    def step(self, rng):
        op = rng.choices([self.set_one, self.set_list, self.update, self.delete, self.maintain, self.search],
                         weights=[12, 8, 16, 6, 3, 40])[0]
        try:
            op(rng)
        except Exception as e:  # every failure is reported, "Already borrowed" included
            where = traceback.extract_tb(e.__traceback__)[-1]
            self.failures.add(f"{op.__name__}: {type(e).__name__}: {e} (at {where.name}, line {where.lineno})")

    def run(self, seed, stop):
        threads = [threading.Thread(target=self._loop, args=(seed * 100 + t, stop), daemon=True)
                   for t in range(THREADS)]
        for t in threads:
            t.start()
        return threads

    def _loop(self, seed, stop):
        rng = random.Random(seed)
        while not stop():
            self.step(rng)


def open_hot_database(path):
    db = kelvara.open(path, dimensions=DIM)
    db.enable_text_search()
    db.set(ids=BG_IDS, vectors=BG_VECTORS, metadatas=[{"id": i, "grp": 2} for i in BG_IDS])
    db.ef_search = 100
    return db


def check_reopened(db, ledger):
    """A reopened database against the ledger (every write ended or cut
    off): each hot id in a state its writes may have left, a list in flight
    whole or absent, the background intact, and every live record first for
    its own vector."""
    wrong = []
    end = ledger.clock + 1
    states = ledger.states(end, end)
    got = {i: db.get(i) for i in HOT}
    for i in HOT:
        problem = check_record(i, got[i], states[i])
        if problem:
            wrong.append(problem)
    for w in ledger.writes():
        if w.end is not None or len(w.effects) < 2 or "vec" not in next(iter(w.effects.values())):
            continue
        # A list in flight at the kill: wholly there or absent, except where
        # a write to one of its ids that may have come after it shows.
        shown = [i for i in w.effects if got[i] is not None and (
            np.array_equal(np.asarray(got[i]["vector"], dtype=np.float32), vec_of(i, w.effects[i]["vec"]))
            or md_value(got[i]["metadata"] or {}) == tuple(w.effects[i]["md"]))]
        if not shown:
            continue
        for i in w.effects:
            later = [x for x in ledger.by_id[i] if x is not w and x.ok is not False and (x.end is None or x.end > w.start)]
            if i not in shown and not later:
                wrong.append(f"list in flight ({w.what}) torn: {shown} show it, {i} does not")
    for i in BG_IDS[::37]:
        r = db.get(i)
        if r is None or not np.array_equal(np.asarray(r["vector"], dtype=np.float32), BG[i]):
            wrong.append(f"background {i} lost")
    live = {i: r for i, r in got.items() if r is not None}
    for i, r in live.items():
        hits = db.search(np.asarray(r["vector"], dtype=np.float32), k=1)
        if not hits or hits[0]["id"] != i:
            wrong.append(f"{i} not found by its own vector after the reopen (got {[h['id'] for h in hits]})")
    texted = sorted(i for i, r in live.items() if "text" in (r["metadata"] or {}))
    found = sorted(h["id"] for h in db.search_text("common", 20))
    if found != texted:
        wrong.append(f"text search finds {found}, the records with text are {texted}")
    if len(db.search(BG_VECTORS[0], k=10)) != 10:
        wrong.append("a search after the reopen gives fewer than 10 hits")
    return wrong


# ------------------------------------------------------------------ the contention test


def test_threads_on_a_few_ids_get_complete_and_consistent_answers(tmp_path):
    problems = []
    for round_ in range(ROUNDS):
        path = str(tmp_path / f"db{round_}")
        db = open_hot_database(path)
        ledger, failures = Ledger(), Failures()
        deadline = time.monotonic() + 3.0
        threads = Workload(db, ledger, failures).run(round_, lambda: time.monotonic() > deadline)
        for t in threads:
            t.join(timeout=120)
        assert not any(t.is_alive() for t in threads), "watchdog: threads still running (a hang?)"
        writes = ledger.writes()
        assert len(writes) > 100, f"only {len(writes)} writes"
        end = ledger.tick()
        states = ledger.states(end, end)
        shown = {i: db.get(i) for i in HOT}
        for i in HOT:
            problem = check_record(i, shown[i], states[i])
            if problem:
                failures.add(f"after the threads: {problem}")
        # What the process showed is what a reopen gives.
        db.close()
        db = kelvara.open(path)
        for i in HOT:
            if db.get(i) != shown[i]:
                failures.add(f"after close and reopen: {i} differs from what the process showed")
        for problem in check_reopened(db, ledger):
            failures.add(f"after close and reopen: {problem}")
        db.close()
        if failures.count:
            problems.append(f"round {round_} ({len(writes)} writes): {failures.report()}")
    assert problems == [], "\n".join(problems)


# ------------------------------------------------------------------ the kill

KILLED_CHILD = """
import sys
sys.path.insert(0, {here!r})
import test_contention
test_contention.killed_child_main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
"""


def killed_child_main(path, seed, fd):
    """Runs the workload until SIGKILL ends the process, reporting every
    write's start and end (and any failure) on `fd`."""
    db = open_hot_database(path)
    ledger, failures = Ledger(sink=fd), Failures(sink=fd)
    os.write(fd, b'{"ready": 1}\n')
    Workload(db, ledger, failures).run(seed, lambda: False)
    time.sleep(600)


def test_a_kill_during_the_contention_keeps_every_acknowledged_write(tmp_path):
    rng = random.Random(20261218)
    problems = []
    kills = 3 * ROUNDS
    for kill in range(kills):
        path = str(tmp_path / f"db{kill}")
        r, w = os.pipe()
        child = subprocess.Popen([sys.executable, "-c", KILLED_CHILD.format(here=HERE), path, str(kill), str(w)],
                                 pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        chunks = []
        ready = threading.Event()

        def read():
            with os.fdopen(r, "rb") as pipe:
                for line in pipe:
                    if line.startswith(b'{"ready"'):
                        ready.set()
                    else:
                        chunks.append(line)
            ready.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        assert ready.wait(60), "the child did not start"
        time.sleep(rng.uniform(0.2, 1.5))
        child.send_signal(signal.SIGKILL)
        child.wait(60)
        reader.join(60)
        assert child.returncode == -signal.SIGKILL, f"the child ended by itself ({child.returncode})"
        lines = [c.decode() for c in chunks if c.endswith(b"\n")]
        ledger = rebuild_ledger([line for line in lines if not line.startswith('{"fail"')])
        acknowledged = sum(1 for x in ledger.writes() if x.ok)
        db = kelvara.open(path)
        found = check_reopened(db, ledger)
        shown = {i: db.get(i) for i in HOT}
        db.close()
        db = kelvara.open(path)
        if {i: db.get(i) for i in HOT} != shown:
            found.append("a second reopen differs from the first")
        db.close()
        found += [f"in the child: {json.loads(line)['fail']}" for line in lines if line.startswith('{"fail"')]
        if found:
            problems.append(f"kill {kill} after {acknowledged} acknowledged writes: {found}")
    assert problems == [], f"{len(problems)} of {kills} kills:\n" + "\n".join(problems)


# ------------------------------------------------------------------ the races one at a time

ONE_ID_RACE = r"""
import json, os, sys, threading
import kelvara

path, rounds, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]
db = kelvara.open(path, dimensions=4)
both = threading.Barrier(2)
failures = []

def vec(r, n):
    return [float(r), float(n), 0.5, 0.25]

def setter():
    for r in range(rounds):
        db.set(f"a{r}", vec(r, 0), {"by": "set", "n": 0})
        both.wait()
        db.set(f"a{r}", vec(r, 1), {"by": "set", "n": 1})
        both.wait()

def updater():
    for r in range(rounds):
        both.wait()
        try:
            if how == "metadata":
                db.update(f"a{r}", metadata={"by": "update"})
            else:
                db.update(f"a{r}", vector=vec(r, 2))
        except Exception as e:
            failures.append(repr(e))
        both.wait()

threads = [threading.Thread(target=setter), threading.Thread(target=updater)]
for t in threads:
    t.start()
for t in threads:
    t.join()
shown = {f"a{r}": db.get(f"a{r}") for r in range(rounds)}
print(json.dumps({"shown": shown, "failures": failures}), flush=True)
os._exit(0)  # no close(): the reopen replays the log
"""


@pytest.mark.parametrize("how", ["metadata", "vector"])
def test_an_update_racing_a_set_of_the_same_id_reopens_as_acknowledged(tmp_path, how):
    # Rounds of one race each: set(a, v0); then at once set(a, v1) and
    # update(a, metadata=) (or update(a, vector=v2)); then exit without
    # close(). Both writes are acknowledged, so the record holds v1 (or
    # v2, had the update come last) and the set's metadata n=1 (or, for the
    # metadata update, the update's); and a reopen shows exactly what the
    # process showed.
    rounds = 150 * ROUNDS
    path = str(tmp_path / "db")
    child = subprocess.run([sys.executable, "-c", ONE_ID_RACE, path, str(rounds), how], capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    out = json.loads(child.stdout)
    assert out["failures"] == []
    db = kelvara.open(path)
    vectors = lambda r: [[float(r), 1.0, 0.5, 0.25]] + ([[float(r), 2.0, 0.5, 0.25]] if how == "vector" else [])
    metadatas = [{"by": "set", "n": 1}] + ([{"by": "update"}] if how == "metadata" else [])
    acceptable = lambda r, rec: rec is not None and rec["vector"] in vectors(r) and rec["metadata"] in metadatas
    brief = lambda rec: rec and (rec["vector"], rec["metadata"])
    shown_wrong, reopen_wrong = [], []
    for r in range(rounds):
        shown, got = out["shown"][f"a{r}"], db.get(f"a{r}")
        if not acceptable(r, shown):
            shown_wrong.append(f"a{r}: the process showed {brief(shown)}")
        if got != shown:
            reopen_wrong.append(f"a{r}: the process showed {brief(shown)}, the reopen {brief(got)}")
    db.close()
    assert shown_wrong == [] and reopen_wrong == [], (
        f"of {rounds} rounds, {len(shown_wrong)} showed a state the acknowledged writes cannot leave, "
        f"{len(reopen_wrong)} reopened unlike the process; first: {shown_wrong[:3]} {reopen_wrong[:3]}")


CLOSE_WHILE_SEARCHING = r"""
import sys, threading, time
import numpy as np
import kelvara

rounds = int(sys.argv[1])
rng = np.random.default_rng(1)
vectors = rng.random((300, 28), dtype=np.float32)
wrong = []
for r in range(rounds):
    db = kelvara.open(":memory:", dimensions=28)
    db.enable_text_search()
    db.set([{"id": str(i), "vector": vectors[i], "text": f"word{i % 7} common"} for i in range(300)])
    go = threading.Event()

    def search(kind):
        go.wait()
        while True:
            try:
                if kind == 0:
                    hits = db.search(vectors[5], k=5)
                elif kind == 1:
                    hits = db.search_text("common word3", k=5)
                else:
                    hits = db.search_hybrid(vectors[6], "common", k=5)
                if len(hits) != 5:
                    wrong.append(f"{kind}: {len(hits)} hits")
                    return
            except kelvara.ClosedError:
                return
            except Exception as e:
                wrong.append(f"{kind}: {type(e).__name__}: {e}")
                return

    threads = [threading.Thread(target=search, args=(t % 3,)) for t in range(4)]
    for t in threads:
        t.start()
    go.set()
    time.sleep(0.002 * (r % 5))
    db.close()
    for t in threads:
        t.join()
print(len(wrong), *wrong[:5], sep="\n")
sys.exit(1 if wrong else 0)
"""


def test_close_of_an_in_memory_database_beside_searches(tmp_path):
    # Every racing call answers in full or raises ClosedError; the process
    # survives (a signal shows as a negative return code).
    child = subprocess.run([sys.executable, "-c", CLOSE_WHILE_SEARCHING, str(40 * ROUNDS)], capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, (child.returncode, child.stdout[-2000:], child.stderr[-2000:])


def test_six_writers_each_find_their_own_record():
    # Each thread writes only its own id (set, then update(metadata=) or
    # update(text=)) and then searches for the vector it just wrote: no
    # other thread touches that id, so the search must find it first. 5,000
    # x 128 records beside them keep the indexer busy for a while each round.
    dims = 128
    db = kelvara.open(":memory:", dimensions=dims)
    db.enable_text_search()
    rng = np.random.default_rng(6)
    db.set(ids=[f"bg{n}" for n in range(5000)], vectors=rng.random((5000, dims), dtype=np.float32))
    searches, misses, errors = [0] * 6, [], []
    deadline = time.monotonic() + 3.0 * ROUNDS

    def own(t):
        rng = np.random.default_rng(t)
        i = f"own{t}"
        try:
            while time.monotonic() < deadline:
                v = rng.random(dims, dtype=np.float32)
                db.set(i, v, {"t": t})
                if rng.random() < 0.5:
                    db.update(i, metadata={"t": t, "u": 1})
                else:
                    db.update(i, text="own words")
                hits = db.search(v, k=1)
                searches[t] += 1
                if not hits or hits[0]["id"] != i:
                    # Not the graph's approximation: a beam over every node
                    # misses it too when the record is in neither the graph
                    # nor the records it has not taken yet.
                    wide = db.search(v, k=1, ef=20000)
                    later = None
                    if len(misses) < 10:
                        time.sleep(0.2)
                        again = db.search(v, k=1)
                        later = bool(again) and again[0]["id"] == i
                    misses.append((i, bool(wide) and wide[0]["id"] == i, later))
        except Exception as e:
            errors.append(f"{type(e).__name__}: {e}")

    threads = [threading.Thread(target=own, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    db.close()
    print(f"{sum(searches)} searches, {len(misses)} misses")
    assert errors == []
    assert sum(searches) > 300, searches
    assert misses == [], (f"{len(misses)} misses in {sum(searches)} searches; first (id, found at ef 20000, "
                          f"found 0.2 s later): {misses[:5]}")


def test_a_list_replacing_records_just_written_keeps_them_searchable():
    # 1,000 records, then at once a list replacing 600 of them (the indexer
    # is still taking the first list): each replaced record is found first
    # by its new vector, with 10 hits of 10.
    short, searched = [], 0
    for seed in range(10 * ROUNDS):
        rng = np.random.default_rng(seed)
        db = kelvara.open(":memory:", dimensions=16)
        ids = [f"r{n}" for n in range(1000)]
        db.set(ids=ids, vectors=rng.random((1000, 16), dtype=np.float32))
        replaced = sorted(rng.choice(1000, 600, replace=False))
        new = rng.random((600, 16), dtype=np.float32)
        db.set(ids=[ids[n] for n in replaced], vectors=new)
        for n, v in zip(replaced, new):
            hits = db.search(v, k=10)
            searched += 1
            if len(hits) != 10 or hits[0]["id"] != ids[n]:
                short.append((seed, ids[n], len(hits), hits[0]["id"] if hits else None))
        db.close()
    assert short == [], f"{len(short)} of {searched} searches short or missing; first: {short[:5]}"


def test_optimize_and_ef_search_beside_writers_and_readers(tmp_path):
    db = kelvara.open(str(tmp_path / "db"), dimensions=DIM)
    db.set(ids=BG_IDS, vectors=BG_VECTORS)
    errors, calls = [], {"alone": 0, "write": 0, "read": 0}
    deadline = time.monotonic() + 2.0 * ROUNDS

    def loop(kind, body):
        rng = random.Random(kind)
        while time.monotonic() < deadline:
            try:
                body(rng)
                calls[kind] += 1
            except Exception as e:
                errors.append(f"{kind}: {type(e).__name__}: {e}")
                if len(errors) > 50:
                    return

    def alone(rng):
        if rng.random() < 0.5:
            db.optimize()
        else:
            db.ef_search = rng.choice(EF_CHOICES)

    def write(rng):
        n = rng.randrange(50)
        if rng.random() < 0.7:
            db.set(f"w{n}", np.full(DIM, n / 50, dtype=np.float32))
        else:
            db.set(ids=[f"w{n}", f"w{n + 1}"], vectors=np.full((2, DIM), n / 50, dtype=np.float32))

    def read(rng):
        assert len(db.search(BG_VECTORS[rng.randrange(BACKGROUND)], k=5)) == 5

    threads = [threading.Thread(target=loop, args=args) for args in
               (("alone", alone), ("write", write), ("read", read))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    db.close()
    assert errors == [], f"{len(errors)} failures, first: {errors[:5]}"
    assert min(calls.values()) > 0, calls


def test_setting_ef_search_lets_other_threads_run():
    # 1,000 single writes into 5,000 x 128 leave records for the graph to
    # take; setting ef_search waits for them, and must let the interpreter
    # run meanwhile: a ticking thread's longest pause stays short.
    rng = np.random.default_rng(4)
    db = kelvara.open(":memory:", dimensions=128)
    db.set(ids=[str(n) for n in range(5000)], vectors=rng.random((5000, 128), dtype=np.float32))
    db.search(rng.random(128, dtype=np.float32), k=1)
    worst = []
    for _ in range(ROUNDS):
        for n in range(1000):
            db.set(f"s{n}", rng.random(128, dtype=np.float32))
        gap, measuring, done = [0.0], [False], threading.Event()

        def tick():
            last = time.perf_counter()
            while not done.is_set():
                now = time.perf_counter()
                if measuring[0]:
                    gap[0] = max(gap[0], now - last)
                last = now

        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(0.05)
        measuring[0] = True
        start = time.perf_counter()
        db.ef_search = 100 if db.ef_search != 100 else 120
        took = time.perf_counter() - start
        time.sleep(0.05)  # the ticker wakes and counts the pause
        measuring[0] = False
        done.set()
        ticker.join()
        worst.append((gap[0], took))
    db.close()
    pause, took = max(worst)
    print(f"longest pause of another thread while ef_search was set: {pause * 1000:.1f} ms "
          f"(the setter took {took * 1000:.1f} ms)")
    assert pause < 0.1, f"another thread stopped for {pause * 1000:.0f} ms (the setter took {took * 1000:.0f} ms)"


MERGE_BOTH_WAYS = r"""
import sys, threading
import numpy as np
import kelvara

rounds = int(sys.argv[1])
rng = np.random.default_rng(2)
a = kelvara.open(":memory:", dimensions=4)
b = kelvara.open(":memory:", dimensions=4)
a.set(ids=[f"a{i}" for i in range(200)], vectors=rng.random((200, 4), dtype=np.float32))
b.set(ids=[f"b{i}" for i in range(200)], vectors=rng.random((200, 4), dtype=np.float32))
errors = []
for r in range(rounds):
    both = threading.Barrier(2)
    def merge(x, y):
        both.wait()
        try:
            x.merge_from(y)
        except Exception as e:
            errors.append(repr(e))
    threads = [threading.Thread(target=merge, args=(a, b)), threading.Thread(target=merge, args=(b, a))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
print(len(a), len(b), errors[:3])
sys.exit(1 if errors or len(a) != 400 or len(b) != 400 else 0)
"""


def test_merges_both_ways_at_once_finish():
    # Each merge_from takes both databases; two of them in opposite
    # directions must not wait for each other forever.
    try:
        child = subprocess.run([sys.executable, "-c", MERGE_BOTH_WAYS, str(100 * ROUNDS)], capture_output=True,
                               text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("a.merge_from(b) beside b.merge_from(a) did not finish in 120 s (a deadlock)")
    assert child.returncode == 0, (child.stdout, child.stderr[-2000:])


# ------------------------------------------------------------------ large lists beside searches

LIST_DIM = 8
LIST_IDS = [f"l{n}" for n in range(3000)]


def list_rows(gen):
    """List `gen`'s vectors: row x is the vector of id l{x} in that list."""
    return np.random.default_rng([gen, 77]).random((len(LIST_IDS), LIST_DIM), dtype=np.float32)


def list_state_problems(db, acked, in_flight):
    """Whether the list ids show one whole list: every id live, of one
    generation, with that generation's vector; the generation one acknowledged
    at least as late as `acked` or the one in flight."""
    got = db.get_batch(LIST_IDS)
    if all(r is None for r in got):
        return [] if acked is None else [f"list {acked} was acknowledged, no list id is there"]
    gens = {None if r is None else r["metadata"]["gen"] for r in got}
    if len(gens) != 1 or None in gens:
        return [f"list ids show generations {sorted(gens, key=str)[:6]}: a list seen in part"]
    gen = gens.pop()
    allowed = {g for g in (acked, in_flight) if g is not None}
    problems = [] if gen in allowed or (acked is not None and gen > acked) else [
        f"list ids hold generation {gen}, acknowledged {acked}, in flight {in_flight}"]
    rows = list_rows(gen)
    for x in range(0, len(LIST_IDS), 97):
        if not np.array_equal(np.asarray(got[x]["vector"], dtype=np.float32), rows[x]):
            problems.append(f"{LIST_IDS[x]} holds a vector not of its generation {gen}")
            break
    return problems


LARGE_LIST_CHILD = r"""
import os, sys, threading, time
sys.path.insert(0, {here!r})
import numpy as np
import kelvara
import test_contention as tc

path, fd = sys.argv[1], int(sys.argv[2])
db = kelvara.open(path, dimensions=tc.LIST_DIM)
db.set(ids=tc.BG_IDS, vectors=np.ascontiguousarray(tc.BG_VECTORS[:, :tc.LIST_DIM]))
os.write(fd, b"ready\n")
gen = 0
while True:
    os.write(fd, f"begin {{gen}}\n".encode())
    db.set(ids=tc.LIST_IDS, vectors=tc.list_rows(gen), metadatas=[{{"gen": gen}}] * len(tc.LIST_IDS))
    os.write(fd, f"end {{gen}}\n".encode())
    gen += 1
"""


def test_large_lists_are_seen_whole_by_searches_and_after_a_kill(tmp_path):
    # One thread rewrites 3,000 ids as lists, each list one generation; three
    # threads read meanwhile. A lookup of every list id, a filtered search
    # for one generation and the count see one whole list or none. Then a child
    # process does the same and is killed: the reopened ids hold the last
    # acknowledged list or the one in flight, whole.
    db = kelvara.open(str(tmp_path / "live"), dimensions=LIST_DIM)
    db.set(ids=BG_IDS, vectors=np.ascontiguousarray(BG_VECTORS[:, :LIST_DIM]))
    acked, problems, checks = [None], [], [0]
    stop = threading.Event()

    def writer():
        try:
            for gen in range(6 * ROUNDS):
                db.set(ids=LIST_IDS, vectors=list_rows(gen), metadatas=[{"gen": gen}] * len(LIST_IDS))
                acked[0] = gen
        except Exception as e:
            problems.append(f"writer: {type(e).__name__}: {e}")
        finally:
            stop.set()

    def reader(t):
        rng = random.Random(t)
        try:
            while not stop.is_set():
                before = acked[0]
                in_flight = 0 if before is None else before + 1
                found = list_state_problems(db, before, in_flight)
                n = len(db)
                if n not in (BACKGROUND, BACKGROUND + len(LIST_IDS)):
                    found.append(f"count {n}: a list counted in part")
                gen = rng.choice([g for g in (before, in_flight) if g is not None])
                hits = db.search(list_rows(gen)[0], k=len(LIST_IDS), filter={"gen": gen})
                if len(hits) not in (0, len(LIST_IDS)):
                    found.append(f"a search for generation {gen} gave {len(hits)} of {len(LIST_IDS)} records")
                checks[0] += 1
                problems.extend(found[:3])
        except Exception as e:
            problems.append(f"reader: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader, args=(t,)) for t in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "watchdog: threads still running (a hang?)"
    db.close()
    assert problems == [], f"{len(problems)} problems in {checks[0]} checks: {problems[:5]}"
    assert checks[0] > 10, checks

    rng = random.Random(50)
    for kill in range(3 * ROUNDS):
        path = str(tmp_path / f"killed{kill}")
        r, w = os.pipe()
        child = subprocess.Popen([sys.executable, "-c", LARGE_LIST_CHILD.format(here=HERE), path, str(w)],
                                 pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        lines = []

        def read():
            with os.fdopen(r, "rb") as pipe:
                for line in pipe:
                    lines.append(line.decode().strip())

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        deadline = time.monotonic() + 60
        while "ready" not in lines and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.05)
        time.sleep(rng.uniform(0.3, 2.0))
        child.send_signal(signal.SIGKILL)
        child.wait(60)
        reader.join(60)
        assert child.returncode == -signal.SIGKILL, f"the child ended by itself ({child.returncode})"
        ends = [int(x.split()[1]) for x in lines if x.startswith("end ")]
        begins = [int(x.split()[1]) for x in lines if x.startswith("begin ")]
        acked_gen = ends[-1] if ends else None
        flight = begins[-1] if begins and begins[-1] != acked_gen else None
        db = kelvara.open(path)
        found = list_state_problems(db, acked_gen, flight)
        if acked_gen is not None and len(db) != BACKGROUND + len(LIST_IDS):
            found.append(f"{len(db)} records after the reopen")
        db.close()
        assert found == [], f"kill {kill} (acknowledged {acked_gen}, in flight {flight}): {found}"
