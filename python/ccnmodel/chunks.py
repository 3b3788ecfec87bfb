"""A batch in chunks that survive a failure: each chunk is a shard process of
ccnmodel (order-independent runs), run in a folder of its own and its file
moved beside the run file only once whole. What is done is what stands
there, so a batch stopped anywhere (a kill, a crash, a lost node) goes on
from its finished chunks; the merge then writes the files of the serial
batch, byte for byte, however the chunks were run."""
from __future__ import annotations

import math
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path


class RunError(RuntimeError):
    """The program ended with a non-zero exit status; ``status`` and the
    program's ``STOP:`` message (``message``) are kept."""

    def __init__(self, status, message, stderr=""):
        self.status, self.message, self.stderr = status, message, stderr
        super().__init__(f"ccnmodel ended with status {status}: {message}")


def find_executable(executable=None) -> str:
    """``executable``, else $CCNMODEL_EXE, else the repository's
    build/ccnmodel, else ccnmodel on the PATH."""
    repo = Path(__file__).resolve().parents[2] / "build" / "ccnmodel"
    for cand in (executable, os.environ.get("CCNMODEL_EXE"), repo if repo.exists() else None,
                 shutil.which("ccnmodel")):
        if cand and Path(cand).is_file() and os.access(cand, os.X_OK):
            return str(Path(cand).resolve())
        if cand and cand in (executable, os.environ.get("CCNMODEL_EXE")):
            raise FileNotFoundError(f"ccnmodel executable not found: {cand}")
    raise FileNotFoundError("ccnmodel executable not found: pass executable=..., set CCNMODEL_EXE, "
                            "build it (make build) or put it on the PATH")


def _count_records(runfile) -> int:
    n = 0
    with open(runfile, encoding="latin-1") as f:
        next(f, None)  # header line
        for line in f:
            t = line.split()
            if len(t) >= 11 and re.fullmatch(r"[+-]?\d+", t[0]):
                n += 1
    return n


def _stop_message(text: str) -> str:
    m = re.search(r"STOP:\s*(.*)", text)
    return m.group(1).strip() if m else (text.strip().splitlines() or [""])[-1]


#: Runs per chunk: what a stop may cost each running chunk, against a
#: process start (~0.1 s) and a file per chunk.
CHUNK_RUNS = 8

CHUNKS_DIR = ".chunks"


def chunk_count(total: int, chunk_runs: int = CHUNK_RUNS) -> int:
    return max(1, math.ceil(total / max(1, chunk_runs)))


def chunk_file(runfile: Path, k: int, n: int) -> Path:
    runfile = Path(runfile)
    return runfile.with_name(f"{runfile.stem}.shard-{k}-of-{n}")


def runs_of(k: int, n: int, total: int) -> int:
    """Run records of chunk k of n (records k, k + n, ...)."""
    return len(range(k, total + 1, n))


# The shard processes started here, stopped on an interrupt (a lost parent
# takes them with it: see _die_with_parent).
_live = set()
_live_lock = threading.Lock()


def _die_with_parent(cmd):
    """The command, ended by the kernel when the process that started it
    ends (SIGKILL included), where util-linux's setpriv can ask for it."""
    setpriv = shutil.which("setpriv")
    return [setpriv, "--pdeathsig", "KILL", "--"] + cmd if setpriv else cmd


def run_chunk(exe, k, n, runfile, threads=1, workdir=None):
    """Chunk k of n of the batch ``runfile`` as a task of any executor (a
    module-level function: it is pickled to the executor's workers, which
    must see the run file's folder): (status, standard output, standard
    error). The shard runs in .chunks/K-of-N/ beside the run file, on links
    to the batch's inputs (those of ``workdir``, where the options and
    settings are read, over those beside the run file), and its file is
    moved beside the run file when the process ends well."""
    runfile = Path(runfile)
    own = runfile.parent / CHUNKS_DIR / f"{k}-of-{n}"
    shutil.rmtree(own, ignore_errors=True)
    own.mkdir(parents=True)
    for folder in dict.fromkeys([runfile.parent, Path(workdir or runfile.parent)]):
        for f in folder.iterdir():
            if f.is_file() and ".shard-" not in f.name:
                (own / f.name).unlink(missing_ok=True)
                (own / f.name).symlink_to(f.resolve())
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(threads)
    p = subprocess.Popen(_die_with_parent([exe, "--shard", f"{k}/{n}", "--threads", str(threads), runfile.name]),
                         cwd=own, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, encoding="latin-1")
    with _live_lock:
        _live.add(p)
    try:
        out, err = p.communicate()
    finally:
        with _live_lock:
            _live.discard(p)
    if p.returncode == 0:
        os.replace(own / chunk_file(runfile, k, n).name, chunk_file(runfile, k, n))
        shutil.rmtree(own, ignore_errors=True)
    return p.returncode, out, err


