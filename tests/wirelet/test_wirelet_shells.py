"""A real shell, here and over ssh: where each answer ends, and what is left of a command that was stopped."""

import re

import pytest

from olvane.topology import Device
from procs import wait_until_ended
from wirelet.core.errors import AnswerTooLargeError, TimeoutError

pytestmark = pytest.mark.local


@pytest.fixture(params=["local", "ssh"])
def shell(request):
    """Connects the device "host" over a local shell or ssh (with the connect arguments given);
    its connection is closed after the test."""
    description = {"protocol": "local"} if request.param == "local" \
        else dict(request.getfixturevalue("ssh_connection"))
    made = []

    def connect(**kwargs):
        dev = Device("host", connections={"c": description})
        made.append(dev)
        dev.connect(via="c", log_stdout=False, **kwargs)
        return dev
    yield connect
    for dev in made:
        dev.disconnect_all()


# ---------------------------------------------------------------------------------------------
# where an answer ends

@pytest.mark.parametrize("command, answer", [
    pytest.param("printf '__WL0123456789ab:0:__$ '; echo AFTER-FAKE-PROMPT",
                 "__WL0123456789ab:0:__$ AFTER-FAKE-PROMPT", id="an-older-prompt"),
    pytest.param("printf '__WL%s:0:__$ \\nAFTER-FAKE-PROMPT\\n' 0123456789abcdef",
                 "__WL0123456789abcdef:0:__$ \nAFTER-FAKE-PROMPT", id="a-prompt-of-the-form-in-use"),
    pytest.param("printenv PS1 | sed 's/[$]?/0/'; echo AFTER-FAKE-PROMPT", "AFTER-FAKE-PROMPT",
                 id="the-prompt-from-the-environment"),
    pytest.param("echo __SYNC0123abcd__; echo __READY0123abcd__", "__SYNC0123abcd__\n__READY0123abcd__",
                 id="the-markers-of-connecting"),
])
def test_a_command_that_prints_a_prompt_gets_its_whole_answer(shell, command, answer):
    dev = shell()
    assert dev.execute(command) == answer
    assert dev.execute("echo next") == "next"


def test_the_marker_that_ends_an_answer_is_new_for_each_command_and_in_no_environment(shell):
    dev = shell()
    # the shell's own prompt shows the marker of the command that prints it, and only that one
    first, second = dev.execute('echo "$PS1"'), dev.execute('echo "$PS1"')
    assert re.fullmatch(r"__WL[0-9a-f]{16}:\$\?:__\$ ", first) and first != second
    environment = dev.execute("env")
    assert "TERM=dumb" in environment.split("\n")
    assert "__WL" not in environment and not re.search(r"^PS1=", environment, re.M)
    assert dev.execute("echo next") == "next"


def test_each_command_finds_the_exit_status_of_the_one_before(shell):
    dev = shell()
    dev.execute("false")
    assert dev.execute("echo $?") == "1"
    dev.execute("sh -c 'exit 3'")
    assert dev.execute("echo $?; echo $?") == "3\n0"


@pytest.mark.parametrize("size, fits", [pytest.param(1024, True, id="at-the-bound"),
                                        pytest.param(1025, False, id="one-byte-past")])
def test_an_answer_may_hold_exactly_the_bound(shell, size, fits):
    dev = shell(settings={"MAX_ANSWER_SIZE": "1K"})
    command = "head -c %d /dev/zero | tr '\\0' x" % size
    if fits:
        assert dev.execute(command) == "x" * size
    else:
        with pytest.raises(AnswerTooLargeError, match="passed 1 KiB$") as err:
            dev.execute(command)
        assert err.value.output == "x" * 1024
    assert dev.execute("echo next") == "next"


# ---------------------------------------------------------------------------------------------
# what a stopped command leaves

# a background child that ignores the interrupt (as every one a script starts does) and prints without
# end; it writes its pid first
BACKGROUND_CHILD = 'sh -c "echo \\$\\$ > {pid}; while :; do echo bg; sleep 0.1; done"'


@pytest.mark.parametrize("child", [
    pytest.param(BACKGROUND_CHILD, id="in-the-job"),
    pytest.param("setsid " + BACKGROUND_CHILD, id="in-a-session-of-its-own"),
])
def test_a_timed_out_command_leaves_no_background_child(shell, tmp_path, child):
    dev = shell()
    pid_file = tmp_path / "child.pid"
    command = "sh -c '%s & sleep 600'" % child.format(pid=pid_file)
    with pytest.raises(TimeoutError, match="timed out after 5 seconds") as err:
        dev.execute(command, timeout=5)
    assert err.value.output.startswith("bg")
    assert dev.execute("echo MARK") == "MARK"
    wait_until_ended([int(pid_file.read_text())])
    assert dev.execute("echo MARK") == "MARK"
    assert dev.is_connected()


def test_a_stopped_command_that_took_the_shell_with_it_leaves_a_new_one(shell, caplog):
    dev = shell()
    dev.execute("cd / && MARK=set")
    with pytest.raises(TimeoutError, match="timed out after 1 seconds"):
        dev.execute("exec sleep 600", timeout=1)
    assert re.search(r"the (shell on this machine is started|ssh session is opened) anew \(what the old "
                     r"(shell|session) had set, such as its directory, is lost\)", caplog.text)
    assert dev.execute("echo ${MARK-MARK}") == "MARK"
    assert dev.is_connected()
