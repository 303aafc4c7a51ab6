import sys
import threading
import types

import pytest

from pelorin.abstract.package import AbstractPackage, AbstractToken, TokenChain, _find_children
from pelorin.abstract import token

TOKEN = "from pelorin.abstract.token import AbstractToken\n__abstract_token = AbstractToken(__name__)\n"


@pytest.fixture
def lib(make_package):
    """lib.ospf, lib.moraine (token), lib.moraine.ospf, lib.tests.check."""
    name = make_package({
        "ospf.py": "X = 'common ospf'\n",
        "moraine/__init__.py": TOKEN,
        "moraine/ospf.py": "X = 'moraine ospf'\n",
        "tests/check.py": "raise RuntimeError('tests are never imported')\n",
    })
    __import__(name)
    return name


def test_classes_are_the_token_module_ones():
    assert AbstractToken is token.AbstractToken and TokenChain is token.TokenChain


def test_learning_files_modules_by_information_path_and_tokens(lib):
    catalogue = AbstractPackage(lib)
    mods = sys.modules
    assert catalogue.matrix == {
        (lib,): {(): mods[lib], ("moraine",): mods[lib + ".moraine"]},
        (lib, "ospf"): {("moraine",): mods[lib + ".moraine.ospf"], (): mods[lib + ".ospf"]},
    }
    assert lib + ".tests" not in sys.modules
    assert catalogue.learnt
    assert catalogue.lookup((lib, "ospf"), ("moraine",), "X") == "moraine ospf"
    assert catalogue.lookup((lib, "ospf"), (), "X") == "common ospf"


def test_module_object_and_name_build_the_same_catalogue(lib):
    assert AbstractPackage(sys.modules[lib]).matrix == AbstractPackage(lib).matrix
    assert AbstractPackage(sys.modules[lib]).name == lib


def test_delay_leaves_catalogue_empty_until_learn(lib):
    catalogue = AbstractPackage(lib, delay=True)
    assert catalogue.matrix == {} and not catalogue.learnt
    assert catalogue.learn() is None
    assert catalogue.learnt and (lib, "ospf") in catalogue


def test_second_learn_imports_nothing(lib, tmp_path):
    catalogue = AbstractPackage(lib)
    before = {k: dict(v) for k, v in catalogue.matrix.items()}
    (tmp_path / lib / "late.py").write_text("raise RuntimeError('not imported')\n")
    catalogue.learn()
    assert catalogue.matrix == before


def test_package_without_children(make_package):
    name = make_package({})
    __import__(name)
    catalogue = AbstractPackage(name)
    assert catalogue.matrix == {(name,): {(): sys.modules[name]}}


def test_only_tests_suffix_is_skipped(make_package):
    name = make_package({"unittests.py": "", "tests/x.py": ""})
    __import__(name)
    catalogue = AbstractPackage(name)
    assert (name, "unittests") in catalogue
    assert (name, "tests") not in catalogue


def test_token_name_is_removed_from_package_name_too(make_package):
    name = make_package({"edge/__init__.py": TOKEN, "edge/bgp.py": ""}, name="outer%d.edge" % id(object()))
    __import__(name)
    catalogue = AbstractPackage(name)
    top = name.split(".")[0]
    assert catalogue.matrix[(top, "bgp")] == {("edge",): sys.modules[name + ".edge.bgp"]}
    assert catalogue.matrix[(top, "edge")] == {(): sys.modules[name]}


def test_nested_tokens_are_in_force_below_their_package(make_package):
    name = make_package({
        "moraine/__init__.py": TOKEN,
        "moraine/edge/__init__.py": TOKEN,
        "moraine/edge/bgp.py": "",
        "moraine/bgp.py": "",
    })
    __import__(name)
    matrix = AbstractPackage(name).matrix
    assert set(matrix[(name, "bgp")]) == {("moraine", "edge"), ("moraine",)}
    assert set(matrix[(name,)]) == {(), ("moraine",), ("moraine", "edge")}


def test_duplicate_combination_fails_and_leaves_catalogue_unlearnt(make_package):
    name = make_package({
        "moraine/__init__.py": TOKEN,
        "moraine/ospf.py": "",
        "ospf/__init__.py": "",
        "ospf/moraine/__init__.py": TOKEN,
    })
    __import__(name)
    catalogue = AbstractPackage(name, delay=True)
    for _ in range(2):
        with pytest.raises(ValueError, match="Duplicate relative path/token combination"):
            catalogue.learn()
        # A failed learning does not count: the next learn() walks again.
        assert not catalogue.learnt
        assert catalogue.matrix == {}


def test_failed_import_leaves_catalogue_unlearnt_and_relearns_once_fixed(make_package, tmp_path):
    name = make_package({"a.py": "", "b.py": "import no_such_module_anywhere\n"})
    __import__(name)
    catalogue = AbstractPackage(name, delay=True)
    with pytest.raises(ModuleNotFoundError, match="no_such_module_anywhere"):
        catalogue.learn()
    assert not catalogue.learnt
    with pytest.raises(ModuleNotFoundError):
        catalogue.learn()
    (tmp_path / name / "b.py").write_text("Y = 1\n")
    catalogue.learn()
    assert catalogue.lookup((name, "b"), (), "Y") == 1


def test_stop_iteration_in_a_module_is_no_end_of_the_walk(make_package):
    name = make_package({"a.py": "", "b.py": "raise StopIteration\n", "c.py": ""})
    __import__(name)
    catalogue = AbstractPackage(name, delay=True)
    with pytest.raises(RuntimeError) as caught:
        catalogue.learn()
    assert isinstance(caught.value.__cause__, StopIteration)
    assert not catalogue.learnt


