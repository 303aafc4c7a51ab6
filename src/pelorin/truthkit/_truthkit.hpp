// Private header of pelorin.truthkit._truthkit: what its units share.
#pragma once

#include <pelorin/native/native.hpp>

#include <initializer_list>

namespace pelorin::truthkit::truthkit {

namespace pn = pelorin::native;
namespace py = pybind11;

extern pn::Globals G;
extern pn::Logger LOG;
// collections.abc.Iterable / Mapping / Sequence, looked up once at import.
extern pn::Holder Iterable, Mapping, Sequence;

// "fmt".format(*args): the texts of this module are the interpreter's format texts.
py::str format(const char *fmt, std::initializer_list<py::handle> args);
// How a report shows another object: its dump() when it has one, else its text form.
py::object report_text(py::handle obj);
// A new list / set of what flatten(seq) yields.
py::list flatten_list(py::handle seq);
py::object flatten_set(py::handle seq);
// str(list(s)) for a set: its members in the set's iteration order.
py::str list_text(py::handle iterable);
// The outcome piece of a comparing predicate: none, true or false by last_result.
py::object last_result(py::handle self);

// Remember `cls.dump` as one of the family's own reports: a report the module may leave unbuilt
// when no log record will show it (a subclass that overrides dump is always asked).
void note_builtin_dump(py::handle cls);

void register_collections(py::module_ m);

}  // namespace pelorin::truthkit::truthkit
