// The catalogue of an abstraction package: every module below it, filed by information path and
// by the tuple of the tokens in force for it.
#include <pelorin/native/prelude.hpp>

#include <memory>

namespace {

// ----------------------------------------------------------------------------------------------
// _find_children: a lazy depth-first walk. One call walks one level; packages below are walked by
// a nested _find_children sharing the token chain, while the package's own token stays tracked.

struct Walk {
    // The first call of advance() normalises these: a tokens of None becomes a new TokenChain, and
    // name gets a trailing dot. A nested walk is handed the same tokens object, not a copy.
    py::object name, paths, tokens;
    // A fresh object private to this walk: PyCallIter_New compares each result with it, and no
    // yielded tuple can be equal to it.
    py::object sentinel;
    py::object modules;  // iterator of pkgutil.iter_modules
    py::list seen;       // directories already descended into by this call
    // The module last yielded, whose tracked block is still open.
    py::object tracker, module, absname;
    // `descended` is set before the nested walk is built, so that when that walk is exhausted the
    // package is closed instead of being entered a second time.
    bool ispkg = false, descended = false;
    py::object sub;  // the nested walk of that module's package directories
    // `done` is final: after exhaustion or an error, next() answers with the sentinel for good, as
    // a finished generator would.
    bool started = false, done = false;

    // Ends the block of the last module without an error. The fields are emptied before `__exit__`
    // runs, so if the exit raises, next() finds no tracker and does not exit the same block twice.
    void close_tracker() {
        py::object t = tracker;
        tracker = py::object();
        module = absname = py::object();
        descended = false;
        t.attr("__exit__")(py::none(), py::none(), py::none());
    }

    py::object next() {
        if (done) return sentinel;
        try {
            return advance();
        } catch (py::error_already_set &e) {
            done = true;
            // If the error came out of the nested walk, that walk has already closed its own
            // tracker in its own next(). Each level then exits just the block it opened, innermost
            // first.
            sub = py::object();
            if (tracker) {
                py::object t = tracker;
                tracker = py::object();
                py::object exc = e.value();
                try {
                    // The result of `__exit__` is ignored, so unlike in a with-statement a true
                    // value cannot suppress the walk's error.
                    t.attr("__exit__")(py::type::handle_of(exc), exc, e.trace());
                } catch (py::error_already_set &exit_error) {
                    // As in a with-statement: an error of the exit replaces the walk's error.
                    py::object raised = exit_error.value();
                    if (!raised.is(exc)) pn::raise_exc_with_context(raised, exc);
                    throw;
                }
            }
            // The walk is a generator: a StopIteration from the code it runs (a module's
            // import) must not pass for the end of the walk.
            if (e.matches(PyExc_StopIteration))
                pn::raise_from(PyExc_RuntimeError, "generator raised StopIteration", e.value());
            throw;
        }
    }

