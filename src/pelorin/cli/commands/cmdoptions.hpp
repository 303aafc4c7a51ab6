// The command line of the commands (parse, learn, kelmo): the command class's texts and the options
// they declare alike, the command line they leave in sys.argv, the --via table and the word "all".
//
// Header-only, like the other command headers: every command module includes it (through
// cmdshared.hpp) after native.hpp.
#pragma once

#include <pelorin/native/native.hpp>

#include "cmdfiles.hpp"

#include <string>
#include <utility>

namespace pelorin::cli::commands {

namespace py = pybind11;
namespace pn = pelorin::native;

// ---------------------------------------------------------------------------------------------
// Options and arguments

// The command's parser.add_argument, with the options several commands declare alike.
struct Options {
    py::object add, str;

    explicit Options(py::handle self)
        : add(self.attr(PN_STR("parser")).attr(PN_STR("add_argument"))),
          str(py::module_::import("builtins").attr("str")) {}

    void option(const char *name, py::dict kw) const { pn::call(add, py::make_tuple(name), kw); }
    void flag(const char *name, const char *help) const {
        py::dict kw;
        kw["action"] = "store_true";
        kw["help"] = help;
        option(name, kw);
    }

    void testbed_file(bool required = false) const {
        py::dict kw;
        kw["type"] = str;
        kw["help"] = "specify testbed_file yaml";
        if (required) kw["required"] = true;
        option("--testbed-file", kw);
    }
    void devices(const char *help, bool text = false) const {
        py::dict kw;
        if (text) kw["type"] = str;
        kw["nargs"] = "*";
        kw["help"] = help;
        option("--devices", kw);
    }
    // --output for the commands that always write files: the current directory by default
    void output_here() const {
        py::dict kw;
        kw["default"] = ".";
        kw["help"] = "Which directory to store logs, by default it will be current directory (Optional)";
        option("--output", kw);
    }
    void via() const {
        py::dict kw;
        kw["nargs"] = "*";
        kw["help"] = "List of connection to use per device \"moraine-1:ssh\"";
        option("--via", kw);
    }
    void single_process() const {
        flag("--single-process", "Learn one device at the time instead of in parallel (Optional)");
    }
    void archive_dir() const {
        py::dict kw;
        kw["type"] = str;
        kw["metavar"] = "";
        kw["dest"] = "archive_dir";
        kw["help"] = "Directory to store a .zip of the output";
        option("--archive-dir", kw);
    }
    void learn_flags() const {
        flag("--learn-hostname", "Learn the device hostname during connection (Optional)");
        flag("--learn-os", "Learn the device OS during connection (Optional)");
    }
};

// A word the command does not know that is a near miss of one of its options (`--devcies`) is a
// usage error naming the option it resembles (the judgement of olvane.cli.base.near_misses, the
// one `pelorin run` makes): a misspelt --devices must not send commands to every device.
inline void refuse_near_misses(py::handle parser, py::handle unknown) {
    py::object misses = py::module_::import("olvane.cli.base").attr("near_misses")(parser, unknown);
    if (!pn::truthy(misses)) return;
    auto [word, option] = pn::pair(py::object(misses[py::int_(0)]));
    parser.attr(PN_STR("error"))(
        pn::concat_str({"unknown option '", word, "'; did you mean '", option, "'?"}));
}

// A command's own check of its parsed options: it calls parser.error(...) for a value it refuses.
using OptionCheck = void (*)(py::handle parser, py::handle args);

// The parsed options; what the command does not know is left in sys.argv behind the program name.
inline py::object parse_known(py::handle self, py::handle argv, OptionCheck check = nullptr) {
    py::object parser = self.attr(PN_STR("parser"));
    self.attr(PN_STR("add_general_opts"))(parser);
    auto parsed = pn::unpack(parser.attr(PN_STR("parse_known_args"))(argv), 2);
    refuse_near_misses(parser, parsed[1]);
    if (check) check(parser, parsed[0]);
    py::object sys = py::module_::import("sys");
    py::object program = sys.attr(PN_STR("argv"))[py::slice(0, 1, 1)];
    py::list fresh = pn::own<py::list>(PySequence_List(program.ptr()));
    for (py::handle a : parsed[1]) fresh.append(a);
    sys.attr(PN_STR("argv")) = fresh;
    return parsed[0];
}

// The texts a command class shows.
struct CommandTexts {
    const char *doc, *module, *name, *help, *description, *usage;
};

// A command class's texts, its __init__ (`init`, which declares the options) and its parse_args
// (with the command's own `check` of the options, when it has one); the caller adds the rest and
// finishes the class.
inline void command_basics(pn::ClassBuilder &b, const CommandTexts &t, pn::Body init,
                           OptionCheck check = nullptr) {
    b.doc(t.doc);
    b.attr("__module__", py::str(t.module));
    b.attr("name", py::str(t.name));
    b.attr("help", py::str(t.help));
    b.attr("description", py::str(t.description));
    b.attr("usage", py::str(t.usage));
    b.def("__init__", "(self, *args, **kwargs)", std::move(init));
    b.def(
        "parse_args", "(self, argv)",
        [check](pn::Call &c) { return parse_known(c.self(), c["argv"], check); },
        "Parse the command line; what the command does not know is left in sys.argv.");
}

// --via "NAME:CONNECTION" ...: device name or alias -> connection name. `example` shows the form
// in the error for a value that is not one such pair.
inline py::dict vias_table(py::handle args, const char *example) {
    py::dict vias;
    py::object given = args.attr(PN_STR("via"));
    if (given.is_none() || !pn::truthy(given)) return vias;
    for (py::handle value : list_of(given)) {
        py::object parts = pn::borrow(value).attr(PN_STR("split"))(":");
        if (PyObject_Length(parts.ptr()) != 2)
            pn::raise(PyExc_ValueError,
                      pn::concat_str({"--via ", py::repr(value),
                                      ": expected a device name or alias and a connection name "
                                      "joined by one colon, such as \"",
                                      example, "\""}));
        vias[py::object(parts[py::int_(0)])] = py::object(parts[py::int_(1)]);
    }
    return vias;
}

// The connection --via names for a device: its name's entry, else its alias's; null when neither.
inline py::object via_of(py::handle vias, py::handle device) {
    py::object name = device.attr(PN_STR("name"));
    if (pn::contains(vias, name)) return vias[name];
    py::object alias = pn::getattr_or(device, "alias", py::none());
    if (!alias.is_none() && pn::contains(vias, alias)) return vias[alias];
    return py::object();
}

// Every device that --via names (`vias`, vias_table) is one of the testbed's, by name or alias: a
// value for a device the testbed lacks ends the command before anything is connected, as a value
// that is no pair does.
inline void check_vias(py::handle vias, py::handle testbed) {
    py::object devices = testbed.attr(PN_STR("devices"));
    py::list aliases;
    for (py::handle device : list_of(devices.attr(PN_STR("values"))())) {
        py::object alias = pn::getattr_or(device, "alias", py::none());
        if (!alias.is_none()) aliases.append(alias);
    }
    for (py::handle item : list_of(vias.attr(PN_STR("items"))())) {
        auto [name, connection] = pn::pair(item);
        if (pn::contains(devices, name) || pn::contains(aliases, name)) continue;
        pn::raise(PyExc_ValueError,
                  pn::concat_str({"--via ", py::repr(pn::concat_str({name, ":", connection})),
                                  ": the testbed has no device or alias ", py::repr(name)}));
    }
}

// A list that is the one word "all".
inline bool is_all(py::handle list) {
    return PyObject_Length(list.ptr()) == 1 && pn::equal(py::object(list[py::int_(0)]), py::str("all"));
}

}  // namespace pelorin::cli::commands
