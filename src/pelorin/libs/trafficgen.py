"""Stand-in: pelorin.libs.trafficgen, a simulated traffic generator (testbed devices of type "tgn")."""

# No chassis is reachable from here: the generator is a simulation that keeps its streams, their
# rates, loss and outage in memory and runs on a virtual clock that each operation's wait time
# advances (it never sleeps). A testbed reaches it through its connection's `class`:
#
#   devices:
#     tg1:
#       type: tgn
#       connections:
#         tgn:
#           class: pelorin.libs.trafficgen.TrafficGenerator
#
# `tg1.connect(via="tgn")` opens the simulated session; once it is open the device answers the
# keyword operations of the harness's traffic sections itself (they are published on the device,
# as the session is published under its alias), and the session under the alias answers the
# operations of the Tcl-driven form.
#
# A traffic configuration file (what `load_configuration` loads, or `config` of `connect`) is YAML:
#
#   traffic_streams:
#     ipv4-east:
#       source: 1/1/1          # port pair of the stream
#       destination: 1/1/2
#       rate: 1000             # frames sent per second
#       rx_rate: 1000          # frames received per second now (default: rate)
#       loss: 0.0              # percent of the sent frames that were lost
#       outage: 0.0            # seconds of traffic outage
#
# A test sets streams, rates and loss through the file or on the running session
# (`generator.set_stream(...)`), and makes any operation fail with `generator.fail(name, text)`;
# every call is recorded in `generator.calls` as (operation, keyword arguments).

import os

from olvane.utils.yaml import YamlFileError, load_file, regular_file_problem
from prettytable import PrettyTable

from pelorin.harness.exceptions import PelorinTgnError

__all__ = ("TrafficGenerator", "Stream", "PROFILE_COLUMNS", "DEVICE_OPERATIONS")

PROFILE_COLUMNS = ("Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames", "Frames Delta",
                   "Tx Frame Rate", "Rx Frame Rate", "Loss %", "Outage (seconds)")

# the operations that a connected generator answers on its device
DEVICE_OPERATIONS = (
    "load_configuration", "assign_ixia_ports", "start_all_protocols", "get_traffic_stream_names",
    "generate_traffic_streams", "apply_traffic", "send_arp", "send_ns", "start_traffic",
    "clear_statistics", "create_pelorin_statistics_view", "check_traffic_loss",
    "create_traffic_streams_table", "compare_traffic_profile", "stop_all_protocols", "stop_traffic",
    "remove_configuration")

# tolerances of a check made without arguments (the Tcl-driven form reads its own from the device)
DEFAULT_MAX_OUTAGE = 120
DEFAULT_LOSS_TOLERANCE = 15.0
DEFAULT_RATE_TOLERANCE = 5