def test_import_time_code_may_ask_its_catalogue(make_package):
    # A module that consults the catalogue being learnt must not wait for itself.
    name = make_package({"probe.py": """
        import sys
        pkg = sys.modules[__name__.rsplit('.', 1)[0]]
        SEEN = pkg.CATALOGUE.learnt
        pkg.CATALOGUE.learn()
    """})
    package = __import__(name)
    package.CATALOGUE = AbstractPackage(name, delay=True)
    worker = threading.Thread(target=package.CATALOGUE.learn, daemon=True)
    worker.start()
    worker.join(10)
    assert not worker.is_alive()
    assert sys.modules[name + ".probe"].SEEN is True


def test_concurrent_learners_walk_once(make_package):
    name = make_package({"slow.py": "import time\ntime.sleep(0.2)\n"})
    __import__(name)
    catalogue = AbstractPackage(name, delay=True)
    threads = [threading.Thread(target=catalogue.learn) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(catalogue.matrix) == {(name,), (name, "slow")}


def test_register_none_replaces_empty_tuple_silently(lib):
    catalogue = AbstractPackage(lib)
    other = types.ModuleType("other")
    catalogue.register((lib,), None, other)
    assert catalogue.matrix[(lib,)][()] is other
    with pytest.raises(ValueError) as caught:
        catalogue.register((lib,), (), sys.modules[lib])
    assert str(caught.value) == (
        "Duplicate relative path/token combination. \nAlready know: %s for %s/%s\nand got %s"
        % (other, (lib,), (), sys.modules[lib]))


def test_register_new_path_and_membership(lib):
    catalogue = AbstractPackage(lib, delay=True)
    module = types.ModuleType("m")
    catalogue.register(("x", "y"), ("moraine",), module)
    assert ("x", "y") in catalogue
    assert ("x",) not in catalogue
    assert catalogue.learnt


def test_lookup_errors(lib):
    catalogue = AbstractPackage(lib)
    assert catalogue.lookup((lib,), (), "__name__") == lib
    with pytest.raises(LookupError) as caught:
        catalogue.lookup((lib,), None, "__name__")
    assert str(caught.value) == (
        "No such combinations:\n     relpath = %s\n     tokens = None\n     name = __name__'" % ((lib,),))
    assert isinstance(caught.value.__context__, KeyError)
    with pytest.raises(LookupError) as caught:
        catalogue.lookup((lib,), (), "missing")
    assert isinstance(caught.value.__context__, AttributeError)
    with pytest.raises(TypeError):
        catalogue.lookup([lib], (), "x")


def test_package_not_loaded():
    with pytest.raises(KeyError, match="never_loaded_pkg"):
        AbstractPackage("never_loaded_pkg")
    assert AbstractPackage("never_loaded_pkg", delay=True).learnt is False


def test_paths(lib, monkeypatch):
    catalogue = AbstractPackage(lib, delay=True)
    assert catalogue.paths is sys.modules[lib].__path__
    plain = types.ModuleType("plain_mod_x")
    plain.__file__ = "/somewhere/plain_mod_x.py"
    monkeypatch.setitem(sys.modules, "plain_mod_x", plain)
    assert AbstractPackage("plain_mod_x", delay=True).paths == ["/somewhere"]
    bare = types.ModuleType("bare_mod_x")
    bare.__path__ = []
    monkeypatch.setitem(sys.modules, "bare_mod_x", bare)
    with pytest.raises(AttributeError):
        AbstractPackage("bare_mod_x", delay=True).paths


def test_find_children_is_lazy(make_package):
    name = make_package({"a.py": "", "b.py": ""})
    package = __import__(name)
    walk = _find_children(name, package.__path__)
    assert name + ".a" not in sys.modules
    relpath, tokens, module = next(walk)
    assert (relpath, tokens, module.__name__) == ((name, "a"), (), name + ".a")
    assert name + ".b" not in sys.modules
    assert [r[0] for r in walk] == [(name, "b")]


def test_error_leaving_a_tracked_block_replaces_the_walks_error(make_package):
    # As in a with-statement: the error of the exit wins, the walk's error is its context.
    name = make_package({"b/c.py": "raise ValueError('inner')\n"})
    package = __import__(name)

    class Failing:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            raise KeyError("exit")

    class Chain(TokenChain):
        def track(self, module):
            return Failing()

    with pytest.raises(KeyError) as caught:
        list(_find_children(name, package.__path__, Chain()))
    assert isinstance(caught.value.__context__, ValueError)


class _FailingMatrix(dict):
    """A catalogue whose clearing fails with the given error."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def clear(self):
        raise self.error


def _lock_is_free(catalogue):
    got = []
    worker = threading.Thread(target=lambda: got.append(catalogue._lock.acquire(timeout=5)))
    worker.start()
    worker.join()
    if got[0]:
        catalogue._lock.release()
    return got[0]


@pytest.mark.parametrize("clear_error, seen", [
    (OSError("clear failed"), ModuleNotFoundError),  # the walk's own error wins
    (KeyboardInterrupt(), KeyboardInterrupt),  # never swallowed, the walk's error as its context
])
def test_a_failure_while_undoing_a_failed_learn(make_package, clear_error, seen):
    name = make_package({"b.py": "import no_such_module_anywhere\n"})
    __import__(name)
    catalogue = AbstractPackage(name, delay=True)
    catalogue.matrix = _FailingMatrix(clear_error)
    with pytest.raises(seen) as caught:
        catalogue.learn()
    if seen is KeyboardInterrupt:
        assert isinstance(caught.value.__context__, ModuleNotFoundError)
    assert _lock_is_free(catalogue)
