// The harness main program: shared declarations of its units (main.cpp: module, run start-up and
// entry points; main.options.cpp: the settings and their command-line options).
#pragma once

#include <pelorin/native/native.hpp>

#include <vector>

namespace pelorin::harness::main {

namespace pn = pelorin::native;
namespace py = pybind11;

extern pn::Globals G;

// How an option takes its value on the command line.
enum class Kind {
    File,        // text, placeholder "FILE"
    UidsLogic,   // text, placeholder "LOGIC" (made a selection by the run)
    GroupLogic,  // logic test, placeholder "LOGIC"
    Text,        // text, the parser's own placeholder
    Texts,       // zero or more texts
    Flag,        // switch; an optional truth value turns it off
    TgnText,     // text, empty placeholder
    TgnInt,      // integer, empty placeholder
    TgnFloat,    // number, empty placeholder
    TgnTruth,    // truth value, empty placeholder
    TgnTexts,    // zero or more texts, empty placeholder
};

// The three option groups, in the order in which they are added (GROUP_TITLES names them).
enum Group : int {
    PelorinArgs = 0,  // "Pelorin arguments"
    PythonTgn = 1,    // "Python Traffic Generator (TGN) Arguments"
    TclTgn = 2,       // "TCL Traffic Generator (TGN) Arguments"
};

struct Option {
    const char *name;
    Kind kind;
    const char *help;
    Group group;
};

// The names of the run's parameters after `testable`, in order, with their default expressions.
struct Param {
    const char *name;
    const char *dflt;
};
const std::vector<Param> &run_params();
// The settings that only reach the testscript through `tgn_keys`, and the traffic-generator
// settings set on the testscript as attributes, in order.
const std::vector<const char *> &tgn_keys_names();
const std::vector<const char *> &tgn_attribute_names();

// Pelorin.configure_parser
py::object Pelorin_configure_parser(pn::Call &c);
// The value converter of the truth options and flags.
void register_converters(py::module_ &m);

}  // namespace pelorin::harness::main