    // Runs until it has one module to yield, trying the nested walk first, then the open module,
    // then the next sibling. With a package p.a holding p.a.b, the first call yields p.a and the
    // second opens the nested walk and yields p.a.b. The third exhausts the nested walk, closes
    // p.a and goes on to its sibling.
    py::object advance() {
        // Set-up waits for the first step, so creating the iterator lists and imports nothing.
        if (!started) {
            started = true;
            if (tokens.is_none()) tokens = G["TokenChain"]();
            py::str text(name);
            // iter_modules puts this prefix straight before each child's name: "pkg." gives
            // "pkg.child", where "pkg" would give "pkgchild". A name that already ends in a dot is
            // kept.
            if (!pn::truthy(text.attr("endswith")("."))) name = text + py::str(".");
            modules = pn::steal(PyObject_GetIter(G["pkgutil"].attr("iter_modules")(paths, name).ptr()));
        }
        for (;;) {
            if (sub) {
                py::object item = pn::next_of(sub);
                if (item) return item;
                sub = py::object();
                // The package's token may leave the chain only now, since every module below it
                // had to be yielded with that token in force.
                close_tracker();
                continue;
            }
            if (tracker) {
                if (ispkg && !descended) {
                    descended = true;
                    // Stays an empty list when the module has no `__path__`. It must not become
                    // None, which iter_modules takes as a request to list everything on sys.path.
                    py::list entries;
                    py::object path = pn::getattr_opt(module, "__path__");
                    if (path) {
                        for (py::handle entry : path) {
                            // A directory listed twice, or shared by two packages at this level,
                            // is walked once, under the first package that names it.
                            if (pn::contains(seen, entry)) continue;
                            seen.append(entry);
                            entries.append(entry);
                        }
                    }
                    py::object walk = G["_find_children"](absname, entries, tokens);
                    sub = pn::steal(PyObject_GetIter(walk.ptr()));
                    continue;
                }
                close_tracker();
                continue;
            }
            py::object info = pn::next_of(modules);
            if (!info) {
                done = true;
                return sentinel;
            }
            // iter_modules yields (finder, name, ispkg); the name already carries the prefix, so
            // it is the full dotted name.
            py::object abs = info[py::int_(1)];
            bool pkg = pn::truthy(info[py::int_(2)]);
            // Tested before the import, so a tests package is neither run nor descended into. Only
            // the exact last part counts: "pkg.tests_util" is still walked.
            if (pn::truthy(abs.attr("endswith")(".tests"))) continue;
            // The import comes before tracking because the tracker reads the token from the module
            // object. A failed import therefore leaves no block open for this module.
            py::object mod = G["importlib"].attr("import_module")(abs);
            py::object parts = abs.attr("split")(".");
            py::object track = tokens.attr("track")(mod);
            track.attr("__enter__")();
            // Stored only after `__enter__` has succeeded: a block that was never entered must not
            // be exited.
            tracker = track;
            module = mod;
            absname = abs;
            ispkg = pkg;
            descended = false;
            py::list relpath;
            // The module's own token is already in the chain here, so its name is dropped too.
            // With a token named "linux" in force, "pkg.linux.stat" becomes ("pkg", "stat") with
            // the tokens ("linux",).
            for (py::handle part : parts)
                if (!pn::contains(tokens, part)) relpath.append(part);
            return py::make_tuple(py::tuple(relpath), tokens.attr("to_tuple")(), mod);
        }
    }
};

py::object find_children(pn::Call &c) {
    auto walk = std::make_shared<Walk>();
    walk->name = pn::borrow(c["name"]);
    walk->paths = pn::borrow(c["paths"]);
    walk->tokens = pn::borrow(c["tokens"]);
    walk->sentinel = pn::steal(PyBaseObject_Type.tp_alloc(&PyBaseObject_Type, 0));
    pn::FunctionOptions opts;
    opts.qualname = "_find_children.<locals>.next";
    // The callable holds a shared pointer to the Walk, which keeps the state alive for as long as
    // the iterator.
    py::object step = pn::make_function(
        G.module(), "next", "()", [walk](pn::Call &) { return walk->next(); }, opts);
    return pn::steal(PyCallIter_New(step.ptr(), walk->sentinel.ptr()));
}

// ----------------------------------------------------------------------------------------------
// AbstractPackage

py::object current_thread() { return G["threading"].attr("get_ident")(); }

bool walking_here(py::handle self) {
    // `_walker` does not exist before the first learn(), hence the default. It can be read without
    // the lock, because it equals the caller's ident only while the caller's own walk is running.
    py::object walker = pn::getattr_or(self, "_walker", py::none());
    return !walker.is_none() && walker.equal(current_thread());
}

py::object AbstractPackage_init(pn::Call &c) {
    py::handle self = c.self();
    py::handle obj = c["obj"];
    bool is_module = pn::is_instance(obj, G["types"].attr("ModuleType"));
    self.attr("name") = is_module ? obj.attr("__name__") : pn::borrow(obj);
    // Two levels: information path to a dict, and in that dict token tuple to module.
    self.attr("matrix") = py::dict();
    self.attr("_lock") = G["threading"].attr("Lock")();
    // Must come last, as learn() needs the name, the matrix and the lock. Without delay, the
    // constructor imports the whole tree and passes on any error of that.
    if (!pn::truthy(c["delay"])) self.attr("learn")();
    return py::none();
}

py::object AbstractPackage_paths(pn::Call &c) {
    py::object module = c.self().attr("module");
    py::object dirname = G["os"].attr("path").attr("dirname")(module.attr("__file__"));
    py::object path = pn::getattr_opt(module, "__path__");
    if (path) return path;
    py::list result;
    result.append(dirname);
    return result;
}

py::object AbstractPackage_learnt(pn::Call &c) {
    py::handle self = c.self();
    // Import-time code run by this thread's own walk must not wait for the lock the walk holds.
    if (walking_here(self)) return py::bool_(pn::truthy(self.attr("matrix")));
    py::object lock = self.attr("_lock");
    lock.attr("acquire")();
    // Waiting for the lock keeps another thread's half-finished walk from being reported as
    // learnt.
    bool learnt =
        pn::finally([&] { return pn::truthy(self.attr("matrix")); }, [&] { lock.attr("release")(); });
    return py::bool_(learnt);
}

py::object AbstractPackage_module(pn::Call &c) {
    py::object modules = G["sys"].attr("modules");
    return modules[c.self().attr("name")];
}

py::object AbstractPackage_learn(pn::Call &c) {
    py::handle self = c.self();
    // This also serves a module that calls learn() while this thread is importing it: the
    // catalogue already holds the root, so the call returns before it reaches the lock, which is
    // not reentrant.
    if (pn::truthy(self.attr("learnt"))) return py::none();
    py::object lock = self.attr("_lock");
    lock.attr("acquire")();
    pn::finally(
        [&] {
            // Checked again under the lock, as another thread may have finished its walk while
            // this one waited.
            if (pn::truthy(self.attr("matrix"))) return;
            self.attr("_walker") = current_thread();
            // A walk that failed part-way leaves the catalogue unlearnt: the next learn() walks
            // again (and fails again while the cause remains).
            pn::undo_on_error(
                [&] {
                    py::object name = self.attr("name");
                    py::dict kw;
                    kw["name"] = name;
                    kw["paths"] = self.attr("paths");
                    py::object walk = G["_find_children"](**kw);
                    py::object it = pn::steal(PyObject_GetIter(walk.ptr()));
                    py::object register_ = self.attr("register");
                    // The root is filed before the first step of the lazy walk, so learnt is
                    // already true when the first child is imported. Its tokens of None are filed
                    // as the empty tuple.
                    register_(py::tuple(name.attr("split")(".")), py::none(), self.attr("module"));
                    for (py::object item = pn::next_of(it); item; item = pn::next_of(it))
                        register_(item[py::int_(0)], item[py::int_(1)], item[py::int_(2)]);
                },
                [&] {
                    // Emptying the matrix is what makes the catalogue unlearnt again, since learnt
                    // only tests whether it holds anything.
                    pn::cleanup([&] { self.attr("matrix").attr("clear")(); });
                    self.attr("_walker") = py::none();
                });
            // Reset before the lock is released; otherwise later calls of this thread would go on
            // bypassing the lock.
            self.attr("_walker") = py::none();
        },
        [&] { lock.attr("release")(); });
    return py::none();
}

py::object AbstractPackage_contains(pn::Call &c) {
    return py::bool_(pn::contains(c.self().attr("matrix"), c["relpath"]));
}

py::object AbstractPackage_register(pn::Call &c) {
    py::handle relpath = c["relpath"], tokens = c["tokens"], module = c["module"];
    py::object matrix = c.self().attr("matrix");
    // When the pair is found, the error is raised before the matrix is touched, so the first
    // module stays filed.
    if (pn::contains(matrix, relpath)) {
        py::object known = matrix[relpath];
        if (pn::contains(known, tokens)) {
            pn::raise(PyExc_ValueError,
                      pn::concat_str({"Duplicate relative path/token combination. \nAlready know: ",
                                      known[tokens], " for ", relpath, "/", tokens, "\nand got ", module}));
        }
    }
    py::object filed = matrix.attr("setdefault")(relpath, py::dict());
    // No tokens, whether None or an empty tuple, means the key (), which is also what an empty
    // chain's to_tuple() gives.
    py::object key = pn::truthy(tokens) ? pn::borrow(tokens) : py::tuple();
    filed[key] = module;
    return py::none();
}

// Does not learn by itself: on a delayed package, nothing is found until learn() has run or
// modules were registered.
py::object AbstractPackage_lookup(pn::Call &c) {
    py::handle relpath = c["relpath"], tokens = c["tokens"], name = c["name"];
    py::object matrix = c.self().attr("matrix");
    try {
        py::object module = matrix[relpath][tokens];
        return module.attr(name);
    } catch (py::error_already_set &e) {
        // An unknown path, an unknown token tuple and a missing attribute all end as one
        // LookupError with the cause as its context. Other errors, such as the TypeError of an
        // unhashable key, pass unchanged.
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_AttributeError)) throw;
        pn::raise_with_context(PyExc_LookupError,
                               pn::concat_str({"No such combinations:\n     relpath = ", relpath,
                                               "\n     tokens = ", tokens, "\n     name = ", name, "'"}),
                               e.value());
    }
}

