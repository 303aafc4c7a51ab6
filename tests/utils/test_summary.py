"""Summary boxes: lines, wrapping, levels, and the ready-made section, profile and trigger groups."""

import logging
import random
import textwrap

import pytest

from pelorin.utils.summary import Msg, Summary, TriggerSummary


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="pelorin.utils.summary")

    def logged():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "pelorin.utils.summary"]

    return logged


def texts(summary):
    return [(m.level, m.msg) for m in summary.summary_msgs]


def bar(text, width):
    return "| " + text + " " * (width - 3 - len(text)) + "|"


def test_worked_box(records):
    s = Summary("Check", 20)
    s.add_message("Connected to device R1 over ssh")
    s.add_sep_line()
    s.add_message("Failed: timeout", level="error")
    s.add_message(["alpha beta", "gamma delta epsilon"])
    s.add_star_line()
    title = "+" + "=" * 18 + "+"
    expected = [
        ("info", title),
        ("info", bar("Check", 20)),
        ("info", title),
        ("info", bar("Connected to", 20)),
        ("info", bar("device R1 over", 20)),
        ("info", bar("ssh", 20)),
        ("info", "|" + "-" * 18 + "|"),
        ("error", bar("Failed: timeout", 20)),
        ("info", bar("alpha beta", 20)),
        ("info", bar("gamma delta", 20)),
        ("info", bar("epsilon", 20)),
        ("info", "|" + "*" * 18 + "|"),
    ]
    assert texts(s) == expected
    assert all(len(m.msg) == 20 for m in s.summary_msgs)
    assert s.lenght == 5
    s.print()
    first = records()
    assert first == [("ERROR" if lvl == "error" else "INFO", (" " if lvl == "info" else "") + t) for lvl, t in expected]
    # printing again gives the same lines: the stored lines are not changed
    s.print()
    assert records()[len(first):] == first
    assert texts(s) == expected


def test_frames_and_attributes():
    s = Summary("", 10)
    assert texts(s) == [("info", "+========+"), ("info", "+========+")]
    assert (s.title_line, s.subtitle_line, s.sep_line, s.star_line) == (
        "+========+", "|========|", "|--------|", "|********|")
    s.add_subtitle_line()
    assert s.summary_msgs[-1].msg == "|========|"
    assert isinstance(s.summary_msgs[0], Msg)
    assert Msg("x").level == "info"


@pytest.mark.parametrize(
    "message, expected",
    [
        ("x" * 16, ["x" * 16]),
        ("y" * 17, ["y" * 16, "y"]),
        ("one\ntwo", ["one two"]),
        (["  indented words here to wrap"], ["  indented words", "here to wrap"]),
        (["", " "], []),
        (" short   ", [" short"]),
    ],
    ids=["exact-width", "long-word", "line-break", "leading-blanks", "empty-elements", "trailing-blanks"],
)
def test_wrapping(message, expected):
    s = Summary("", 20)
    s.add_message(message)
    assert [m.msg for m in s.summary_msgs[2:]] == [bar(t, 20) for t in expected]


PIECES = ["show", "interfaces", "Ethernet1/6", "show-ip-route-pipe-include-10", "a-b", "ab-cd", "a-b-c-d",
          "-x", "x-", "--", "---", "word--word", "it's", "end.", "e.g.--so", "1-2", "x_y-z", "/tmp/out/R1_x_parsed.txt",
          "supercalifragilisticexpialidocious-and-more", "x" * 45, "-" * 30, " ", "  ", "\n", "\r\n", "!?", "&-a"]


@pytest.mark.parametrize("seed", range(40))
def test_wrapping_matches_textwrap(seed):
    rng = random.Random(seed)
    width = rng.choice([5, 8, 13, 24, 40, 80])
    messages = ["".join(rng.choice(PIECES) + rng.choice(["", " ", "-", "  "]) for _ in range(rng.randint(1, 14)))
                for _ in range(6)]
    s = Summary("", width)
    for message in messages:
        s.add_message(message)
    expected = [bar(t, width) for m in messages for t in textwrap.wrap(m, width - 4)]
    assert [m.msg for m in s.summary_msgs[2:]] == expected


