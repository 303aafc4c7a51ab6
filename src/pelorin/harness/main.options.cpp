// The harness settings: the 72 command-line options in their three groups, the parameters of
// `Pelorin.run` with their defaults, and `configure_parser`.
#include "main.hpp"

namespace pelorin::harness::main {

namespace {

using K = Kind;

// Indexed by the Group value of an option, so the order must match the enum: 0, 1 and 2 pick the
// Pelorin, Python and TCL titles. A new group needs an enum value, a title here and a larger
// `groups` array in `Pelorin_configure_parser`.
const char *const GROUP_TITLES[] = {"Pelorin arguments", "Python Traffic Generator (TGN) Arguments",
                                    "TCL Traffic Generator (TGN) Arguments"};

// The 72 options in the order in which they are added. Help texts state the default that is in
// force when the option is not given.
const std::vector<Option> &options() {
    // Rows of one group must stay together, because `Pelorin_configure_parser` opens a new
    // argument group whenever the group changes from one row to the next. Setting names are
    // written with underscores, and `option_string` turns them into the command-line spelling.
    // argparse runs help texts through % formatting, so a literal percent sign has to be written
    // as %%; a single one could break the help output.
    static const std::vector<Option> table = {
        // Pelorin arguments
        {"trigger_datafile", K::File, "Trigger configuration datafile", PelorinArgs},
        {"verification_datafile", K::File, "VerificationTrigger configuration datafile", PelorinArgs},
        {"trigger_file", K::File, "Trigger configuration file", PelorinArgs},
        {"verification_file", K::File, "VerificationTrigger configuration file", PelorinArgs},
        {"pts_datafile", K::File, "PTS configuration datafile", PelorinArgs},
        {"pts_features", K::Text, "Features to learn for pts", PelorinArgs},
        {"pts_golden_config", K::File, "Golden configuration file", PelorinArgs},
        {"config_datafile", K::File, "File containing configuration information", PelorinArgs},
        {"verification_uids", K::UidsLogic,
         "string matching verifications uids to run.\neg: -uids=\"ospf bgp\"\nor: "
         "-uids=\"And('.*ospf.*', 'bgp.+')\"",
         PelorinArgs},
        {"trigger_uids", K::UidsLogic,
         "string matching triggers uids to run.\neg: -uids=\"ospf bgp\"\nor: -uids=\"And('ospf', 'bgp.+')\"",
         PelorinArgs},
        {"verification_groups", K::GroupLogic,
         "logic string matching verifications groups to be run.\neg: -ids=\"And('sanity', 'regression')\"",
         PelorinArgs},
        {"trigger_groups", K::GroupLogic,
         "logic string matching triggers groups to be run.\neg: -ids=\"And('sanity', 'regression')\"",
         PelorinArgs},
        {"mapping_datafile", K::File, "File containing device to connection mapping", PelorinArgs},
        {"subsection_datafile", K::File, "File containing Common_(setup/cleanup)subsection information",
         PelorinArgs},
        {"debug_plugin", K::File, "File pointing to debug plugin", PelorinArgs},
        {"filetransfer_protocol", K::Text, "File transfer protocol to be used in the run", PelorinArgs},
        {"devices", K::Texts, "List of devices to connect to", PelorinArgs},
        // Python Traffic Generator (TGN) Arguments
        {"tgn_port_list", K::TgnText, "List of ports to connect to on TGN device.\nDefault: '' (none)",
         PythonTgn},
        {"tgn_disable_load_configuration", K::Flag, "Disable loading config on TGN device.\nDefault: False",
         PythonTgn},
        {"tgn_disable_assign_ports", K::Flag,
         "Disable assigning Ixia virtual ports to physical ports.\nDefault: False", PythonTgn},
        {"tgn_load_configuration_time", K::TgnInt,
         "Wait time after loading config on TGN device.\nDefault: 60 (seconds)", PythonTgn},
        {"tgn_assign_ports_time", K::TgnInt,
         "Wait time after assigning ports on TGN device.\nDefault: 30 (seconds)", PythonTgn},
        {"tgn_disable_start_protocols", K::Flag,
         "Disable starting protocols/routing engine on TGN device.\nDefault: False", PythonTgn},
        {"tgn_protocols_convergence_time", K::TgnInt,
         "Wait time after starting protocols on TGN device.\nDefault: 120 (seconds)", PythonTgn},
        {"tgn_stop_protocols_time", K::TgnInt,
         "Wait time after stopping protocols on TGN device.\nDefault: 30 (seconds)", PythonTgn},
        {"tgn_disable_regenerate_traffic", K::Flag,
         "Disable regenerating traffic streams after loading config.\nDefault: True", PythonTgn},
        {"tgn_regenerate_traffic_time", K::TgnInt,
         "Wait time after regenerating single traffic stream on TGN device.\nDefault: 30 (seconds)",
         PythonTgn},
        {"tgn_disable_apply_traffic", K::Flag,
         "Disable applying traffic after loading config on TGN device.\nDefault: False", PythonTgn},
        {"tgn_apply_traffic_time", K::TgnInt,
         "Wait time after applying traffic on TGN device.\nDefault: 60 (seconds)", PythonTgn},
        {"tgn_disable_send_arp", K::Flag,
         "Disable sending ARP to all interfaces on TGN device.\nDefault: False", PythonTgn},
        {"tgn_arp_wait_time", K::TgnInt,
         "Wait time after sending ARP to all interfaces on TGN device.\nDefault: 60 (seconds)", PythonTgn},
        {"tgn_disable_send_ns", K::Flag,
         "Disable sending NS to all interfaces on TGN device.\nDefault: False", PythonTgn},
        {"tgn_ns_wait_time", K::TgnInt,
         "Wait time after sending NS to all interfaces on TGN device.\nDefault: 60 (seconds)", PythonTgn},
        {"tgn_disable_start_traffic", K::Flag, "Disable starting traffic on the TGN device.\nDefault: False",
         PythonTgn},
        {"tgn_steady_state_convergence_time", K::TgnInt,
         "Wait time for traffic streams to coverge to steady state.\nDefault: 15 (seconds)", PythonTgn},
        {"tgn_stop_traffic_time", K::TgnInt,
         "Wait time after stopping traffic on TGN device.\nDefault: 15 (seconds)", PythonTgn},
        {"tgn_remove_configuration", K::Flag,
         "Remove config on TGN device after stopping traffic.\nDefault: False", PythonTgn},
        {"tgn_remove_configuration_time", K::TgnInt,
         "Wait time after removing config from TGN device.\nDefault: 30 (seconds)", PythonTgn},
        {"tgn_disable_clear_statistics", K::Flag,
         "Disable clearing protocol/traffic statistics on TGN device.\nDefault: False", PythonTgn},
        {"tgn_clear_stats_time", K::TgnInt,
         "Wait time after clearing protocol/traffic statistics on TGN device.\nDefault: 15 (seconds)",
         PythonTgn},
        {"tgn_view_create_interval", K::TgnInt,
         "Wait time between custom \"PELORIN\" view recheck iteration.\nDefault: 30 (seconds)", PythonTgn},
        {"tgn_view_create_iteration", K::TgnInt,
         "Max number of attempts to verify custom \"PELORIN\" view is populated.\nDefault: 10 attempts",
         PythonTgn},
        {"tgn_disable_tracking_filter", K::Flag,
         "Disable automatic enabling of 'Traffic Item' tracking filter.\nDefault: False", PythonTgn},
        {"tgn_disable_port_pair_filter", K::Flag,
         "Disable automatic enabling of 'Source/Dest Port Pair' tracking filter.\nDefault: False", PythonTgn},
        {"tgn_disable_check_traffic_loss", K::Flag,
         "Disable checking for traffic outage/loss on TGN device.\nDefault: False", PythonTgn},
        {"tgn_traffic_outage_tolerance", K::TgnInt,
         "Max traffic outage for all traffic streams.\nDefault: 120 (seconds)", PythonTgn},
        {"tgn_traffic_loss_tolerance", K::TgnInt,
         "Max traffic 'Loss %%' for all traffic streams.\nDefault: 15 %%", PythonTgn},
        {"tgn_traffic_rate_tolerance", K::TgnInt,
         "Max diff between 'Tx Rate' and 'Rx Rate' for all traffic streams.\nDefault: 5 pps", PythonTgn},
        {"tgn_check_traffic_streams", K::TgnTexts,
         "Custom list of traffic streams for traffic loss check.\nDefault: [] (all streams)", PythonTgn},
        {"tgn_traffic_streams_data", K::TgnText,
         "Custom YAML file with stream specific tolerance values for traffic loss check.\nDefault: None",
         PythonTgn},
        {"tgn_stabilization_interval", K::TgnInt,
         "Wait time between traffic loss recheck iteration.\nDefault: 60 (seconds)", PythonTgn},
        {"tgn_stabilization_iteration", K::TgnInt, "Max iteration to recheck traffic loss.\nDefault: 10",
         PythonTgn},
        {"tgn_disable_profile_clear_stats", K::Flag,
         "Disable clearing protocol/traffic statistics before creating traffic profile.\nDefault: False",
         PythonTgn},
        {"tgn_profile_traffic_loss_tolerance", K::TgnInt,
         "Max 'Loss %%' diff between 2 traffic profiles.\nDefault: 2%%", PythonTgn},
        {"tgn_profile_rate_loss_tolerance", K::TgnInt,
         "Maximum 'Tx Rate' and 'Rx Rate' diff between 2 traffic profiles.\nDefault: 2", PythonTgn},
        {"tgn_logfile", K::TgnText, "TGN events log file.\nDefault: tgn.log", PythonTgn},
        // TCL Traffic Generator (TGN) Arguments
        {"tgn_skip_configuration", K::TgnTruth, "Skip loading config on TGN device.\nDefault: False", TclTgn},
        {"tgn_enable", K::Flag, "Enable common_setup subsection 'initialize_traffic'.\nDefault: True",
         TclTgn},
        {"tgn_traffic_convergence_threshold", K::TgnFloat,
         "Wait time for traffic streams to coverge to steady state.\nDefault: 60 (seconds)", TclTgn},
        {"tgn_reference_rate_threshold", K::TgnFloat,
         "Wait time before checking traffic stream rates for traffic profile.\nDefault: 100 (seconds)",
         TclTgn},
        {"tgn_first_sample_threshold", K::TgnFloat,
         "Wait time before collecting first sample of traffic stream rates.\nDefault: 15 (seconds)", TclTgn},
        {"tgn_disable_traffic_post_execution", K::TgnTruth,
         "Stop traffic after Pelorin execution completes.\nDefault: False", TclTgn},
        {"tgn_traffic_loss_recovery_threshold", K::TgnFloat,
         "Wait time for traffic to reach steady state during traffic loss check.\nDefault: 5 (seconds)",
         TclTgn},
        {"tgn_traffic_loss_tolerance_percentage", K::TgnFloat, "Max traffic 'Loss %%'\nDefault: 15 %%",
         TclTgn},
        {"tgn_enable_traffic_loss_check", K::TgnTruth, "Enable traffic loss checks.\nDefault: True", TclTgn},
        {"tgn_config_post_device_config", K::TgnTruth,
         "Config TGN device *only* after device config is successful.\nDefault: True", TclTgn},
        {"tgn_profile_snapshot_threshold", K::TgnFloat,
         "Wait time to collect reference rate for traffic profile.\nDefault: 1200 (seconds)", TclTgn},
        {"tgn_routing_threshold", K::TgnFloat,
         "Wait time after starting protocols & before starting traffic.\nDefault: 120 (seconds)", TclTgn},
        {"tgntcl_enable_arp", K::TgnTruth, "Send ARP to TGN device.\nDefault: False", TclTgn},
        {"tgntcl_learn_after_n_samples", K::TgnInt,
         "Create traffic profile after N number of samples.\nDefault: 1", TclTgn},
        {"tgntcl_stream_sample_rate_percentage", K::TgnFloat,
         "Max %% tolerance between that 2 samples of traffic stream.\nDefault: 10", TclTgn},
        {"tgntcl_wait_multiplier", K::TgnInt,
         "Multiplier for arg 'tgn_profile_snapshot_threshold'.\nDefault: 1", TclTgn},
    };
    return table;
}

}  // namespace

// The defaults are Python expressions held as text, which is why a string default carries its own
// quotes: 'tgn.log' with quotes is a string, without them it would be read as a name. Numbers keep
// their type the same way, 60 being an integer and 60.0 a float. The order is that of the
// parameters and differs from the order of the options table, where the TCL settings come last, so
// entries of the two tables can be matched by name but not by position. A default changed here
// must also be changed in the option's help text.
const std::vector<Param> &run_params() {
    // `tgn_check_traffic_streams` defaults to None: each run makes its own empty list.
    static const std::vector<Param> table = {
        {"uid", "None"},
        {"reporter", "None"},
        {"ids", "None"},
        {"uids", "None"},
        {"groups", "None"},
        {"pdb", "False"},
        {"step_debug", "None"},
        {"loglevel", "20"},
        {"random", "False"},
        {"random_seed", "None"},
        {"max_failures", "None"},
        {"pause_on", "None"},
        {"datafile", "None"},
        {"pts_golden_config", "None"},
        {"pts_features", "''"},
        {"trigger_datafile", "None"},
        {"pts_datafile", "None"},
        {"verification_datafile", "None"},
        {"verification_uids", "None"},
        {"trigger_uids", "None"},
        {"verification_groups", "None"},
        {"trigger_groups", "None"},
        {"config_datafile", "None"},
        {"mapping_datafile", "None"},
        {"subsection_datafile", "None"},
        {"debug_plugin", "None"},
        {"filetransfer_protocol", "None"},
        {"tgn_skip_configuration", "False"},
        {"tgn_enable", "True"},
        {"tgn_traffic_convergence_threshold", "60.0"},
        {"tgn_reference_rate_threshold", "100.0"},
        {"tgn_first_sample_threshold", "15.0"},
        {"tgn_disable_traffic_post_execution", "False"},
        {"tgn_traffic_loss_recovery_threshold", "5.0"},
        {"tgn_traffic_loss_tolerance_percentage", "15.0"},
        {"tgn_enable_traffic_loss_check", "True"},
        {"tgn_config_post_device_config", "True"},
        {"tgn_profile_snapshot_threshold", "1200.0"},
        {"tgn_routing_threshold", "120.0"},
        {"tgntcl_enable_arp", "False"},
        {"tgntcl_learn_after_n_samples", "1"},
        {"tgntcl_stream_sample_rate_percentage", "10.0"},
        {"tgntcl_wait_multiplier", "1"},
        {"tgn_port_list", "''"},
        {"tgn_disable_load_configuration", "False"},
        {"tgn_disable_assign_ports", "False"},
        {"tgn_load_configuration_time", "60"},
        {"tgn_assign_ports_time", "30"},
        {"tgn_disable_start_protocols", "False"},
        {"tgn_protocols_convergence_time", "120"},
        {"tgn_stop_protocols_time", "30"},
        {"tgn_disable_regenerate_traffic", "True"},
        {"tgn_regenerate_traffic_time", "30"},
        {"tgn_disable_apply_traffic", "False"},
        {"tgn_apply_traffic_time", "60"},
        {"tgn_disable_send_arp", "False"},
        {"tgn_arp_wait_time", "60"},
        {"tgn_disable_send_ns", "False"},
        {"tgn_ns_wait_time", "60"},
        {"tgn_disable_start_traffic", "False"},
        {"tgn_steady_state_convergence_time", "15"},
        {"tgn_stop_traffic_time", "15"},
        {"tgn_remove_configuration", "False"},
        {"tgn_remove_configuration_time", "30"},
        {"tgn_disable_clear_statistics", "False"},
        {"tgn_clear_stats_time", "15"},
        {"tgn_disable_check_traffic_loss", "False"},
        {"tgn_traffic_outage_tolerance", "120"},
        {"tgn_traffic_loss_tolerance", "15"},
        {"tgn_traffic_rate_tolerance", "5"},
        {"tgn_check_traffic_streams", "None"},
        {"tgn_traffic_streams_data", "None"},
        {"tgn_stabilization_interval", "60"},
        {"tgn_stabilization_iteration", "10"},
        {"tgn_golden_profile", "None"},
        {"tgn_disable_profile_clear_stats", "False"},
        {"tgn_view_create_interval", "30"},
        {"tgn_view_create_iteration", "10"},
        {"tgn_disable_tracking_filter", "False"},
        {"tgn_disable_port_pair_filter", "False"},
        {"tgn_profile_traffic_loss_tolerance", "2"},
        {"tgn_profile_rate_loss_tolerance", "2"},
        {"tgn_logfile", "'tgn.log'"},
        {"processors", "None"},
        {"devices", "None"},
    };
    return table;
}

// These are the 16 options of the TCL group plus `tgn_port_list` and `tgn_arp_wait_time`, which
// also stand in `tgn_attribute_names`. Renaming one of those two means changing both lists, the
// options table and `run_params`. Each name here is also a parameter in `run_params`.
const std::vector<const char *> &tgn_keys_names() {
    static const std::vector<const char *> names = {"tgn_skip_configuration",
                                                    "tgn_enable",
                                                    "tgn_traffic_convergence_threshold",
                                                    "tgn_reference_rate_threshold",
                                                    "tgn_first_sample_threshold",
                                                    "tgn_disable_traffic_post_execution",
                                                    "tgn_traffic_loss_recovery_threshold",
                                                    "tgn_traffic_loss_tolerance_percentage",
                                                    "tgn_enable_traffic_loss_check",
                                                    "tgn_config_post_device_config",
                                                    "tgn_profile_snapshot_threshold",
                                                    "tgn_routing_threshold",
                                                    "tgn_port_list",
                                                    "tgn_arp_wait_time",
                                                    "tgntcl_enable_arp",
                                                    "tgntcl_learn_after_n_samples",
                                                    "tgntcl_stream_sample_rate_percentage",
                                                    "tgntcl_wait_multiplier"};
    return names;
}

// These are the 39 options of the Python group plus `tgn_golden_profile`, which has a default in
// `run_params` but no row in the options table, so `Pelorin_configure_parser` adds no option for
// it. A new Python traffic-generator setting needs an entry in the options table, in `run_params`
// and here.
const std::vector<const char *> &tgn_attribute_names() {
    static const std::vector<const char *> names = {"tgn_port_list",
                                                    "tgn_disable_load_configuration",
                                                    "tgn_disable_assign_ports",
                                                    "tgn_load_configuration_time",
                                                    "tgn_assign_ports_time",
                                                    "tgn_disable_start_protocols",
                                                    "tgn_protocols_convergence_time",
                                                    "tgn_stop_protocols_time",
                                                    "tgn_disable_regenerate_traffic",
                                                    "tgn_regenerate_traffic_time",
                                                    "tgn_disable_apply_traffic",
                                                    "tgn_apply_traffic_time",
                                                    "tgn_disable_send_arp",
                                                    "tgn_arp_wait_time",
                                                    "tgn_disable_send_ns",
                                                    "tgn_ns_wait_time",
                                                    "tgn_disable_start_traffic",
                                                    "tgn_steady_state_convergence_time",
                                                    "tgn_stop_traffic_time",
                                                    "tgn_remove_configuration",
                                                    "tgn_remove_configuration_time",
                                                    "tgn_disable_clear_statistics",
                                                    "tgn_clear_stats_time",
                                                    "tgn_disable_check_traffic_loss",
                                                    "tgn_traffic_outage_tolerance",
                                                    "tgn_traffic_loss_tolerance",
                                                    "tgn_traffic_rate_tolerance",
                                                    "tgn_stabilization_interval",
                                                    "tgn_check_traffic_streams",
                                                    "tgn_traffic_streams_data",
                                                    "tgn_stabilization_iteration",
                                                    "tgn_golden_profile",
                                                    "tgn_disable_profile_clear_stats",
                                                    "tgn_view_create_interval",
                                                    "tgn_view_create_iteration",
                                                    "tgn_disable_tracking_filter",
                                                    "tgn_disable_port_pair_filter",
                                                    "tgn_profile_traffic_loss_tolerance",
                                                    "tgn_profile_rate_loss_tolerance",
                                                    "tgn_logfile"};
    return names;
}

namespace {

// A truth value written on the command line: the usual words for true and false (any case) and
// the empty text (false). Anything else is a parse error, never silently true.
py::object to_bool(pn::Call &c) {
    // The key must equal the parameter name in the signature "(value)" given in
    // `register_converters`.
    py::handle value = c["value"];
    // A value that is already a Python bool is handed back unchanged, so converting twice gives
    // the same result.
    if (PyBool_Check(value.ptr())) return pn::borrow(value);
    // Going through str() lets other objects in as well, but they are judged by their text and not
    // by Python truthiness: the integer 1 becomes "1" and is true, while 2 becomes "2", matches no
    // word and raises. Stripping and lowering turn " YES " into "yes", so the word lists below
    // need only lower-case entries.
    py::object text = py::str(value).attr("strip")().attr("lower")();  // any text, lone surrogates too
    for (const char *yes : {"true", "1", "yes", "y", "on"})
        if (pn::equal(text, py::str(yes))) return py::bool_(true);
    // The empty entry is compared after stripping, so text made only of blanks counts as false
    // too.
    for (const char *no : {"false", "0", "no", "n", "off", ""})
        if (pn::equal(text, py::str(no))) return py::bool_(false);
    // argparse catches a ValueError from a converter and reports a usage error in its own words,
    // with the converter's name and the value. The message built here therefore reaches only code
    // that calls the converter directly. Control must not come back from this call, since no
    // return follows it.
    pn::raise(PyExc_ValueError, pn::concat_str({"not a truth value: ", py::repr(value)}));
}

// The option string of a setting in one spelling; one legacy spelling keeps its dashes.
std::string option_string(const char *name, bool legacy) {
    // Both spellings lead argparse to the same attribute name, since it drops the leading dashes
    // and turns inner dashes into underscores: "--tgn-enable" and "-tgn_enable" both give
    // `tgn_enable`. That is why no `dest` has to be passed when the option is added, and why the
    // result matches the names in `run_params`.
    std::string setting(name);
    if (legacy) {
        // The exception must be tested before the general legacy rule, which would give
        // "-tgn_assign_ports_time". The attribute name is the same with either form, so only the
        // text typed on the command line differs.
        if (setting == "tgn_assign_ports_time") return "-tgn-assign-ports-time";
        // Legacy options have one leading dash and keep their underscores: `trigger_uids` becomes
        // "-trigger_uids".
        return "-" + setting;
    }
    // Only underscores are replaced, so the two leading dashes stay as they are: `trigger_uids`
    // becomes "--trigger-uids".
    std::string out = "--" + setting;
    for (char &ch : out)
        if (ch == '_') ch = '-';
    return out;
}

}  // namespace

namespace {
// Shared between the two functions below: `register_converters` fills it and
// `Pelorin_configure_parser` reads it. Registration therefore has to come before the first parser
// is configured.
pn::Holder TruthValue;
}

// Wraps `to_bool` as a Python function, because argparse needs a Python callable as an option's
// `type`. The same function object serves the flags and the options that require a truth value, so
// both accept the same words.
void register_converters(py::module_ &m) {
    // argparse names the converter in its error texts ("invalid truth_value value: ...")
    pn::FunctionOptions opts;
    // This text repeats the words accepted by `to_bool`; a word added to or removed from the lists
    // there must be changed here as well.
    opts.doc =
        "The truth value of a command-line text: true, yes, on, 1 or false, no, off, 0, the empty "
        "text (any case).";
    // The name "truth_value" is visible to users through argparse's error texts, so renaming it
    // changes what they see on a mistyped value.
    TruthValue.set(pn::make_function(m, "truth_value", "(value)", to_bool, opts));
}

// Extends the parser of the base class with the options table. Each row is turned into keyword
// arguments according to its kind and added to the argument group it belongs to. Options that are
// not given leave no attribute on the parse result, so the defaults stay in one place,
// `run_params`, and a value found in the result was really given by the user.
py::object Pelorin_configure_parser(pn::Call &c) {
    // The class is named explicitly instead of being taken from the object. With a subclass
    // instance, the object's own type would lead the lookup back to this same method and recurse
    // without end.
    py::object base = pn::super(G["Pelorin"], c.self()).attr("configure_parser");
    // The options below go onto the parser the base call returns, which need not be the object
    // passed in as `parser`. The base options come first, and under argparse's default conflict
    // handling a table row that repeats one of their option strings raises an error when it is
    // added.
    py::object parser = base(c["commandline"], c["parser"], c["legacy"]);
    bool legacy = pn::truthy(c["legacy"]);
    // argparse's marker for "set nothing when the option is absent". With None instead, every
    // option left out would appear in the result as None and could override a default such as 60
    // or True.
    py::object suppress = G["argparse"].attr("SUPPRESS");
    py::object str_type = pn::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object int_type = pn::borrow(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object float_type = pn::borrow(reinterpret_cast<PyObject *>(&PyFloat_Type));
    // The object stored by `register_converters`, which must have run by now.
    py::object to_bool_fn = TruthValue.obj();

    // Slots are filled when the first row of their group is reached, so a slot must not be used
    // before that; the test at the top of the loop sees to it.
    py::object groups[3];
    // No Group has the value -1, so the first row always opens its group.
    int current = -1;  // the group of the options added last
    for (const Option &o : options()) {
        // Compares with the previous row only. If a row of an earlier group came after a later
        // group, a second argument group with the same title would be made and the help output
        // would show that title twice.
        if (o.group != current) {
            current = o.group;
            groups[current] = parser.attr("add_argument_group")(GROUP_TITLES[current]);
        }
        // A fresh dictionary for each option keeps `nargs` or `const` of one row from leaking into
        // the next.
        py::dict kw;
        // There is no default branch: a new Kind without a case here would still be added, but
        // with no `type`, and its value would arrive as plain text.
        switch (o.kind) {
            case K::File:
                kw["metavar"] = "FILE";
                kw["type"] = str_type;
                break;
            // The text is kept as typed here; the run turns it into a selection later.
            // `GroupLogic` shows the same placeholder but converts during parsing.
            case K::UidsLogic:
                kw["metavar"] = "LOGIC";
                kw["type"] = str_type;
                break;
            case K::GroupLogic:
                kw["metavar"] = "LOGIC";
                // The conversion happens while the command line is parsed, so the result already
                // holds the logic test and not the text.
                kw["type"] = G["logic_str"];
                break;
            case K::Text:
                kw["type"] = str_type;
                break;
            case K::Texts:
                kw["type"] = str_type;
                // The converter is applied to each word: "--devices R1 R2" gives a list of two
                // texts. The option with no words gives an empty list, which differs from leaving
                // the option out, where no attribute is set at all.
                kw["nargs"] = "*";
                break;
            case K::Flag:
                // present alone: true; followed by a truth value: that value (so a true default can be
                // switched off)
                kw["type"] = to_bool_fn;
                // The value is optional, so a word that follows the flag and does not look like an
                // option is taken as its value. A word that `to_bool` does not know is then a
                // parse error.
                kw["nargs"] = "?";
                // Used when the flag stands alone: "--tgn-enable" gives true and "--tgn-enable no"
                // gives false. For `tgn_disable_regenerate_traffic`, whose default is True, giving
                // a false word is the way to change it.
                kw["const"] = true;
                kw["metavar"] = "BOOL";
                break;
            case K::TgnText:
                kw["type"] = str_type;
                // An empty placeholder must be set explicitly; without it argparse would print the
                // upper-cased setting name after each option in the help.
                kw["metavar"] = "";
                break;
            case K::TgnInt:
                // Python's int() parses the text, so "60" is accepted while "1.5" is a usage
                // error.
                kw["type"] = int_type;
                kw["metavar"] = "";
                break;
            case K::TgnFloat:
                // Whole numbers are accepted too: "60" arrives as 60.0, the same type as the float
                // defaults in `run_params`.
                kw["type"] = float_type;
                kw["metavar"] = "";
                break;
            case K::TgnTruth:
                // Unlike a Flag, no `nargs` is set, so the value is required:
                // "--tgn-skip-configuration" alone is a usage error, while
                // "--tgn-skip-configuration yes" gives true.
                kw["type"] = to_bool_fn;
                kw["metavar"] = "";
                break;
            case K::TgnTexts:
                kw["type"] = str_type;
                // As with `Texts`, giving the option without words yields an empty list, which for
                // `tgn_check_traffic_streams` stands for all streams according to its help text.
                kw["nargs"] = "*";
                kw["metavar"] = "";
                break;
        }
        // Set for every kind after the switch, so no case can bring in a default of its own. The
        // defaults in the help texts are plain wording and have no effect on parsing.
        kw["default"] = suppress;
        kw["help"] = o.help;
        // Adding through the group places the option under its title in the help, while the parser
        // itself still recognises it, so the groups need not be kept once this function returns.
        groups[current].attr("add_argument")(option_string(o.name, legacy), **kw);
    }
    return parser;
}

}  // namespace pelorin::harness::main
