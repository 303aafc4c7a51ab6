// Abstraction tokens and the token chain of a package walk.
#include <pelorin/native/prelude.hpp>

namespace {

// Filled by register_Tracker while the module loads, which has to happen before the first call of
// track().
pn::Holder Tracker;  // the context manager that TokenChain.track returns

// ----------------------------------------------------------------------------------------------
// AbstractToken

py::object AbstractToken_init(pn::Call &c) {
    py::handle self = c.self();
    py::handle modulename = c["modulename"];
    // A module object has no split(): the interpreter's AttributeError is what callers get.
    py::object parts = modulename.attr("split")(".");
    // "pkg.os.linux" gives "linux"; a name without a dot is its own last part.
    self.attr("name") = parts[py::int_(-1)];
    self.attr("modulename") = modulename;
    return py::none();
}

py::object AbstractToken_module(pn::Call &c) {
    py::object modules = py::module_::import("sys").attr("modules");
    // Looked up afresh on each access, so a replaced module is seen, and one that is not in
    // sys.modules raises KeyError.
    return modules[c.self().attr("modulename")];
}

void register_AbstractToken(py::module_ m) {
    pn::ClassBuilder b(m, "AbstractToken");
    b.doc("The token of a token package: its name is the last part of the package's dotted name.")
        .def("__init__", "(self, modulename)", AbstractToken_init)
        .def_property("module", AbstractToken_module, nullptr, nullptr,
                      "The module registered under modulename in sys.modules.");
    b.finish();
}

// ----------------------------------------------------------------------------------------------
// TokenChain

py::object TokenChain_init(pn::Call &c) {
    py::handle chain = c["chain"];
    // A non-empty list is kept as it is, so tokens pushed later also appear in the caller's list.
    // None or an empty list gives the chain a new list of its own.
    if (pn::truthy(chain))
        c.self().attr("_chain") = chain;
    else
        c.self().attr("_chain") = py::list();
    return py::none();
}

// Only builds the context manager; the chain stays unchanged until `__enter__`.
py::object TokenChain_track(pn::Call &c) { return Tracker.obj()(c.self(), c["module"]); }

// Yields the token objects themselves, not their names, from the live list.
py::object TokenChain_iter(pn::Call &c) { return pn::steal(PyObject_GetIter(c.self().attr("_chain").ptr())); }

// The names of the tokens of `chain`, outermost first.
py::list token_names(py::handle chain) {
    py::list names;
    for (py::handle tok : chain) names.append(tok.attr("name"));
    return names;
}

// A snapshot that later pushes and pops do not alter, and being a tuple of names it can serve as a
// dictionary key.
py::object TokenChain_to_tuple(pn::Call &c) { return py::tuple(token_names(c.self().attr("_chain"))); }

py::object TokenChain_contains(pn::Call &c) {
    py::object chain = c.self().attr("_chain");
    py::handle value = c["value"];
    // Accepts either a token object or a token's name. The walk relies on the second form when it
    // tests the parts of a dotted name.
    return py::bool_(pn::contains(chain, value) || pn::contains(token_names(chain), value));
}

// Goes through the to_tuple attribute, so a subclass that overrides it changes the text as well. A
// chain with one token named "linux" reads ('linux',).
py::object TokenChain_str(pn::Call &c) { return py::str(c.self().attr("to_tuple")()); }

py::object TokenChain_copy(pn::Call &c) {
    py::handle self = c.self();
    // The list has to be copied first, because the constructor keeps a non-empty list by reference
    // and both chains would otherwise share their pushes. A subclass must accept the list as its
    // first argument.
    return py::type::handle_of(self)(pn::steal(PySequence_List(self.attr("_chain").ptr())));
}

void register_TokenChain(py::module_ m) {
    pn::ClassBuilder b(m, "TokenChain");
    b.doc("The tokens of the token packages that enclose the module being walked, outermost first.")
        .def("__init__", "(self, chain=None)", TokenChain_init)
        .def("track", "(self, module)", TokenChain_track,
             "Context manager: while inside, the module's own token (if any) ends the chain.")
        .def("__iter__", "(self)", TokenChain_iter)
        .def("to_tuple", "(self)", TokenChain_to_tuple,
             "The names of the tokens in the chain, outermost first.")
        .def("__contains__", "(self, value)", TokenChain_contains)
        .def("__str__", "(self)", pn::guarded(" while getting the str of a TokenChain", TokenChain_str))
        .def("__repr__", "(self)", pn::guarded(" while getting the repr of a TokenChain", TokenChain_str))
        .def("copy", "(self)", TokenChain_copy,
             "A chain of the same class over a new list holding the same tokens.");
    b.finish();
}

// ----------------------------------------------------------------------------------------------
// The context manager of TokenChain.track: pushes the module's token on entry and pops the last
// token when the block completes normally.

py::object Tracker_init(pn::Call &c) {
    py::handle self = c.self();
    self.attr("chain") = c["chain"];
    self.attr("module") = c["module"];
    // Records whether this tracker added a token, so that leaving a module without one does not
    // remove the token of an enclosing package.
    self.attr("pushed") = py::bool_(false);
    return py::none();
}

py::object Tracker_enter(pn::Call &c) {
    py::handle self = c.self();
    py::object chain = self.attr("chain");
    py::object token = pn::getattr_opt(self.attr("module"), "__abstract_token");
    // A missing attribute and one set to None are treated alike: nothing is pushed, and the module
    // is walked under the tokens of its enclosing packages.
    if (token && !token.is_none()) {
        chain.attr("_chain").attr("append")(token);
        self.attr("pushed") = py::bool_(true);
    }
    return chain;
}

py::object Tracker_exit(pn::Call &c) {
    py::handle self = c.self();
    // The pop removes whatever is last, so trackers on one chain must be exited in the reverse
    // order of entry. The walk does this by finishing a package's children before closing the
    // package.
    if (c["exc_type"].is_none() && pn::truthy(self.attr("pushed"))) {
        // Cleared before the pop, so a second exit of the same tracker removes nothing more.
        self.attr("pushed") = py::bool_(false);
        self.attr("chain").attr("_chain").attr("pop")();
    }
    // None is not a true value, so an exception raised in a with-block goes on to the caller.
    return py::none();
}

void register_Tracker(py::module_ m) {
    pn::ClassBuilder b(m, "track", py::tuple(), py::handle(), "TokenChain.track.<locals>.track");
    b.def("__init__", "(self, chain, module)", Tracker_init)
        .def("__enter__", "(self)", Tracker_enter)
        .def("__exit__", "(self, exc_type, exc, tb)", Tracker_exit);
    // Keeps the finished class where TokenChain_track finds it to create a new tracker for each
    // call.
    Tracker.set(b.finish());
}

}  // namespace

PN_MODULE(token, m) {
    G.bind(m);
    m.doc() = "Abstraction tokens and the token chain.";
    register_AbstractToken(m);
    register_TokenChain(m);
    register_Tracker(m);
}
