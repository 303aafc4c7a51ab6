"""tclparser: loads the shared Tcl parser library and the parser's Tcl package, once per request."""
import os

import pytest

from pelorin.lexica import _lexica, tclparser


class FakeTcl:
    """Records what is evaluated; `set auto_path` answers with the path held."""

    def __init__(self, auto_path="/usr/lib/tcl8.6 /usr/lib", fail_on=None):
        self.auto_path = auto_path
        self.fail_on = fail_on
        self.evaluated = []

    def eval(self, text):
        self.evaluated.append(text)
        if self.fail_on and text == self.fail_on:
            raise RuntimeError("can't find package")
        if text == "set auto_path":
            return self.auto_path
        return ""


@pytest.fixture(autouse=True)
def fresh_loader(monkeypatch):
    # The loader keeps process-wide state on the function; start each test without it.
    for name in ("ran", "loaded"):
        monkeypatch.delattr(tclparser, name, raising=False)
    monkeypatch.delenv("FIELDKIT", raising=False)
    monkeypatch.delenv("HARROW", raising=False)
    yield
    for name in ("ran", "loaded"):
        if hasattr(tclparser, name):
            delattr(tclparser, name)


@pytest.fixture
def fake(monkeypatch):
    tcl = FakeTcl()
    monkeypatch.setattr(_lexica, "tcl", tcl, raising=False)
    return tcl


def parser():
    return lambda: None


def test_making_the_decorator_does_nothing(fake):
    deco = tclparser("package require p")
    assert deco.__qualname__ == "tclparser.<locals>.evaluation"
    assert not hasattr(tclparser, "ran") and fake.evaluated == []


def test_first_application_loads_and_returns_the_object(fake, monkeypatch):
    monkeypatch.setenv("FIELDKIT", "/opt/kit")
    fn = parser()
    assert tclparser("package require p")(fn) is fn
    assert fake.evaluated == ["set auto_path", "lappend ::auto_path /opt/kit", "package require p"]
    assert tclparser.ran is True


def test_same_request_is_loaded_once_other_requests_are_loaded_too(fake, monkeypatch):
    monkeypatch.setenv("FIELDKIT", "/opt/kit")
    tclparser("package require p")(parser())
    fake.auto_path += " /opt/kit"
    fake.evaluated.clear()
    tclparser("package require p")(parser())
    assert fake.evaluated == []
    cls = type("ShowTcl", (), {})
    assert tclparser(pkgrequire="package require q")(function=cls) is cls
    assert fake.evaluated == ["set auto_path", "package require q"]


def test_search_path_is_compared_by_element(fake, monkeypatch):
    monkeypatch.setenv("FIELDKIT", "/opt/kit")
    fake.auto_path = "/opt/kit2 /usr/lib"
    tclparser("package require p")(parser())
    assert "lappend ::auto_path /opt/kit" in fake.evaluated


def test_directory_with_blanks_is_one_quoted_element(fake, monkeypatch):
    monkeypatch.setenv("FIELDKIT", "/opt/my kit$[x]")
    fake.auto_path = "/usr/lib {/opt/my kit$[x]2}"
    tclparser("package require p")(parser())
    assert fake.evaluated[1] == "lappend ::auto_path /opt/my\\ kit\\$\\[x\\]"
    fake.evaluated.clear()
    fake.auto_path = "/usr/lib {/opt/my kit$[x]}"
    tclparser("package require other")(parser())
    assert fake.evaluated == ["set auto_path", "package require other"]


def test_failed_load_is_not_recorded(monkeypatch):
    tcl = FakeTcl(fail_on="package require p")
    monkeypatch.setattr(_lexica, "tcl", tcl, raising=False)
    monkeypatch.setenv("FIELDKIT", "/opt/kit")
    with pytest.raises(RuntimeError, match="can't find package"):
        tclparser("package require p")(parser())
    tcl.fail_on = None
    tcl.evaluated.clear()
    tclparser("package require p")(parser())
    assert tcl.evaluated[-1] == "package require p"


def test_fieldkit_wins_over_harrow_and_is_not_checked(fake, monkeypatch, tmp_path):
    monkeypatch.setenv("FIELDKIT", "/does/not/exist")
    monkeypatch.setenv("HARROW", str(tmp_path))
    tclparser("package require p")(parser())
    assert fake.evaluated[1] == "lappend ::auto_path /does/not/exist"


def test_harrow_gives_its_fieldkit_directory(fake, monkeypatch, tmp_path):
    (tmp_path / "fieldKit").mkdir()
    monkeypatch.setenv("HARROW", str(tmp_path))
    tclparser("package require p")(parser())
    assert fake.evaluated[1] == "lappend ::auto_path " + os.path.join(str(tmp_path), "fieldKit")


def test_harrow_without_fieldkit_directory(fake, monkeypatch, tmp_path):
    monkeypatch.setenv("HARROW", str(tmp_path))
    with pytest.raises(ValueError) as info:
        tclparser("package require p")(parser())
    assert str(info.value) == os.path.join(str(tmp_path), "fieldKit") + " is not an accessible path"
    assert isinstance(info.value.__context__, KeyError) and info.value.__cause__ is None
    assert fake.evaluated == []


def test_neither_variable_set(fake):
    with pytest.raises(KeyError) as info:
        tclparser("package require p")(parser())
    assert info.value.args == ("'HARROW' and 'FIELDKIT'" + " " * 31 + "are not defined under user environ",)
    harrow = info.value.__context__
    assert isinstance(harrow, KeyError) and harrow.args == ("HARROW",)
    assert isinstance(harrow.__context__, KeyError) and harrow.__context__.args == ("FIELDKIT",)
    assert info.value.__cause__ is None
    assert not hasattr(tclparser, "ran")


def test_missing_bridge_is_a_name_error(monkeypatch):
    monkeypatch.delattr(_lexica, "tcl", raising=False)
    monkeypatch.setenv("FIELDKIT", "/opt/kit")
    with pytest.raises(NameError, match="name 'tcl' is not defined"):
        tclparser("package require p")(parser())


def test_real_interpreter_loads_a_package_from_a_directory_with_blanks(monkeypatch, tmp_path):
    pytest.importorskip("tkinter")
    from olvane import tcl

    kit = tmp_path / "field kit {odd}"
    pkg = kit / "demo"
    pkg.mkdir(parents=True)
    (pkg / "pkgIndex.tcl").write_text("package ifneeded lexdemo 1.0 [list source [file join $dir demo.tcl]]\n")
    (pkg / "demo.tcl").write_text("package provide lexdemo 1.0\nproc lexdemo_hello {} { return hi }\n")
    monkeypatch.setattr(_lexica, "tcl", tcl)
    monkeypatch.setenv("FIELDKIT", str(kit))
    tclparser("package require lexdemo")(parser())
    assert tcl.eval("lexdemo_hello") == "hi"
    assert str(kit) in tcl._interpreter().splitlist(tcl.eval("set auto_path"))
