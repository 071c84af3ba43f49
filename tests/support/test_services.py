"""The loopback test servers as the Python tests reach them (see
tests/services/CMakeLists.txt): their endpoints, and a pool user of the test
Dovecot leased as the C++ tests lease one (tests/support/test_env.hpp)."""
import fcntl
import os
import shutil


def read_endpoints(path):
    """The KEY=VALUE lines of endpoints.env as a dict."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def lease_pool_user(env):
    """A pool user of our own while the returned descriptor stays open (an
    flock on its lease file), with an emptied mail folder: (user, fd)."""
    for user in env["IMAP_POOL_USERS"].split(","):
        fd = os.open(os.path.join(env["IMAP_LEASE_DIR"], user + ".lock"),
                     os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        shutil.rmtree(os.path.join(env["DOVECOT_HOMES"], user, "Maildir"), ignore_errors=True)
        return user, fd
    raise RuntimeError("every pool user is leased")
