"""Stand-in: wirelet.files, the one way Python code creates files (no link followed, none elsewhere)."""

import errno
import os
import stat

__all__ = ["open_fd", "safe_open"]

# a name that keeps being replaced under us is given up after this many tries
_TRIES = 8
# what `_open_existing` says of a name whose present file must not be written to
_REPLACE = object()


def _directory_path(dfd, fallback):
    """The real path of the open directory `dfd` (what it is now, not what its name resolved to)."""
    try:
        return os.readlink("/proc/self/fd/%d" % dfd)
    except OSError:
        return os.path.realpath(fallback)


def _inside(path, root):
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def _reusable(fd):
    """Whether an existing file may be appended to: a regular file of ours with no other name."""
    st = os.fstat(fd)
    return stat.S_ISREG(st.st_mode) and st.st_nlink == 1 and st.st_uid == os.geteuid(), st


def _open_existing(name, dfd, flags, private):
    """The existing file `name` opened for appending, None when there is none, or _REPLACE when
    what is there must be replaced (a symbolic link, a FIFO, a file with other names or owner)."""
    try:
        fd = os.open(name, flags | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dfd)
    except FileNotFoundError:
        return None
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENXIO, errno.EMLINK, errno.ENOTDIR):
            return _REPLACE
        raise
    try:
        ok, st = _reusable(fd)
        if not ok:
            os.close(fd)
            return _REPLACE
        os.set_blocking(fd, True)
        if private and st.st_mode & 0o077:
            os.fchmod(fd, 0o600)
    except BaseException:
        os.close(fd)
        raise
    return fd


def open_fd(path, append=False, within=None, private=True, read=False, exclusive=False):
    """Open the file `path` for writing and return its descriptor.

    - No symbolic link is followed: one found at `path` is replaced by a new file, and the file it
      points to is neither written nor created.
    - The file is made in the directory that `path` names (and, when `within` is given, that
      directory must be `within` or lie below it, after resolving links): nothing is created
      elsewhere.
    - `append` keeps an existing regular file of ours and writes at its end; anything else found
      at `path` (a link, a FIFO, a file with a second name or another owner) is replaced. Without
      `append` the file is always made anew. `exclusive` replaces nothing: anything found at
      `path` is a FileExistsError.
    - `private` files are readable and writable by their owner only (an existing one is made so).
    Errors are OSError naming `path`."""
    path = os.fspath(path)
    parent, name = os.path.split(os.path.abspath(path))
    if not name or name in (".", ".."):
        raise IsADirectoryError(errno.EISDIR, "not the name of a file", path)
    dfd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        if within is not None:
            root = os.path.realpath(os.fspath(within))
            if not _inside(_directory_path(dfd, parent), root):
                raise PermissionError(errno.EACCES, "not inside the directory %s" % root, path)
        flags = os.O_RDWR if read else os.O_WRONLY
        if exclusive:
            return os.open(name, flags | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                           0o600 if private else 0o666, dir_fd=dfd)
        for _ in range(_TRIES):
            found = _open_existing(name, dfd, flags, private) if append else _REPLACE
            if found is not None and found is not _REPLACE:
                return found
            if found is _REPLACE:
                try:
                    os.unlink(name, dir_fd=dfd)  # the name only: a link's target stays as it is
                except FileNotFoundError:
                    pass
                except IsADirectoryError:
                    raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path) from None
                except PermissionError as e:
                    if os.path.isdir(os.path.join(parent, name)):
                        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path) from None
                    raise PermissionError(e.errno, "cannot replace what is there: %s" % e.strerror,
                                          path) from None
            try:
                return os.open(name, flags | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                               0o600 if private else 0o666, dir_fd=dfd)
            except FileExistsError:
                continue  # made by someone else meanwhile: look again
        raise FileExistsError(errno.EEXIST, "the name keeps being replaced while it is created", path)
    finally:
        os.close(dfd)


def safe_open(path, mode="w", encoding="utf-8", errors=None, within=None, private=True):
    """open() for writing through `open_fd`, the one way files are created: `mode` is "w", "a",
    "x", "w+", "a+" or "x+" (text) or the same with "b"; "x" makes a new file where nothing has the
    name (FileExistsError otherwise, a link included)."""
    if mode.replace("b", "").replace("t", "") not in ("w", "a", "x", "w+", "a+", "x+"):
        raise ValueError("safe_open: mode %r is not a writing mode" % mode)
    fd = open_fd(path, append="a" in mode, within=within, private=private, read="+" in mode,
                 exclusive="x" in mode)
    mode = mode.replace("x", "w")
    try:
        if "b" in mode:
            return os.fdopen(fd, mode)
        return os.fdopen(fd, mode, encoding=encoding, errors=errors)
    except BaseException:
        os.close(fd)
        raise