@pytest.mark.parametrize("replace", ["module", "init"])
def test_lines_are_made_by_msg_as_it_stands(monkeypatch, replace):
    import pelorin.utils.summary as summary_module
    made = []

    class Tagged(Msg):
        def __init__(self, msg, level="info"):
            made.append(msg)
            super().__init__(msg, level)

    if replace == "module":
        monkeypatch.setattr(summary_module, "Msg", Tagged)
    else:
        original = Msg.__init__

        def init(self, msg, level="info"):
            made.append(msg)
            original(self, msg, level)
        monkeypatch.setattr(Msg, "__init__", init)
    s = Summary("", 20)
    s.add_message("one two")
    assert made[-1] == bar("one two", 20) and s.summary_msgs[-1].msg == made[-1]


def test_blank_message_raises_level_width(records):
    s = Summary("T", 20)
    s.add_message("   ", level="warning")
    s.add_message("bad", level="error")
    assert s.lenght == 7 and len(s.summary_msgs) == 4
    s.print()
    assert [m[1][:3] for m in records()] == ["   ", "   ", "   ", "  |"]


@pytest.mark.parametrize(
    "width, level, message, error",
    [
        ("20", "info", "x", TypeError),
        (4, "info", "", ValueError),
        (20, None, "x", TypeError),
        (20, "info", 5, AttributeError),
    ],
    ids=["width-text", "width-too-small", "level-none", "message-number"],
)
def test_bad_input(width, level, message, error):
    with pytest.raises(error):
        s = Summary("", width)
        s.add_message(message, level=level)


def test_unknown_level_stops_print(records):
    s = Summary("T", 20)
    s.add_message("x", level="nolevel")
    with pytest.raises(AttributeError):
        s.print()
    assert len(records()) == 3


def test_add_indent():
    s = Summary("", 20)
    assert s.add_indent("x") == "    - x"
    assert s.add_indent("x", end=False) == "    x"


def test_summarize_section():
    s = Summary("", 40)
    s.summarize_section("done")
    assert texts(s)[2:] == [("info", bar("    - done", 40)), ("info", "|" + "=" * 38 + "|")]
    s = Summary("", 40)
    s.summarize_section("failed", device="R1", level="error", end=False)
    assert texts(s)[2:] == [
        ("info", bar("* Summary for device: R1", 40)),
        ("info", "|" + "-" * 38 + "|"),
        ("error", bar("    failed", 40)),
        ("info", "|" + "=" * 38 + "|"),
    ]
    with pytest.raises(TypeError):
        Summary("", 40).summarize_section(5)


def test_summarize_profile():
    s = Summary("", 150)
    s.summarize_profile("R1")
    assert [t for _, t in texts(s)[2:]] == [
        bar("* Summary for device: R1", 150),
        bar("    - Comparison between Common Setup snapshot and OPS object snapshots are equal", 150),
        "|" + "*" * 148 + "|",
    ]
    s = Summary("", 150)
    s.summarize_profile("R1", golden=True)
    assert "pts_golden_config and OPS object snapshots are equal" in s.summary_msgs[3].msg
    s = Summary("", 150)
    s.summarize_profile("R2", diff="-a: 1\n\n+a: 2\n c:\n+ y: 3")
    assert [(lvl, t.rstrip(" |")) for lvl, t in texts(s)[2:]] == [
        ("info", "| * Summary for device: R2"),
        ("error", "|     - Comparison between Common Setup snapshot and OPS object snapspshot is different as per "
                  "the following diffs:"),
        ("error", "| -a: 1"),
        ("error", "| +a: 2"),
        ("error", "|  c:"),
        ("error", "| + y: 3"),
        ("info", "|" + "*" * 148),
    ]
    s = Summary("", 150)
    s.summarize_profile("R3", diff=[], PTS=False, golden=True)
    assert "original configuration taken at common setup" in s.summary_msgs[3].msg
    assert "the one taken at common cleanup" in s.summary_msgs[3].msg


def test_trigger_summary():
    t = TriggerSummary("Trigger", 60)
    t.summarize_trigger("First line\nSecond line", {"timeout": {"interval": 15, "max_time": 180}})
    assert [m.msg.rstrip(" |") for m in t.summary_msgs[3:]] == [
        "| Description",
        "|" + "-" * 58,
        "| First line",
        "| Second line",
        "|" + "=" * 58,
        "| Trigger datafile parameters:",
        "|" + "-" * 58,
        "| timeout:",
        "|     interval: 15",
        "|     max_time: 180",
        "|" + "=" * 58,
    ]
    with pytest.raises(AttributeError):
        TriggerSummary("T", 60).summarize_trigger(None, {})