def _number(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise PelorinTgnError("Stream value %s must be a number, not %r" % (what, value))
    if value < 0:
        raise PelorinTgnError("Stream value %s must not be negative, not %r" % (what, value))
    return value


class Stream(object):
    """One traffic stream (traffic item): port pair, send rate, receive rate, loss and outage, with
    the frame counters that the virtual clock advances while traffic runs."""

    def __init__(self, name, source="1/1/1", destination="1/1/2", rate=1000, rx_rate=None, loss=0.0,
                 outage=0.0):
        self.name = str(name)
        self.source = str(source)
        self.destination = str(destination)
        self.rate = _number(rate, "%s 'rate'" % name)
        self.rx_rate = self.rate if rx_rate is None else _number(rx_rate, "%s 'rx_rate'" % name)
        self.loss = _number(loss, "%s 'loss'" % name)
        if self.loss > 100:
            raise PelorinTgnError("Stream value %s 'loss' is a percent, not %r" % (name, loss))
        self.outage = _number(outage, "%s 'outage'" % name)
        self.tx_frames = 0
        self.rx_frames = 0

    @property
    def port_pair(self):
        return "%s - %s" % (self.source, self.destination)

    def run_for(self, seconds):
        sent = int(round(self.rate * seconds))
        self.tx_frames += sent
        self.rx_frames += int(round(sent * (100.0 - self.loss) / 100.0))

    def clear(self):
        self.tx_frames = 0
        self.rx_frames = 0

    def __repr__(self):
        return "<Stream %s %s rate=%r rx_rate=%r loss=%r outage=%r>" % (
            self.name, self.port_pair, self.rate, self.rx_rate, self.loss, self.outage)


def _read_streams(path):
    """The streams of a traffic configuration file (see the module text)."""
    problem = regular_file_problem(path) if isinstance(path, (str, bytes, os.PathLike)) else "not found"
    if problem:
        raise PelorinTgnError("Traffic configuration file %r %s" % (path, problem))
    try:
        data = load_file(path, "Traffic configuration file", repr(path))
    except YamlFileError as e:
        raise PelorinTgnError(str(e)) from None
    if not isinstance(data, dict) or not isinstance(data.get("traffic_streams"), dict):
        raise PelorinTgnError("Traffic configuration file %r holds no 'traffic_streams' mapping" % (path,))
    streams = {}
    for name, values in data["traffic_streams"].items():
        values = values or {}
        if not isinstance(values, dict):
            raise PelorinTgnError("Traffic stream %r of %r must be a mapping" % (name, path))
        try:
            streams[str(name)] = Stream(name, **values)
        except TypeError as e:
            raise PelorinTgnError("Traffic stream %r of %r: %s" % (name, path, e)) from e
    return streams


class _Settings(object):
    def __init__(self):
        self.ERROR_PATTERN = []
        self.CONFIGURE_ERROR_PATTERN = []


class TrafficGenerator(object):
    """A session with a simulated traffic generator: the connection class of a "tgn" device.

    The connection manager creates it with the device, the alias, the connection name and its
    description (plus `config`, a traffic configuration file loaded while connecting)."""

    def __init__(self, device=None, alias=None, via=None, description=None, config=None, **kwargs):
        self.device = device
        self.alias = alias
        self.via = via
        self.description = dict(description or {})
        self.config = config
        self.options = kwargs
        self.streams = {}
        self.configuration = None
        self.ports_assigned = False
        self.protocols_running = False
        self.routing_running = False
        self.traffic_applied = False
        self.traffic_running = False
        self.arp_sent = False
        self.ns_sent = False
        self.arp_nd_pim = False
        self.views = []
        self.clock = 0.0
        self.calls = []
        self.failures = {}
        self._connected = False
        # what a device adds to every connection's error patterns: a generator prints no CLI
        # output, so they are kept and never matched
        self.settings = _Settings()
        settings = self.description.get("settings") or {}
        for name, text in dict(settings.get("fail") or {}).items():
            self.fail(name, text)

    # ---- simulation controls --------------------------------------------------------------
    def fail(self, operation, text=None):
        """Make `operation` raise PelorinTgnError (with `text`) from now on; `text` None stops it."""
        if text is None:
            self.failures.pop(operation, None)
        else:
            self.failures[operation] = str(text)

    def set_stream(self, name, **values):
        """Add or replace the stream `name` (values as in a configuration file)."""
        self.streams[str(name)] = Stream(name, **values)
        return self.streams[str(name)]

    def advance(self, seconds):
        """Let `seconds` of virtual time pass: running streams send and receive frames."""
        seconds = float(seconds or 0)
        if seconds < 0:
            raise PelorinTgnError("A wait time cannot be negative: %r" % seconds)
        self.clock += seconds
        if self.traffic_running:
            for stream in self.streams.values():
                stream.run_for(seconds)

    def _op(self, name, wait_time=None, wait=True, **kwargs):
        """Record the call, fail it when asked to, and (`wait` true) let its wait time pass."""
        recorded = dict(kwargs)
        if wait_time is not None:
            recorded["wait_time"] = wait_time
        self.calls.append((name, recorded))
        if not self._connected:
            raise PelorinTgnError("Traffic generator '%s' is not connected" % self._name)
        if name in self.failures:
            raise PelorinTgnError(self.failures[name])
        if wait:
            self.advance(wait_time)

    @property
    def _name(self):
        return getattr(self.device, "name", None) or self.via or "tgn"

    def _need_streams(self, what):
        if not self.streams:
            raise PelorinTgnError("Cannot %s on traffic generator '%s': no traffic streams are configured"
                                  % (what, self._name))

    # ---- session ---------------------------------------------------------------------------
    @property
    def connected(self):
        return self._connected

    def connect(self):
        self.calls.append(("connect", {"config": self.config} if self.config is not None else {}))
        if "connect" in self.failures:
            raise PelorinTgnError(self.failures["connect"])
        self._connected = True
        if self.config:
            # the Tcl-driven form loads its configuration while connecting
            self.streams = _read_streams(self.config)
            self.configuration = self.config
        self._publish()

    def disconnect(self):
        self.traffic_running = False
        self._connected = False
        device = self.device
        if device is None:
            return
        for name in DEVICE_OPERATIONS:
            if device.__dict__.get(name) is not None and getattr(device.__dict__[name], "__self__", None) is self:
                del device.__dict__[name]

    def _publish(self):
        # the device answers the keyword operations through its open session
        if self.device is None:
            return
        for name in DEVICE_OPERATIONS:
            setattr(self.device, name, getattr(self, name))

    def __getstate__(self):
        # a copy of a session (another process) is not connected to any generator
        state = dict(self.__dict__)
        state["_connected"] = False
        state["device"] = None
        return state

    # ---- keyword operations ------------------------------------------------------------------
    def load_configuration(self, configuration=None, wait_time=None):
        self._op("load_configuration", wait_time, configuration=configuration)
        self.streams = _read_streams(configuration)
        self.configuration = configuration
        self.ports_assigned = self.protocols_running = self.traffic_applied = False
        self.traffic_running = False

    def assign_ixia_ports(self, wait_time=None):
        self._op("assign_ixia_ports", wait_time)
        self.ports_assigned = True

    def start_all_protocols(self, wait_time=None):
        self._op("start_all_protocols", wait_time)
        self.protocols_running = True

    def stop_all_protocols(self, wait_time=None):
        self._op("stop_all_protocols", wait_time)
        self.protocols_running = False

    def get_traffic_stream_names(self):
        self._op("get_traffic_stream_names")
        return list(self.streams)

    def generate_traffic_streams(self, traffic_streams=None, wait_time=None):
        self._op("generate_traffic_streams", wait_time, traffic_streams=traffic_streams)
        unknown = [name for name in traffic_streams or () if name not in self.streams]
        if unknown:
            raise PelorinTgnError("Traffic streams not configured on '%s': %s" % (self._name, ", ".join(map(str, unknown))))

    def apply_traffic(self, wait_time=None):
        self._op("apply_traffic", wait_time)
        self._need_streams("apply traffic")
        self.traffic_applied = True

    def send_arp(self, wait_time=None):
        self._op("send_arp", wait_time)
        self.arp_sent = True

    def send_ns(self, wait_time=None):
        self._op("send_ns", wait_time)
        self.ns_sent = True

    def start_traffic(self, wait_time=None):
        self._op("start_traffic", wait_time, wait=False)
        self._need_streams("start traffic")
        self.traffic_running = True
        self.advance(wait_time)

    def stop_traffic(self, wait_time=None):
        self._op("stop_traffic", wait_time)
        self.traffic_running = False

    def clear_statistics(self, wait_time=None):
        self._op("clear_statistics", wait_time, wait=False)
        for stream in self.streams.values():
            stream.clear()
        self.advance(wait_time)

    def remove_configuration(self, wait_time=None):
        self._op("remove_configuration", wait_time)
        self.streams = {}
        self.configuration = None
        self.traffic_running = self.traffic_applied = self.ports_assigned = False
        self.views = []

    def create_pelorin_statistics_view(self, view_create_interval=None, view_create_iteration=None,
                                       disable_tracking=False, disable_port_pair=False):
        self._op("create_pelorin_statistics_view", view_create_interval=view_create_interval,
                 view_create_iteration=view_create_iteration, disable_tracking=disable_tracking,
                 disable_port_pair=disable_port_pair)
        self._need_streams("create the statistics view")
        if "PELORIN" not in self.views:
            self.views.append("PELORIN")

    def check_traffic_loss(self, max_outage=None, loss_tolerance=None, rate_tolerance=None,
                           check_iteration=None, check_interval=None, traffic_streams=None,
                           outage_dict=None):
        """Check every stream (or those named in `traffic_streams`) against the outage, loss and rate
        tolerances; `outage_dict["traffic_streams"][name]` may give a stream its own `max_outage`,
        `loss_tolerance` and `rate_tolerance`. Raises PelorinTgnError naming each stream beyond
        them after `check_iteration` checks `check_interval` seconds apart."""
        self._op("check_traffic_loss", max_outage=max_outage, loss_tolerance=loss_tolerance,
                 rate_tolerance=rate_tolerance, check_iteration=check_iteration,
                 check_interval=check_interval, traffic_streams=traffic_streams, outage_dict=outage_dict)
        if not self.traffic_running:
            raise PelorinTgnError("Traffic is not running on traffic generator '%s'" % self._name)
        if loss_tolerance is None:
            loss_tolerance = getattr(self.device, "tgn_traffic_loss_tolerance_percentage", DEFAULT_LOSS_TOLERANCE)
        if max_outage is None:
            max_outage = DEFAULT_MAX_OUTAGE
        if rate_tolerance is None:
            rate_tolerance = DEFAULT_RATE_TOLERANCE
        per_stream = {}
        if isinstance(outage_dict, dict) and isinstance(outage_dict.get("traffic_streams"), dict):
            per_stream = outage_dict["traffic_streams"]
        names = list(traffic_streams) if traffic_streams else list(self.streams)
        checks = max(int(check_iteration or 1), 1)
        problems = []
        for attempt in range(checks):
            problems = []
            for name in names:
                stream = self.streams.get(name)
                if stream is None:
                    problems.append("%s: not configured" % name)
                    continue
                own = per_stream.get(name) or {}
                outage_limit = own.get("max_outage", max_outage)
                loss_limit = own.get("loss_tolerance", loss_tolerance)
                rate_limit = own.get("rate_tolerance", rate_tolerance)
                if stream.outage > float(outage_limit):
                    problems.append("%s: outage %ss > %ss" % (name, stream.outage, outage_limit))
                if stream.loss > float(loss_limit):
                    problems.append("%s: loss %s%% > %s%%" % (name, stream.loss, loss_limit))
                difference = abs(stream.rate - stream.rx_rate)
                if difference > float(rate_limit):
                    problems.append("%s: Tx/Rx rate difference %s > %s" % (name, difference, rate_limit))
            if not problems:
                return
            if attempt + 1 < checks:
                self.advance(check_interval)
        raise PelorinTgnError("Traffic outage/loss beyond tolerance on '%s':\n%s" % (self._name, "\n".join(problems)))

    def create_traffic_streams_table(self, set_golden=False, clear_stats=False, clear_stats_time=0):
        """The profile of the configured streams: a PrettyTable of PROFILE_COLUMNS, one row a stream."""
        self._op("create_traffic_streams_table", set_golden=set_golden, clear_stats=clear_stats,
                 clear_stats_time=clear_stats_time)
        self._need_streams("create a traffic profile")
        if clear_stats:
            for stream in self.streams.values():
                stream.clear()
            self.advance(clear_stats_time)
        table = PrettyTable()
        table.field_names = list(PROFILE_COLUMNS)
        for stream in self.streams.values():
            table.add_row([stream.port_pair, stream.name, stream.tx_frames, stream.rx_frames,
                           stream.tx_frames - stream.rx_frames,
                           stream.rate if self.traffic_running else 0,
                           stream.rx_rate if self.traffic_running else 0,
                           "%.2f" % stream.loss, "%.2f" % stream.outage])
        table.align = "l"
        return table

    def compare_traffic_profile(self, profile1=None, profile2=None, loss_tolerance=2, rate_tolerance=2):
        """Compare the current profile `profile1` with the golden `profile2`, stream by stream: a
        stream missing from either, a loss that differs by more than `loss_tolerance` percent, or a
        receive rate that differs by more than `rate_tolerance` percent of the golden one raises."""
        self._op("compare_traffic_profile", profile1=profile1, profile2=profile2,
                 loss_tolerance=loss_tolerance, rate_tolerance=rate_tolerance)
        current, golden = _rows(profile1, "current"), _rows(profile2, "golden")
        problems = []
        for key in golden:
            if key not in current:
                problems.append("%s (%s): in the golden profile only" % (key[1], key[0]))
        for key, row in current.items():
            gold = golden.get(key)
            if gold is None:
                problems.append("%s (%s): in the current profile only" % (key[1], key[0]))
                continue
            loss, gold_loss = _cell(row, "Loss %"), _cell(gold, "Loss %")
            if abs(loss - gold_loss) > float(loss_tolerance):
                problems.append("%s: loss %s%% against golden %s%%" % (key[1], loss, gold_loss))
            rate, gold_rate = _cell(row, "Rx Frame Rate"), _cell(gold, "Rx Frame Rate")
            if gold_rate:
                if abs(rate - gold_rate) * 100.0 / gold_rate > float(rate_tolerance):
                    problems.append("%s: Rx frame rate %s against golden %s" % (key[1], rate, gold_rate))
            elif rate:
                problems.append("%s: Rx frame rate %s against golden %s" % (key[1], rate, gold_rate))
        if problems:
            raise PelorinTgnError("Traffic profile differs from the golden profile:\n%s" % "\n".join(problems))

    # ---- Tcl-driven operations (on the session) ------------------------------------------------
    def learn_traffic_streams(self):
        self._op("learn_traffic_streams")
        self._need_streams("learn traffic streams")

    def start_routing(self):
        self._op("start_routing")
        self.routing_running = True

    def initialize_tgn_ArpNdPim(self):  # noqa: N802 - the operation's own name
        self._op("initialize_tgn_ArpNdPim")
        self.arp_nd_pim = True

    def get_current_packet_rate(self, first_sample=False):
        self._op("get_current_packet_rate", first_sample=first_sample)
        return {name: (s.rx_rate if self.traffic_running else 0) for name, s in self.streams.items()}

    def get_reference_packet_rate(self):
        self._op("get_reference_packet_rate")
        if not self.traffic_running:
            raise PelorinTgnError("Traffic is not running on traffic generator '%s'" % self._name)
        return {name: s.rate for name, s in self.streams.items()}

    def __repr__(self):
        return "<TrafficGenerator %s via %r%s>" % (self._name, self.via, "" if self._connected else " (closed)")


def _rows(table, which):
    if not isinstance(table, PrettyTable):
        raise PelorinTgnError("The %s traffic profile is not a profile table" % which)
    fields = list(table.field_names)
    missing = [c for c in PROFILE_COLUMNS if c not in fields]
    if missing:
        raise PelorinTgnError("The %s traffic profile lacks the columns %s" % (which, ", ".join(missing)))
    rows = {}
    for row in table.rows:
        record = dict(zip(fields, row))
        rows[(str(record["Source/Dest Port Pair"]).strip(), str(record["Traffic Item"]).strip())] = record
    return rows


def _cell(record, column):
    value = record[column]
    try:
        return float(str(value).strip() or 0)
    except ValueError:
        raise PelorinTgnError("Traffic profile cell %s is not a number: %r" % (column, value)) from None
