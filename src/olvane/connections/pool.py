"""Stand-in: olvane.connections.pool, a pool of connections to one device shared by worker processes."""

import contextlib
import multiprocessing

__all__ = ["ConnectionPool"]


class ConnectionPool(object):
    """Several connections to one device, handed out one at a time by `allocate()`.

    The free list is a process-shared queue, so workers forked from the process that made the
    pool (the parallel call) never use one connection at the same time."""

    def __init__(self, connections, device=None, alias=None):
        self.connections = list(connections)
        if not self.connections:
            raise ValueError("a connection pool needs at least one connection")
        self.device = device if device is not None else getattr(self.connections[0], "device", None)
        self.alias = alias
        self._free = multiprocessing.get_context("fork").SimpleQueue()
        for index in range(len(self.connections)):
            self._free.put(index)

    @property
    def size(self):
        return len(self.connections)

    @contextlib.contextmanager
    def allocate(self):
        """A scoped reservation: entering yields one free connection, leaving gives it back."""
        index = self._free.get()
        try:
            yield self.connections[index]
        finally:
            self._free.put(index)

    # a pool can stand where one connection stands
    @property
    def connected(self):
        return all(c.connected for c in self.connections)

    def is_connected(self):
        return self.connected

    def connect(self):
        for conn in self.connections:
            conn.connect()
        return self

    def disconnect(self):
        errors = []
        for conn in self.connections:
            try:
                conn.disconnect()
            except Exception as e:  # close every worker connection even if one fails
                errors.append(e)
        if errors:
            raise errors[0]

    @property
    def subconnections(self):
        return list(self.connections)

    def execute(self, *args, **kwargs):
        with self.allocate() as conn:
            return conn.execute(*args, **kwargs)

    def configure(self, *args, **kwargs):
        with self.allocate() as conn:
            return conn.configure(*args, **kwargs)

    def traceroute(self, *args, **kwargs):
        with self.allocate() as conn:
            return conn.traceroute(*args, **kwargs)

    def __repr__(self):
        return "<ConnectionPool of %d connections to %r>" % (
            self.size, getattr(self.device, "name", None))
