"""enable_deprecation_warnings: the filter warnings.filterwarnings would add, with the same effect."""

import copy
import pickle
import re
import warnings

import pytest

from olvane.log.warnings import enable_deprecation_warnings

PATTERNS = [
    "pelorin\\..*|__main__", "pelorin", "pelorin\\.cli", "a.*|b", "|x", "x|", "\\.\\*\\|", "\u00e9\\..*",
    # not plain alternatives: compiled as filterwarnings compiles them
    "pel.rin", "pelorin$", "[pP]elorin", "a\\.*", "\\d+", "(pelorin|olvane)\\.", "(?i)Pelorin",
]
NAMES = ["pelorin", "pelorin.cli.core", "pelorinx", "__main__", "__main__x", "x__main__", "", "Pelorin.cli",
         "a", "ab", "b.c", "x", ".*|", "\u00e9.x", "pelorin\n.x", "12"]


def shown(add_filter, name):
    """Whether a DeprecationWarning from module `name` is shown, with the host's default hiding it."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.resetwarnings()
        warnings.simplefilter("ignore", DeprecationWarning)
        add_filter()
        warnings.warn_explicit("old", DeprecationWarning, "mod.py", 1, module=name, registry={})
    return len(seen)


def standard(pattern):
    return lambda: warnings.filterwarnings("default", category=DeprecationWarning, module=pattern)


@pytest.mark.parametrize("pattern", PATTERNS)
def test_the_filter_shows_what_the_standard_filter_shows(pattern):
    for name in NAMES:
        assert shown(lambda: enable_deprecation_warnings(pattern), name) == shown(standard(pattern), name), name


@pytest.mark.parametrize("pattern", PATTERNS)
def test_the_filter_entry_is_the_standard_entry(pattern):
    with warnings.catch_warnings():
        enable_deprecation_warnings(pattern)
        ours = warnings.filters[0]
        standard(pattern)()
        theirs = warnings.filters[0]
        # the standard call replaced our entry: they are equal, so only one stays
        assert warnings.filters.count(theirs) == 1
        enable_deprecation_warnings(pattern)
        assert warnings.filters.count(theirs) == 1
    assert ours == theirs and not ours != theirs and hash(ours) == hash(theirs)
    assert repr(ours) == repr(theirs)
    module = ours[3]
    assert (module.pattern, module.flags, module.groups) == (theirs[3].pattern, theirs[3].flags, theirs[3].groups)
    assert copy.deepcopy(module) == theirs[3] and pickle.loads(pickle.dumps(module)) == theirs[3]
    for name in NAMES:
        got, expected = module.match(name), theirs[3].match(name)
        assert bool(got) == bool(expected), name
        if expected:
            assert (got.span(), got.group(), got[0], repr(got)) == (expected.span(), expected.group(),
                                                                   expected[0], repr(expected))
        found, expected = module.search(name), theirs[3].search(name)
        assert (found and found.span()) == (expected and expected.span()), name


@pytest.mark.parametrize("pattern, error", [(None, AssertionError), (b"pelorin", AssertionError),
                                            ("pelorin(", re.error),
                                            ("pelorin\\", re.error), ("Pelorin(?i)", re.error)])
def test_a_pattern_the_standard_filter_refuses_is_refused_the_same_way(pattern, error):
    with warnings.catch_warnings():
        with pytest.raises(error) as ours:
            enable_deprecation_warnings(pattern)
        with pytest.raises(error) as theirs:
            standard(pattern)()
    assert str(ours.value) == str(theirs.value)


def test_matching_a_name_that_is_no_str_fails_as_the_compiled_pattern_does():
    with warnings.catch_warnings():
        enable_deprecation_warnings("pelorin\\..*")
        module = warnings.filters[0][3]
    with pytest.raises(TypeError) as ours:
        module.match(b"pelorin.x")
    with pytest.raises(TypeError) as theirs:
        re.compile("pelorin\\..*").match(b"pelorin.x")
    assert str(ours.value) == str(theirs.value)
    assert module.match("pelorin.xy", 1) == re.compile("pelorin\\..*").match("pelorin.xy", 1)
