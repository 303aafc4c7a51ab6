// pelorin.conf.base.attributes: AttributesHelper, the attribute selection of configuration builders.
#include "attributes.hpp"

#include <memory>

namespace pelorin::conf::base::attributes {

namespace {

// Lets configuration code read an object's attributes through a selection that says which names
// are allowed and what is allowed below them. A constructor call normalises the selection through
// `_create_attributes`, and the generators then build on one another: `value_generator` checks a
// name and reads it, `namespace_generator` pairs the value with a child helper on its
// sub-selection, and the sequence and mapping walks do the same for entries of a container. The
// `format` methods run a string formatter whose named fields go through `value_generator` unless a
// keyword argument supplies them. The class object is kept in `AttributesHelperCls`, which
// `register_helper` must fill before a child helper can be created.
pn::Holder AttributesHelperCls;

py::object abc(const char *name) { return G["collections"].attr("abc").attr(name); }

// Children are created from the held base class, not from the type of the parent, so an
// `AttributesHelper2` also hands out plain `AttributesHelper` children.
py::object new_helper(py::handle obj, py::handle attributes) {
    py::dict kw;
    kw["obj"] = obj;
    kw["attributes"] = attributes;
    return AttributesHelperCls.obj()(**kw);
}

// The factory is NoneType, and calling it returns None, so any missing key reads as "everything
// allowed below". A subscript also stores the key, so this selection grows as entries are looked
// up.
py::object wildcard_selection() { return G["defaultdict"](py::type::of(py::none())); }

[[noreturn]] void raise_value_error(const py::object &msg) { pn::raise(PyExc_ValueError, py::str(msg)); }

// --- selection ------------------------------------------------------------------------------------

py::object create_attributes(py::handle self, py::handle attributes, bool same_object_only) {
    // None is kept as None and means no restriction, unlike an empty dict, which allows no name at
    // all.
    if (attributes.is_none()) return py::none();
    if (pn::is_instance(attributes, AttributesHelperCls.get())) {
        if (same_object_only) {
            py::object other = attributes.attr("obj");
            // A source helper whose `obj` is None is bound to no object, so its selection is
            // accepted for any. Otherwise the two objects must be identical; being equal is not
            // enough.
            if (!other.is_none() && !other.is(self.attr("obj"))) {
                raise_value_error(pn::concat_str(
                    {"Instantiating ", py::type::of(self).attr("__name__"), " for a different object!"}));
            }
        }
        // The new helper gets its own copy, so that later in-place changes, such as the key
        // rewriting in `mapping_prepare`, do not alter the other helper's top level.
        return G["copy"](attributes.attr("attributes"));
    }
    // Text has to be handled before the Sequence test, because a Python str is a Sequence too and
    // would be taken apart into characters.
    if (PyUnicode_Check(attributes.ptr())) {
        py::list parts = attributes.attr("split")("__", 1);
        py::dict d;
        if (parts.size() > 1)
            d[parts[0]] = parts[1];
        else
            d[attributes] = py::none();
        // The dict goes back through the method so that the Mapping branch handles a "*" name:
        // "*__x" gives {"*": "x"}, which becomes a defaultdict that answers "x" for every missing
        // key.
        return self.attr("_create_attributes")(d);
    }
    // Each element of the sequence is one level of nesting, not one of several sibling names.
    // ["a", "b", "c"] becomes {"a": ["b", "c"]}, while [["a", "b"], "c"] becomes {"a": ["c"], "b":
    // ["c"]}.
    if (pn::is_instance(attributes, abc("Sequence"))) {
        if (!pn::truthy(attributes)) return py::dict();
        py::object first = pn::steal(PySequence_GetItem(attributes.ptr(), 0));
        Py_ssize_t n = PyObject_Length(attributes.ptr());
        if (n < 0) throw py::error_already_set();
        // With a single level nothing follows, and None leaves everything below that level open.
        // An empty slice would instead become an empty selection that blocks everything.
        py::object sub = py::none();
        if (n > 1) sub = pn::steal(PySequence_GetSlice(attributes.ptr(), 1, PY_SSIZE_T_MAX));
        py::dict d;
        if (pn::is_instance(first, abc("Sequence")) && !PyUnicode_Check(first.ptr())) {
            // All names of the first level share the same remainder object. An empty inner
            // sequence produces an empty dict, hence a selection that allows nothing.
            for (py::handle item : first) d[item] = sub;
        } else {
            d[first] = sub;
        }
        return self.attr("_create_attributes")(d);
    }
    if (pn::is_instance(attributes, abc("Mapping"))) {
        py::str star("*");
        // The "*" default works only through subscripting. A membership test on a defaultdict does
        // not call its factory, so `value_generator` still refuses attribute names that are not
        // listed, while `sub_selection` accepts any container entry.
        if (pn::contains(attributes, star)) {
            py::object dflt = pn::steal(PyObject_GetItem(attributes.ptr(), star.ptr()));
            pn::FunctionOptions o;
            o.qualname = "AttributesHelper._create_attributes.<locals>.<lambda>";
            // The function object carries the default as its data, and every call of the factory
            // returns that same object, not a copy.
            o.data = dflt;
            py::object factory = pn::make_function(
                G.module(), "<lambda>", "()",
                [](pn::Call &c) { return pn::borrow(c.data()); }, o);
            py::object dd = G["defaultdict"](factory, attributes);
            // The star is removed from the new defaultdict, so the mapping passed in keeps it.
            // Left in place, it would show up as an ordinary key when the selection is iterated
            // for `cmp` or for key sanitising.
            if (PyObject_DelItem(dd.ptr(), star.ptr()) < 0) throw py::error_already_set();
            return dd;
        }
        return G["copy"](attributes);
    }
    // Anything else, such as the integer 3, is taken as a single key with no restriction below it:
    // {3: None}. It must be hashable.
    py::dict d;
    d[attributes] = py::none();
    return d;
}

// --- value and namespace access -------------------------------------------------------------------

py::object AttributesHelper_value_generator(pn::Call &c) {
    struct State {
        py::object self, name, force, dflt, inherited;
        bool done = false;
        // Reports the held Python references for garbage collection. A new `py::object` member has
        // to be added to this list as well, or cycles through it stay invisible to the collector.
        int visit(visitproc v, void *a) const {
            return visit_objects(v, a, {self.ptr(), name.ptr(), force.ptr(), dflt.ptr(), inherited.ptr()});
        }
    };
    // The step function and the visitor share this state, so it lives as long as either of them
    // does.
    auto st = std::make_shared<State>();
    st->self = pn::borrow(c.self());
    st->name = pn::borrow(c["name"]);
    st->force = pn::borrow(c["force"]);
    st->dflt = pn::borrow(c["default"]);
    st->inherited = pn::borrow(c["inherited"]);
    return make_lazy(
        [st]() -> PyObject * {
            if (st->done) return nullptr;
            // Set before any work, so there is at most one yield and a step that raised is not
            // tried again.
            st->done = true;
            logger.debug("value_generator(name=%r, force=%r, default=%r,                   inherited=%r)",
                      st->name, st->force, st->dflt, st->inherited);
            // `force` skips the selection check only; the `inherited` filter and the handling of
            // missing values below still apply.
            if (!pn::truthy(st->force)) {
                py::object attrs = st->self.attr("attributes");
                if (!attrs.is_none() && !pn::contains(attrs, st->name)) return nullptr;
            }
            py::object obj = st->self.attr("obj");
            PyObject *v = PyObject_GetAttr(obj.ptr(), st->name.ptr());
            py::object value;
            if (v) {
                value = pn::own(v);
                // `inherited` is None for no filtering, otherwise it is compared by identity with
                // the answer of `isinherited`. An `inherited=1` therefore does not match an answer
                // of True.
                if (!st->inherited.is_none()) {
                    py::object ans = obj.attr("isinherited")(st->name);
                    if (!ans.is(st->inherited)) return nullptr;
                }
            } else {
                // Only a missing attribute counts as "no value"; other errors raised while reading
                // it reach the caller. On this path the `inherited` filter is not consulted, so a
                // default is yielded whatever `inherited` says.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                value = py::none();
            }
            // An attribute that holds None is treated like a missing one. The `_marker` default
            // means that none was given and ends the generator, whereas an explicit `default=None`
            // does yield None.
            if (value.is_none()) {
                if (st->dflt.is(G["_marker"])) return nullptr;
                value = st->dflt;
            }
            logger.debug("  yield: %r", value);
            return value.release().ptr();
        },
        [st](visitproc v, void *a) { return st->visit(v, a); });
}

// Takes the first value from `value_generator`, passing all arguments on unchanged. A None result
// can mean a refused name, a missing value or a yielded None; callers that must tell these apart
// need the generator.
py::object AttributesHelper_value(pn::Call &c) {
    py::object gen = pn::call(c.self().attr("value_generator"), c.args(), c.kwargs());
    py::object it = pn::steal(PyObject_GetIter(gen.ptr()));
    py::object v = pn::next_of(it);
    return v ? v : py::none();
}

// The method is looked up by name on the Python object, so an override in a subclass takes part in
// the chain. No `default` is passed, which means that missing or None attributes give no
// namespace.
py::object call_kw3(py::handle self, const char *method, py::handle name, py::handle force,
                    py::handle inherited) {
    py::dict kw;
    kw["force"] = force;
    kw["inherited"] = inherited;
    return self.attr(method)(name, **kw);
}

py::object AttributesHelper_namespace_generator(pn::Call &c) {
    struct State {
        py::object self, name, force, inherited, vg;
        bool started = false;
        int visit(visitproc v, void *a) const {
            return visit_objects(v, a, {self.ptr(), name.ptr(), force.ptr(), inherited.ptr(), vg.ptr()});
        }
    };
    auto st = std::make_shared<State>();
    st->self = pn::borrow(c.self());
    st->name = pn::borrow(c["name"]);
    st->force = pn::borrow(c["force"]);
    st->inherited = pn::borrow(c["inherited"]);
    return make_lazy(
        [st]() -> PyObject * {
            // The inner generator is created on the first step, so nothing is read from the object
            // until someone iterates.
            if (!st->started) {
                st->started = true;
                logger.debug("namespace_generator(name=%r, force=%r, inherited=%r)", st->name, st->force,
                          st->inherited);
                py::object gen = call_kw3(st->self, "value_generator", st->name, st->force, st->inherited);
                st->vg = pn::steal(PyObject_GetIter(gen.ptr()));
            }
            py::object value = pn::next_of(st->vg);
            if (!value) return nullptr;
            py::object attrs = st->self.attr("attributes");
            // `get` does not trigger a defaultdict's factory. A name that is absent from the
            // selection, which `force` lets through, therefore gives None, and the child helper is
            // unrestricted.
            py::object sub = attrs.is_none() ? py::object(py::none()) : attrs.attr("get")(st->name);
            py::object child = new_helper(value, sub);
            logger.debug("  yield: %r, %r", value, child);
            return py::make_tuple(value, child).release().ptr();
        },
        [st](visitproc v, void *a) { return st->visit(v, a); });
}

// Returns a pair in every case that does not raise, so callers can unpack the result directly and
// test the first element for None.
py::object AttributesHelper_namespace(pn::Call &c) {
    logger.debug("namespace(name=%r, force=%r, inherited=%r)", c["name"], c["force"], c["inherited"]);
    py::object gen = call_kw3(c.self(), "namespace_generator", c["name"], c["force"], c["inherited"]);
    py::object it = pn::steal(PyObject_GetIter(gen.ptr()));
    py::object pair = pn::next_of(it);
    if (!pair) return py::make_tuple(py::none(), py::none());
    // `ns, sub = pair`, with the interpreter's own errors
    std::vector<py::object> two = pn::unpack(pair, 2);
    return py::make_tuple(two[0], two[1]);
}

// --- sequence and mapping access -------------------------------------------------------------------

// Sort `items` (a list) with the walk's `sort` function; any failure keeps the order.
py::object sorted_or_same(py::object items, py::handle key) {
    py::dict kw;
    kw["key"] = key;
    py::object sorted;
    try {
        sorted = py::module_::import("builtins").attr("sorted")(items, **kw);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        return items;
    }
    // the walk reads the entries as a list's; a replaced sorted() may give any iterable
    if (PyList_CheckExact(sorted.ptr())) return sorted;
    return py::list(sorted);
}

// The sub-selection of `item` by subscript, or, through `cmp`, of the first selection key it matches.
// Returns a null object when the item is skipped.
py::object sub_selection(py::handle sel, py::handle item, py::handle cmp) {
    // For a defaultdict this subscript calls the factory and always finds something, so `cmp`
    // matters only for selections without a default. Errors other than KeyError, such as TypeError
    // for an unhashable entry, are passed on.
    PyObject *r = PyObject_GetItem(sel.ptr(), item.ptr());
    if (r) return pn::own(r);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    if (cmp.is_none()) return py::object();
    try {
        // The entry is the first argument of `cmp` and the selection key the second; the first
        // match in the selection's order wins. If `cmp` raises an ordinary exception, the entry is
        // skipped and the walk goes on.
        for (py::handle entry : sel.attr("items")()) {
            auto [key, sub] = pn::pair(entry);
            if (pn::truthy(cmp(item, key))) return sub;
        }
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
    }
    return py::object();
}

// The state of one sequence_values / mapping_items walk: the namespaces still to visit, and the
// current container's selected entries.
struct WalkState {
    py::object self, name, filter, cmp, force, inherited, sort, ns, container, sel, list;
    Py_ssize_t index = 0;
    bool started = false, active = false;
    int visit(visitproc v, void *a) const {
        return visit_objects(v, a,
                             {self.ptr(), name.ptr(), filter.ptr(), cmp.ptr(), force.ptr(), inherited.ptr(),
                              sort.ptr(), ns.ptr(), container.ptr(), sel.ptr(), list.ptr()});
    }
};

// Checks one namespace's container and returns the list of its entries to visit, in order; may
// rewrite the selection `sel`.
using WalkPrepare = py::object (*)(WalkState &, py::handle container, py::object &sel);
// The value yielded for one selected entry, or a null object to skip it.
using WalkEmit = py::object (*)(WalkState &, py::handle entry, py::object sub);

// A lazy walk over every namespace's container: the entries the selection accepts (the selection
// decides before the container is read), each with a helper on its sub-selection.
py::object selected_walk(pn::Call &c, const char *filter_arg, const char *start_fmt, WalkPrepare prepare,
                         WalkEmit emit) {
    auto st = std::make_shared<WalkState>();
    st->self = pn::borrow(c.self());
    st->name = pn::borrow(c["name"]);
    st->filter = pn::borrow(c[filter_arg]);
    st->cmp = pn::borrow(c["cmp"]);
    st->force = pn::borrow(c["force"]);
    st->inherited = pn::borrow(c["inherited"]);
    st->sort = pn::borrow(c["sort"]);
    return make_lazy(
        [st, start_fmt, prepare, emit]() -> PyObject * {
            if (!st->started) {
                st->started = true;
                logger.debug(start_fmt, st->name, st->filter, st->force, st->inherited, st->sort);
                py::object gen =
                    call_kw3(st->self, "namespace_generator", st->name, st->force, st->inherited);
                st->ns = pn::steal(PyObject_GetIter(gen.ptr()));
            }
            for (;;) {
                if (!st->active) {
                    py::object pair = pn::next_of(st->ns);
                    if (!pair) return nullptr;
                    py::object container = pair[py::int_(0)], chelper = pair[py::int_(1)];
                    py::object sel = chelper.attr("attributes");
                    // `prepare` may replace `sel`, for instance with a wildcard when it is None,
                    // so the selection is stored in the state only after this call.
                    py::object list = prepare(*st, container, sel);
                    st->container = container;
                    st->sel = sel;
                    st->list = list;
                    st->index = 0;
                    st->active = true;
                }
                // The size is read afresh each step: the calls below run Python code that may shrink it.
                while (st->index < PyList_GET_SIZE(st->list.ptr())) {
                    // Owning a reference keeps the entry alive even if Python code called below
                    // changes the list.
                    py::object entry =
                        pn::borrow(PyList_GET_ITEM(st->list.ptr(), st->index));
                    // Advanced before any Python code runs, so an entry that is skipped or raises
                    // is not visited twice.
                    ++st->index;
                    py::object sub = sub_selection(st->sel, entry, st->cmp);
                    // A null object means "not selected". A Python None is a valid sub-selection
                    // that allows everything, and it passes this test.
                    if (!sub) continue;
                    py::object out = emit(*st, entry, sub);
                    if (out) return out.release().ptr();
                }
                st->active = false;
            }
        },
        [st](visitproc v, void *a) { return st->visit(v, a); });
}

// The walk's `sort` argument: False keeps the order, True sorts by `natural_key` (or plainly).
py::object sort_entries(const WalkState &st, py::object list, py::handle natural_key) {
    if (st.sort.is(py::bool_(false))) return list;
    py::object key = st.sort.is(py::bool_(true)) ? pn::borrow(natural_key) : st.sort;
    return sorted_or_same(list, key);
}

py::object sequence_prepare(WalkState &st, py::handle container, py::object &sel) {
    if (!pn::is_instance(container, abc("Iterable"))) {
        py::object msg = py::str("attribute {} is not iterable: {!r}").attr("format")(st.name, container);
        raise_value_error(msg);
    }
    // None has to become a subscriptable mapping, because `sub_selection` looks up every entry in
    // it.
    if (sel.is_none()) sel = wildcard_selection();
    py::list items;
    if (st.filter.is_none()) {
        for (py::handle i : container) items.append(i);
    } else {
        // The filter decides membership only; order and duplicates come from the container. With
        // [3, 1, 3] and `values=[3]` the entries are [3, 3]. Filter values and items must be
        // hashable here.
        py::set wanted(st.filter);
        for (py::handle i : container) {
            if (pn::contains(wanted, i)) items.append(i);
        }
    }
    logger.debug("  values = %r", items);
    logger.debug("  allowed_sub_attributes = %r", sel);
    return sort_entries(st, items, py::none());
}

py::object sequence_emit(WalkState &, py::handle item, py::object sub) {
    py::object child = new_helper(item, sub);
    logger.debug("  yield: %r, %r", item, child);
    return py::make_tuple(item, child);
}

py::object AttributesHelper_sequence_values(pn::Call &c) {
    return selected_walk(
        c, "values", "sequence_values(name=%r, values=%r, force=%r,                   inherited=%r, sort=%r)",
        sequence_prepare, sequence_emit);
}

py::object mapping_prepare(WalkState &st, py::handle mapping, py::object &sel) {
    if (!pn::is_instance(mapping, abc("Mapping"))) {
        py::object msg = py::str("attribute {} is not a mapping: {!r}").attr("format")(st.name, mapping);
        raise_value_error(msg);
    }
    if (sel.is_none()) sel = wildcard_selection();
    py::object sanitize = pn::getattr_or(mapping, "_sanitize_key", py::none());
    bool has_sanitize = pn::truthy(sanitize);
    // The keys are gathered in a set, so duplicates collapse and, with `sort=False`, the order of
    // the walk is not defined.
    py::set kc;
    if (st.filter.is_none()) {
        kc = py::set(mapping.attr("keys")());
    } else {
        py::set given(st.filter);
        // Requested keys are put into the mapping's own form before lookup. Keys read from the
        // mapping itself are used as they are.
        if (has_sanitize) {
            for (py::handle k : given) pn::add(kc, sanitize(k));
        } else {
            kc = given;
        }
    }
    logger.debug("  keys = %r", kc);
    if (has_sanitize) {
        // The entries are copied to a list first, since clearing would empty a live `items()`
        // view. Clearing and refilling the same object, rather than replacing it, keeps a
        // defaultdict's factory and so the "*" default. If two keys sanitise to the same one, the
        // later entry wins: with a lower-casing function, {"A": 1, "a": 2} becomes {"a": 2}.
        py::list old = py::list(sel.attr("items")());
        sel.attr("clear")();
        py::dict fresh;
        for (py::handle entry : old) {
            // the selection is the caller's mapping: its items() may give pairs of any kind
            auto [key, value] = pn::pair(entry);
            fresh[sanitize(key)] = value;
        }
        sel.attr("update")(fresh);
    }
    logger.debug("  allowed_sub_attributes = %r", sel);
    py::object klist = py::list(kc);
    // Reading `_sort_key` can run Python code too, so an ordinary exception from it also falls
    // back to the unsorted keys.
    try {
        py::object natural = st.sort.is(py::bool_(true)) ? pn::getattr_or(mapping, "_sort_key", py::none())
                                                         : py::object(py::none());
        return sort_entries(st, klist, natural);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        return klist;
    }
}

// The selection has already accepted the key, so a mapping that creates entries on demand creates
// none for a key that is not selected.
py::object mapping_emit(WalkState &st, py::handle key, py::object sub) {
    PyObject *v = PyObject_GetItem(st.container.ptr(), key.ptr());
    if (!v) {
        // A key asked for through `keys` may be absent from the mapping; it is skipped without an
        // error.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object value = pn::own(v);
    py::object child = new_helper(value, sub);
    logger.debug("  yield: %r, %r, %r", key, value, child);
    return py::make_tuple(key, value, child);
}

py::object AttributesHelper_mapping_items(pn::Call &c) {
    return selected_walk(c, "keys",
                         "mapping_items(name=%r, keys=%r, force=%r,                   inherited=%r, sort=%r)",
                         mapping_prepare, mapping_emit);
}

// Narrows the triples of `mapping_items` to pairs: `which` is 0 for the key or 1 for the value,
// and the helper at index 2 is always kept. `mapping_items` is called on the first step, so bad
// arguments are reported on iteration, not when the generator is created.
py::object mapping_projection(pn::Call &c, int which) {
    struct State {
        py::object self, args, kwargs, it;
        int visit(visitproc v, void *a) const {
            return visit_objects(v, a, {self.ptr(), args.ptr(), kwargs.ptr(), it.ptr()});
        }
    };
    auto st = std::make_shared<State>();
    st->self = pn::borrow(c.self());
    st->args = c.args();
    st->kwargs = c.kwargs();
    return make_lazy(
        [st, which]() -> PyObject * {
            if (!st->it) {
                py::object gen = pn::call(st->self.attr("mapping_items"), st->args, st->kwargs);
                st->it = pn::steal(PyObject_GetIter(gen.ptr()));
            }
            py::object triple = pn::next_of(st->it);
            if (!triple) return nullptr;
            // `key, value, sub = triple`, with the interpreter's own errors
            std::vector<py::object> three = pn::unpack(triple, 3);
            return py::make_tuple(three[static_cast<size_t>(which)], three[2]).release().ptr();
        },
        [st](visitproc v, void *a) { return st->visit(v, a); });
}

// --- restricted formatting ---------------------------------------------------------------------------

// kwargs[key] -> 1 (found, *out set), 0 (absent: KeyError), throws otherwise.
int lookup(py::handle kwargs, py::handle key, py::object &out) {
    PyObject *r = PyObject_GetItem(kwargs.ptr(), key.ptr());
    if (r) {
        out = pn::own(r);
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return 0;
}

// The exception class is read from the formatter, the same place where `refusing` looks for it, so
// a class replaced in a subclass still matches.
[[noreturn]] void not_allowed(py::handle formatter, py::handle key) {
    pn::raise_exc(formatter.attr("ValueNotAllowed")(key));
}

void warn_unsupported(py::handle key, py::handle value, py::handle exc) {
    py::str text = pn::concat_str({key, " = ", py::repr(value), ": ", exc});
    pn::warn(G["UnsupportedAttributeWarning"], text);
}

// Resolves one replacement field for Python's `string.Formatter`. Integer keys index the
// positional arguments; a name is searched in the keyword arguments first and in the selected
// attributes after that. A value found in the keyword arguments is returned as it is, without
// selection check or transform.
py::object Formatter_get_value(pn::Call &c) {
    py::handle self = c.self(), key = c["key"], args = c["args"], kwargs = c["kwargs"];
    if (PyLong_Check(key.ptr())) return pn::steal(PyObject_GetItem(args.ptr(), key.ptr()));
    py::object found;
    if (lookup(kwargs, key, found)) return found;
    py::dict value_kwargs;
    py::str k(key);
    // An option for one field beats the general one: for field `b`, `force_b` is tried before
    // `force`. Options found in neither form are left out, so the defaults of `value_generator`
    // apply.
    for (const char *opt : {"force", "default", "inherited"}) {
        py::object v;
        if (lookup(kwargs, pn::concat_str({opt, "_", k}), v) || lookup(kwargs, py::str(opt), v)) {
            value_kwargs[opt] = v;
        }
    }
    py::object gen = self.attr("attributes").attr("value_generator")(key, **value_kwargs);
    py::object it = pn::steal(PyObject_GetIter(gen.ptr()));
    py::object value = pn::next_of(it);
    if (!value) not_allowed(self, key);
    py::object transform;
    // Being present is what counts, not being non-None: `transform_b=None` switches off a general
    // `transform` for field `b`.
    if (!lookup(kwargs, pn::concat_str({"transform_", k}), transform) &&
        !lookup(kwargs, py::str("transform"), transform)) {
        transform = py::none();
    }
    if (transform.is_none()) return value;
    py::object result;
    // A mapping is used as a translation table with the attribute value as key. A value without an
    // entry gives a warning and refuses the field.
    if (pn::is_instance(transform, abc("Mapping"))) {
        PyObject *r = PyObject_GetItem(transform.ptr(), value.ptr());
        if (!r) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            // Constructing this object takes over the pending Python error and clears it, which
            // has to happen before the warning runs more Python code.
            py::error_already_set e;
            warn_unsupported(key, value, e.value());
            not_allowed(self, key);
        }
        result = pn::own(r);
    } else {
        PyObject *r = PyObject_CallOneArg(transform.ptr(), value.ptr());
        if (!r) {
            // ValueError and TypeError mean that the function does not support this value, so the
            // field is refused with a warning. Other exceptions propagate.
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            py::error_already_set e;
            warn_unsupported(key, value, e.value());
            not_allowed(self, key);
        }
        result = pn::own(r);
    }
    // A transform can refuse a value without a warning by returning None.
    if (result.is_none()) not_allowed(self, key);
    return result;
}

py::object new_formatter(py::handle helper) { return helper.attr("Formatter")(helper); }

template <class F>
py::object refusing(py::handle formatter, py::object empty, F body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (e.matches(formatter.attr("ValueNotAllowed"))) return empty;
        throw;
    }
}

py::object format_one(py::handle formatter, py::handle fs, py::handle args, py::handle kwargs) {
    return pn::call(formatter.attr("format"), pn::prepend(fs, args), kwargs);
}

// --- the class table's bodies ------------------------------------------------------------------------

py::object AttributesHelper_init(pn::Call &c) {
    py::handle self = c.self();
    // `obj` must be stored first, because `_create_attributes` compares it with the object of a
    // helper passed as the selection.
    self.attr("obj") = c["obj"];
    self.attr("attributes") = self.attr("_create_attributes")(c["attributes"]);
    return py::none();
}

py::object AttributesHelper_create_attributes(pn::Call &c) {
    return create_attributes(c.self(), c["attributes"], true);
}

py::object AttributesHelper_mapping_keys(pn::Call &c) { return mapping_projection(c, 0); }
py::object AttributesHelper_mapping_values(pn::Call &c) { return mapping_projection(c, 1); }

// Equality needs the identical object and equal normalised selections, so helpers built from "a"
// and from {"a": None} for one object are equal. For other types the decision is left to Python by
// returning NotImplemented.
py::object AttributesHelper_eq(pn::Call &c) {
    py::handle self = c.self(), other = c["other"];
    if (!pn::is_instance(other, AttributesHelperCls.get())) return pn::not_implemented();
    if (!self.attr("obj").is(other.attr("obj"))) return py::bool_(false);
    return pn::rich_compare(self.attr("attributes"), other.attr("attributes"), Py_EQ);
}

py::object AttributesHelper_repr(pn::Call &c) {
    py::handle self = c.self();
    return pn::concat_str({py::type::of(self).attr("__name__"), "(obj=", py::repr(self.attr("obj")),
                           ", attributes=", py::repr(self.attr("attributes")), ")"});
}

// True only for a None selection. One with a "*" entry is stored as a defaultdict and gives False,
// as it still limits the attribute names.
py::object AttributesHelper_iswildcard(pn::Call &c) {
    return py::bool_(c.self().attr("attributes").is_none());
}

// Despite its name, `attributes` holds the helper here, not the selection; `Formatter_get_value`
// calls `value_generator` on it.
py::object Formatter_init(pn::Call &c) {
    c.self().attr("attributes") = c["attributes"];
    return py::none();
}

py::object AttributesHelper_format(pn::Call &c) {
    py::object formatter = new_formatter(c.self());
    py::object args = c.args(), kwargs = c.kwargs();
    py::handle fs = c["format_string"];
    return refusing(formatter, py::str(""), [&]() { return format_one(formatter, fs, args, kwargs); });
}

py::object AttributesHelper_format_dict(pn::Call &c) {
    py::object formatter = new_formatter(c.self());
    py::object args = c.args(), kwargs = c.kwargs();
    py::handle fsd = c["format_string_dict"];
    // The output is built inside the body, so a refusal in a later entry drops everything
    // formatted before it. Keys are formatted too, and if two come out the same the later entry
    // replaces the earlier one.
    return refusing(formatter, py::dict(), [&]() -> py::object {
        py::dict out;
        for (py::handle entry : fsd.attr("items")()) {
            auto [key, value] = pn::pair(entry);
            py::object k = format_one(formatter, key, args, kwargs);
            py::object v = format_one(formatter, value, args, kwargs);
            out[k] = v;
        }
        return out;
    });
}

py::object AttributesHelper_format_list(pn::Call &c) {
    py::object formatter = new_formatter(c.self());
    py::object args = c.args(), kwargs = c.kwargs();
    py::handle fsl = c["format_string_list"];
    // One refused field discards the whole list, not just the string that contains it.
    return refusing(formatter, py::list(), [&]() -> py::object {
        py::list out;
        for (py::handle fs : fsl) out.append(format_one(formatter, fs, args, kwargs));
        return out;
    });
}

// Passing false skips the identity check, so a selection can be taken over from a helper of
// another object. All other forms are normalised as in the base class.
py::object AttributesHelper2_create_attributes(pn::Call &c) {
    return create_attributes(c.self(), c["attributes"], false);
}

}  // namespace

// The order of the steps matters: `ValueNotAllowed` is finished before the `Formatter` that
// carries it, `Formatter` is attached before the helper class is finished, and the holder is set
// before `AttributesHelper2` uses it as its base.
void register_helper(py::module_ m) {
    pn::ClassBuilder b(m, "AttributesHelper");
    b.doc(
        "Helper class used to select accessible/allowed attributes of an object.\n\n"
        "`attributes` is None (everything allowed), a text (\"b__b1\": `b`, and `b1` below it), a\n"
        "sequence of levels, a mapping from name to the sub-selection below it (\"*\" gives the\n"
        "default for items and keys of containers), or another helper of the same object.");
    b.def("__init__", "(self, obj, attributes=None)", AttributesHelper_init);
    b.def("_create_attributes", "(self, attributes)", AttributesHelper_create_attributes,
          "The normalised selection for a requested selection.");
    b.def("value_generator", "(self, name, force=False, default=_marker, inherited=None)",
          AttributesHelper_value_generator,
          "Yield the value of attribute `name` once when it is allowed (or forced) and usable.");
    b.def("value", "(self, *args, **kwargs)", AttributesHelper_value,
          "The first value of `value_generator`, or None.");
    b.def("namespace_generator", "(self, name, force=False, inherited=None)",
          AttributesHelper_namespace_generator,
          "Yield (object in attribute `name`, helper for that object) once when allowed and usable.");
    b.def("namespace", "(self, name, force=False, inherited=None)", AttributesHelper_namespace,
          "The first pair of `namespace_generator`, or (None, None).");
    b.def("sequence_values", "(self, name, values=None, cmp=None, force=False, inherited=None, sort=False)",
          AttributesHelper_sequence_values,
          "Yield (item, helper) for each allowed item of the sequence attribute `name`.");
    b.def("mapping_items", "(self, name, keys=None, cmp=None, force=False, inherited=None, sort=False)",
          AttributesHelper_mapping_items,
          "Yield (key, value, helper) for each allowed key of the mapping attribute `name`.");
    b.def("mapping_keys", "(self, *args, **kwargs)", AttributesHelper_mapping_keys,
          "Yield (key, helper) pairs of `mapping_items`.");
    b.def("mapping_values", "(self, *args, **kwargs)", AttributesHelper_mapping_values,
          "Yield (value, helper) pairs of `mapping_items`.");
    b.def("__eq__", "(self, other)",
          pn::guarded(" while comparing an AttributesHelper", AttributesHelper_eq));
    b.def("__repr__", "(self)",
          pn::guarded(" while getting the repr of an AttributesHelper", AttributesHelper_repr));
    b.def_property("iswildcard", AttributesHelper_iswildcard, nullptr, nullptr,
                   "True when wildcard processing is in effect: all attributes are allowed.");

    pn::ClassBuilder vna(m, "ValueNotAllowed", py::make_tuple(py::handle(PyExc_Exception)), py::handle(),
                         "AttributesHelper.Formatter.ValueNotAllowed");
    vna.doc("Internal exception used to get out of several call levels at once when a value is not allowed.");
    py::object ValueNotAllowed = vna.finish();

    pn::ClassBuilder f(m, "Formatter", py::make_tuple(G["string"].attr("Formatter")), py::handle(),
                       "AttributesHelper.Formatter");
    f.doc(
        "Internal string formatter that only accepts format strings composed of allowed attributes.\n\n"
        "See AttributesHelper.format.");
    f.attr("ValueNotAllowed", ValueNotAllowed);
    f.def("__init__", "(self, attributes)", Formatter_init);
    f.def("get_value", "(self, key, args, kwargs)", Formatter_get_value);
    b.attr("Formatter", f.finish());

    b.def("format", "(self, format_string, *args, **kwargs)", AttributesHelper_format,
          "Format `format_string` from allowed attributes (and the arguments); \"\" when a field is "
          "refused.");
    b.def("format_dict", "(self, format_string_dict, *args, **kwargs)", AttributesHelper_format_dict,
          "Format the keys and items of a mapping; {} when any field is refused.");
    b.def("format_list", "(self, format_string_list, *args, **kwargs)", AttributesHelper_format_list,
          "Format each string of an iterable; [] when any field is refused.");
    AttributesHelperCls.set(b.finish());

    pn::ClassBuilder b2(m, "AttributesHelper2", py::make_tuple(AttributesHelperCls.obj()));
    b2.doc("AttributesHelper whose only difference is that it may be instantiated with a different object.");
    // Overriding this one method is enough, because `__init__` reaches it through the instance.
    b2.def("_create_attributes", "(self, attributes)", AttributesHelper2_create_attributes);
    b2.finish();
}

}  // namespace pelorin::conf::base::attributes
