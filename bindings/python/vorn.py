"""libvorn from Python: the files of a mobile phone over a serial line.

A thin layer over the C API of include/vorn/vorn.h with ctypes (nothing to
build, nothing but the standard library). A Session is one vorn_session;
each method is one call of the library and raises Error when it fails, with
the library's result code, its name and its text (vorn_status_text), and for
a refusal by the phone its OBEX response code. Names and paths are str
(UTF-8 at the library's edge); local paths are the operating system's.

The library is found through $VORN_LIBRARY (a path to libvorn.so), else as
the system finds libvorn.so.0.

    with vorn.Session("/dev/ttyUSB0") as phone:
        for e in phone.list("Pictures"):
            print(e.name, e.size)
        phone.get("Pictures/a.jpg", "a.jpg")
"""

import ctypes
import ctypes.util
import os
from dataclasses import dataclass
from typing import List, Optional, Tuple

VORN_OK = 0
VORN_ERR_INVALID = -1
VORN_ERR_REFUSED = -8
VORN_ERR_EXISTS = -14
VORN_ERR_STOPPED = -16
WALK_SKIP = 1  # VORN_WALK_SKIP


class _Time(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int) for name in
                ("year", "month", "day", "hour", "minute", "second", "utc")]


class _Entry(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("is_folder", ctypes.c_int),
                ("has_size", ctypes.c_int), ("size", ctypes.c_uint64),
                ("has_modified", ctypes.c_int), ("modified", _Time),
                ("permissions", ctypes.c_char_p)]


class _Options(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("bit_rate", ctypes.c_uint32),
                ("mode", ctypes.c_char_p), ("trace", ctypes.c_int),
                ("answer_wait_ms", ctypes.c_uint32)]


_ENTRY_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_Entry))
_WALK_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p,
                            ctypes.POINTER(_Entry), ctypes.c_int)
_WRITE_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p,
                             ctypes.POINTER(ctypes.c_ubyte), ctypes.c_size_t)