void register_AbstractPackage(py::module_ m) {
    pn::ClassBuilder b(m, "AbstractPackage");
    b.doc("Catalogue of an abstraction package: its modules by information path and token tuple.")
        .def("__init__", "(self, obj, delay=False)", AbstractPackage_init)
        .def_property("paths", AbstractPackage_paths, nullptr, nullptr,
                      "The directories searched for the package's child modules.")
        .def_property("learnt", AbstractPackage_learnt, nullptr, nullptr,
                      "True once the catalogue holds anything.")
        .def_property("module", AbstractPackage_module, nullptr, nullptr,
                      "The package's module in sys.modules.")
        .def("learn", "(self)", AbstractPackage_learn,
             "Import every module below the package once and file it.")
        .def("__contains__", "(self, relpath)", AbstractPackage_contains)
        .def("register", "(self, relpath, tokens, module)", AbstractPackage_register,
             "File a module under an information path and a token tuple.")
        .def("lookup", "(self, relpath, tokens, name)", AbstractPackage_lookup,
             "The attribute `name` of the module filed under relpath and tokens.");
    b.finish();
}

}  // namespace

PN_MODULE(package, m) {
    G.bind(m);
    m.doc() = "Abstraction package catalogue.";
    // The functions above fetch these modules through G when they are called, so they must be
    // attributes of this module under exactly these names.
    for (const char *mod : {"importlib", "os", "pkgutil", "sys", "threading", "types"})
        m.attr(mod) = py::module_::import(mod);
    py::module_ token = py::module_::import("pelorin.abstract.token");
    m.attr("AbstractToken") = token.attr("AbstractToken");
    m.attr("TokenChain") = token.attr("TokenChain");
    register_AbstractPackage(m);
    pn::def_function(m, "_find_children", "(name, paths, tokens=None)", find_children,
                     "Walk the modules below a package depth first, yielding "
                     "(information path, token tuple, module).");
}