def _runs_done(runfile: Path, n: int, total: int, running=True) -> int:
    """Runs finished: those of the whole chunks, and (``running``) those
    written so far by the running ones."""
    done = sum(runs_of(k, n, total) for k in range(1, n + 1) if chunk_file(runfile, k, n).exists())
    if not running:
        return done
    # (a running chunk's folder may go at any moment: whatever is missing
    # counts nothing)
    try:
        folders = os.listdir(runfile.parent / CHUNKS_DIR)
    except OSError:
        folders = []
    for name in folders:
        if not name.endswith(f"-of-{n}"):
            continue
        try:
            with open(runfile.parent / CHUNKS_DIR / name / f"{runfile.stem}.shard-{name}", encoding="latin-1") as fh:
                done += sum(1 for line in fh if line.startswith("run "))
        except OSError:
            pass
    return done


def _duration(s: float) -> str:
    s = int(round(s))
    if s < 90:
        return f"{s} s"
    if s < 5400:
        return f"{round(s / 60)} min"
    return f"{s // 3600} h {round(s % 3600 / 60)} min"


class Progress:
    """Runs done, to go and the time left, estimated from the runs done
    since this start: a bar on a terminal, else a line at most every
    ``every`` seconds (standard error)."""

    def __init__(self, total, done, every=60.0, stream=None, bar=None):
        self.total, self.start_done, self.t0 = total, done, time.monotonic()
        self.every, self.last, self.stream = every, self.t0, stream or sys.stderr
        self.bar = None
        if self.stream.isatty() if bar is None else bar:
            try:
                from tqdm.auto import tqdm
                self.bar = tqdm(total=total, initial=done, unit="run", desc="runs", file=self.stream)
            except ImportError:
                self.bar = None

    def line(self, done) -> str:
        left = self.total - done
        rate = (done - self.start_done) / max(time.monotonic() - self.t0, 1e-9)
        eta = f", about {_duration(left / rate)} left" if rate > 0 and left else ""
        return f"runs: {done} of {self.total} done, {left} to go{eta}"

    def update(self, done, final=False):
        if self.bar is not None:
            self.bar.n = done
            self.bar.refresh()
            if final:
                self.bar.close()
            return
        now = time.monotonic()
        if final or now - self.last >= self.every:
            self.last = now
            print(self.line(done), file=self.stream, flush=True)


def run_chunks(runfile, n, threads=1, parallel=1, executor=None, executable=None, progress=True, workdir=None,
               bar=None):
    """Runs the chunks of ``runfile`` (n of them) whose files are missing,
    ``parallel`` at once here (threads of ``threads`` each) or as tasks of
    ``executor`` (any concurrent.futures executor: a Dask cluster through
    Client.get_executor()), then merges them into the batch's files
    (options and settings read in ``workdir``, default the run file's
    folder; ``bar``: a progress bar even off a terminal). The
    chunks stay until remove_chunks (a stop before the batch's files are
    used goes on from the merge). A chunk that fails raises RunError with
    its STOP: message; the chunks finished stay for the next start."""
    from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor, wait
    exe = find_executable(executable)
    runfile = Path(runfile).resolve()
    work = Path(workdir).resolve() if workdir else runfile.parent
    total = _count_records(runfile)
    todo = [k for k in range(1, n + 1) if not chunk_file(runfile, k, n).exists()]
    show = Progress(total, _runs_done(runfile, n, total, running=False), bar=bar) if progress else None
    own = None
    if executor is None:
        own = executor = ThreadPoolExecutor(max(1, int(parallel)))
    futures = [executor.submit(run_chunk, exe, k, n, str(runfile), int(threads), str(work)) for k in todo]
    try:
        pending = set(futures)
        while pending:
            done, pending = wait(pending, timeout=0.5, return_when=FIRST_EXCEPTION)
            for f in done:
                rc, out, err = f.result()
                if rc != 0:
                    raise RunError(rc, _stop_message(err + "\n" + out), err)
            if show is not None:
                show.update(_runs_done(runfile, n, total))
    finally:
        for f in futures:
            f.cancel()
        if own is not None:
            with _live_lock:
                for p in _live:
                    p.kill()
            own.shutdown(wait=True)
    m = subprocess.run([exe, "merge", str(runfile)], cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, encoding="latin-1")
    if m.returncode != 0:
        raise RunError(m.returncode, _stop_message(m.stderr + "\n" + m.stdout), m.stderr)
    if show is not None:
        show.update(total, final=True)
    shutil.rmtree(runfile.parent / CHUNKS_DIR, ignore_errors=True)
    return total


def remove_chunks(runfile, n):
    for k in range(1, n + 1):
        chunk_file(runfile, k, n).unlink(missing_ok=True)
