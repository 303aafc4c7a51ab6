// Private header of pelorin.truthkit._truthkit: what its units share.
#pragma once

#include <pelorin/native/native.hpp>

#include <initializer_list>

namespace pelorin::truthkit::truthkit {

namespace pn = pelorin::native;
namespace py = pybind11;

extern pn::Globals G;
// collections.abc.Iterable / Mapping / Sequence, looked up once at import.
extern pn::Holder Iterable, Mapping, Sequence;

// "fmt".format(*args): the texts of this module are the interpreter's format texts.
py::str format(const char *fmt, std::initializer_list<py::handle> args);
// A new list / set of what flatten(seq) yields.
py::list flatten_list(py::handle seq);
py::object flatten_set(py::handle seq);
// str(list(s)) for a set: its members in the set's iteration order.
py::str list_text(py::handle iterable);
// The outcome piece of a comparing predicate: none, true or false by last_result.
py::object last_result(py::handle self);

// The pieces joined into one text.
py::object join_texts(std::initializer_list<py::handle> pieces);

// Quiet reports. The combinators build a debug record about each object they check (its dump()
// and its text form) whatever the logger's level: those may run code of the caller's own, or
// fail. A record is left unbuilt only when no handler will see it and building it is known to
// run no code outside this module and to be unable to fail, so that no level can tell.
//
// A check of the attributes that one of the family's own dump functions reads: true when the
// report is quiet. `depth` bounds how far nested reports are followed.
using QuietCheck = bool (*)(PyObject *self, int depth);
// Note `cls.dump` as one of the family's own reports, quiet when `check` says so (a subclass or an
// instance that replaces dump, or that reads attributes in its own way, is never quiet).
void note_quiet_dump(py::handle cls, QuietCheck check);
// None, a boolean, a float, a text string, or an int of at most 64 bits: its text form and its
// representation run no code and cannot fail.
bool plain_scalar(PyObject *o);
// A list, tuple, dict, set or frozenset (exactly) whose items are plain scalars.
bool plain_items(PyObject *o);
// The value of attribute `name` of `obj` when reading it runs no code (no descriptor of the class
// in the way): borrowed; null when reading it might run code, or when it is absent.
PyObject *plain_attr(PyObject *obj, py::handle name);

void register_calls(py::module_ m);

void register_collections(py::module_ m);

}  // namespace pelorin::truthkit::truthkit