def _load():
    path = os.environ.get("VORN_LIBRARY") or ctypes.util.find_library("vorn") or "libvorn.so.0"
    lib = ctypes.CDLL(path)
    session_p = ctypes.c_void_p
    text = ctypes.c_char_p
    signatures = {
        "vorn_version": ([], text),
        "vorn_open": ([text, ctypes.POINTER(_Options), ctypes.POINTER(session_p)], ctypes.c_int),
        "vorn_close": ([session_p], None),
        "vorn_cancel": ([session_p], None),
        "vorn_list": ([session_p, text, _ENTRY_FN, ctypes.c_void_p], ctypes.c_int),
        "vorn_stat": ([session_p, text, ctypes.POINTER(ctypes.POINTER(_Entry))], ctypes.c_int),
        "vorn_walk": ([session_p, text, _WALK_FN, ctypes.c_void_p], ctypes.c_int),
        "vorn_get": ([session_p, text, _WRITE_FN, ctypes.c_void_p], ctypes.c_int),
        "vorn_get_file": ([session_p, text, text], ctypes.c_int),
        "vorn_put_file": ([session_p, text, text, text], ctypes.c_int),
        "vorn_delete": ([session_p, text], ctypes.c_int),
        "vorn_mkdir": ([session_p, text], ctypes.c_int),
        "vorn_status_text": ([session_p], text),
        "vorn_last_response": ([session_p], ctypes.c_int),
        "vorn_result_name": ([ctypes.c_int], text),
    }
    for name, (args, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = args
        function.restype = result
    return lib


_lib = _load()


def version() -> str:
    """The library's version ("0.7")."""
    return _lib.vorn_version().decode()


class Error(Exception):
    """A call that failed: `code` (VORN_ERR_...), `name`, `text` (the
    library's words) and `response` (the phone's OBEX response code after a
    refusal, else -1)."""

    def __init__(self, code: int, text: str, response: int):
        name = _lib.vorn_result_name(code)
        self.code = code
        self.name = name.decode() if name else str(code)
        self.text = text
        self.response = response
        super().__init__(f"{self.name}: {text}")


@dataclass
class Entry:
    """One entry of a listing; None for what the phone did not give."""
    name: str
    is_folder: bool
    size: Optional[int]
    modified: Optional[Tuple[int, int, int, int, int, int, bool]]  # ..., utc
    permissions: Optional[str]


def _entry(e: _Entry) -> Entry:
    m = e.modified
    modified = ((m.year, m.month, m.day, m.hour, m.minute, m.second, bool(m.utc))
                if e.has_modified else None)
    return Entry(e.name.decode(), bool(e.is_folder), e.size if e.has_size else None,
                 modified, e.permissions.decode() if e.permissions else None)


def _b(text: Optional[str]) -> Optional[bytes]:
    return None if text is None else text.encode()


class Session:
    """A session on `device` ("/dev/ttyUSB0", "tcp:HOST", "bt:ADDR");
    `mode`, `bit_rate` and `answer_wait_ms` as vorn_options has them.
    Raises Error when it cannot be opened (the session is then closed)."""

    def __init__(self, device: str, mode: Optional[str] = None, bit_rate: int = 0,
                 answer_wait_ms: int = 0):
        options = _Options(ctypes.sizeof(_Options), bit_rate, _b(mode), 0, answer_wait_ms)
        self._s = ctypes.c_void_p()
        r = _lib.vorn_open(_b(device), ctypes.byref(options), ctypes.byref(self._s))
        if r != VORN_OK:
            error = self._error(r)
            self.close()
            raise error

    def _error(self, r: int) -> Error:
        text = _lib.vorn_status_text(self._s)
        return Error(r, text.decode() if text else "", _lib.vorn_last_response(self._s))

    def _check(self, r: int) -> None:
        if self._s.value is None:
            raise Error(VORN_ERR_INVALID, "the session is closed", -1)
        if r != VORN_OK:
            raise self._error(r)

    def close(self) -> None:
        """Says goodbye to the phone; the session is of no more use."""
        if self._s.value is not None:
            _lib.vorn_close(self._s)
            self._s = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def cancel(self) -> None:
        """Ends the call under way (from another thread)."""
        if self._s.value is not None:
            _lib.vorn_cancel(self._s)

    def list(self, folder: str = "/") -> List[Entry]:
        """The entries of `folder` in the phone's order."""
        got: List[Entry] = []
        keep = _ENTRY_FN(lambda _, e: got.append(_entry(e.contents)) or 0)
        self._check(_lib.vorn_list(self._s, _b(folder), keep, None) if self._s else 1)
        return got

    def stat(self, path: str) -> Entry:
        """The entry of `path` as its folder's listing gives it."""
        e = ctypes.POINTER(_Entry)()
        self._check(_lib.vorn_stat(self._s, _b(path), ctypes.byref(e)) if self._s else 1)
        return _entry(e.contents)

    def walk(self, folder: str = "/", skip=None) -> List[Tuple[str, Entry, int]]:
        """(path from `folder`, entry, depth) for the tree below `folder`, a
        folder before its contents; `skip(path, entry)` true keeps the walk
        out of a folder."""
        got: List[Tuple[str, Entry, int]] = []

        def visit(_, path, e, depth):
            entry = _entry(e.contents)
            got.append((path.decode(), entry, depth))
            return WALK_SKIP if skip is not None and skip(path.decode(), entry) else 0

        self._check(_lib.vorn_walk(self._s, _b(folder), _WALK_FN(visit), None) if self._s else 1)
        return got

    def read(self, path: str) -> bytes:
        """The bytes of the file `path`."""
        parts: List[bytes] = []
        sink = _WRITE_FN(lambda _, data, n: parts.append(ctypes.string_at(data, n)) or 0)
        self._check(_lib.vorn_get(self._s, _b(path), sink, None) if self._s else 1)
        return b"".join(parts)

    def get(self, path: str, local_path: str) -> None:
        """The file `path` into `local_path`, whole or not at all."""
        self._check(_lib.vorn_get_file(self._s, _b(path), os.fsencode(local_path))
                    if self._s else 1)

    def put(self, local_path: str, folder: str = "/", name: Optional[str] = None) -> None:
        """The local file into `folder` as `name` (its own name by default)."""
        self._check(_lib.vorn_put_file(self._s, _b(folder), os.fsencode(local_path), _b(name))
                    if self._s else 1)

    def delete(self, path: str) -> None:
        """Deletes the file or empty folder `path`."""
        self._check(_lib.vorn_delete(self._s, _b(path)) if self._s else 1)

    def mkdir(self, path: str) -> None:
        """Makes the folder `path`; its parent must exist."""
        self._check(_lib.vorn_mkdir(self._s, _b(path)) if self._s else 1)
