"""wirelet.levels.set_level against logging's own setLevel: generated logger trees, level changes and
level checks in between (which fill the loggers' caches), loggers added and removed on the way; every
logger answers every level check the same in both, after every step."""
import logging

import pytest
from hypothesis import given, settings, strategies as st

from wirelet.levels import set_level

LEVELS = [logging.NOTSET, logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR]
NAMES = ["a", "a.b", "a.b.c", "a.bc", "a.b.c.d", "b", "b.a", "ab", "a.é", "a.b\udcff"]

steps = st.lists(st.one_of(
    st.tuples(st.just("add"), st.sampled_from(NAMES)),
    st.tuples(st.just("set"), st.sampled_from(NAMES + [None]), st.sampled_from(LEVELS)),
    st.tuples(st.just("check"), st.sampled_from(NAMES + [None]), st.sampled_from(LEVELS[1:])),
    st.tuples(st.just("remove"), st.sampled_from(NAMES)),
), min_size=1, max_size=30)


class World(object):
    """A logger hierarchy of its own (its own manager and root), driven by one way of setting levels."""

    def __init__(self, setter):
        self.root = logging.RootLogger(logging.WARNING)
        self.manager = logging.Manager(self.root)
        self.root.manager = self.manager
        self.setter = setter

    def logger(self, name):
        return self.root if name is None else self.manager.getLogger(name)

    def step(self, step):
        kind, name = step[0], step[1]
        if kind == "add":
            self.logger(name)
        elif kind == "set":
            self.setter(self.logger(name), step[2])
        elif kind == "check":
            return self.logger(name).isEnabledFor(step[2])
        elif kind == "remove":
            # as a program that forgets a logger does: its name leaves the dictionary
            self.manager.loggerDict.pop(name, None)

    def answers(self):
        loggers = [lg for lg in self.manager.loggerDict.values() if isinstance(lg, logging.Logger)]
        return sorted((lg.name, level, lg.isEnabledFor(level), lg.getEffectiveLevel())
                      for lg in loggers + [self.root] for level in LEVELS[1:])


@settings(max_examples=150, deadline=None, derandomize=True, database=None)
@given(steps=steps)
def test_level_checks_are_those_of_the_plain_setlevel(steps):
    plain, quick = World(logging.Logger.setLevel), World(set_level)
    for step in steps:
        assert quick.step(step) == plain.step(step), step
        assert quick.answers() == plain.answers(), step
        assert [lg.level for lg in quick.manager.loggerDict.values() if isinstance(lg, logging.Logger)] == \
            [lg.level for lg in plain.manager.loggerDict.values() if isinstance(lg, logging.Logger)]


def test_many_loggers_added_at_once_and_one_by_one():
    plain, quick = World(logging.Logger.setLevel), World(set_level)
    for world in (plain, quick):
        for i in range(200):
            world.logger("dev.R%d" % i).isEnabledFor(logging.INFO)
        world.setter(world.logger("dev"), logging.INFO)
        for i in range(200):
            world.logger("dev.R%d.x" % i).isEnabledFor(logging.DEBUG)
            world.setter(world.logger("dev.R%d" % i), logging.DEBUG)
    assert quick.answers() == plain.answers()


@pytest.mark.parametrize("level, error", [
    pytest.param("LOUD", "Unknown level: 'LOUD'", id="unknown-name"),
    pytest.param(2.5, "Level not an integer or a valid string: 2.5", id="not-a-level"),
])
def test_a_bad_level_is_refused_as_setlevel_refuses_it(level, error):
    world = World(set_level)
    logger = world.logger("a")
    with pytest.raises((ValueError, TypeError), match=error.replace(".", r"\.")):
        set_level(logger, level)
    assert logger.level == logging.NOTSET
