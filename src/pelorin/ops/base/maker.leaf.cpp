// Leaf: one copy rule from a path of a parser's output to a path of the ops structure.
//
// Design. The source walk and the destination builder work on C++ records: a walk that meets
// regular-expression keys yields a flat vector of branches (the variables met, the key each took,
// the value found), and a key missing from the output is a plain "miss" record, not a Python
// exception, so that the thousands of keys a regular-expression level skips cost nothing. Python
// objects (AttributesOptions, AttributeOption, the NameError or KeyError of a miss) are made only
// where a caller sees them: the leaf's Python methods, or a walk that fails as a whole.
//
// Branches are merged from the last to the first into one tree, each inserted along its own path:
// the result is the one that merging the accumulated branches into each next branch gives (later
// branches' keys first at every level, the later value kept when two are equal, a conflict named
// with the later value's type), without rescanning the accumulated tree per branch.
#include <pelorin/native/native.hpp>

#include "maker.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

namespace pelorin::ops::base::maker {

namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers

obj deque_of(const std::vector<obj> &items) {
    py::list l;
    for (const obj &o : items) l.append(o);
    return G["deque"](l);
}

// The words of a path text (Leaf._str_to_list), as a deque.
obj str_to_list(py::handle text);

}  // namespace

std::vector<obj> vector_of(py::handle seq) {
    std::vector<obj> out;
    for (py::handle o : seq) out.push_back(pn::borrow(o));
    return out;
}

namespace {

bool contains_text(py::handle key, const char *part) {
    int r = PySequence_Contains(key.ptr(), py::str(part).ptr());
    if (r < 0) throw py::error_already_set();
    return r;
}

obj format_self(py::handle key, py::handle parent) {
    py::dict kw;
    kw["self"] = parent;
    return pn::call(key.attr(PN_STR("format")), py::tuple(), kw);
}

// The names of a key's "{identifier}" placeholders. Only identifiers count as placeholders: a
// repetition count such as \d{1,4} is part of the expression.
obj placeholders(py::handle key) {
    return Fixed.placeholder.get().attr(PN_STR("findall"))(key);
}

}  // namespace

Compiled compile_key(py::handle key, py::handle kind, bool quoted) {
    py::handle cache = PatternCache.get();
    PyObject *hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    obj entry;
    if (hit) {
        entry = pn::borrow(hit);
    } else {
        obj pattern;
        try {
            pattern = G["re"].attr(PN_STR("compile"))(key);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            pn::raise_from(kind,
                           quoted ? pn::concat_str({"'", key, "' is not a valid regex expression"})
                                  : pn::concat_str({key, " is not a valid regex expression"}),
                           e.value());
        }
        obj names = pn::steal(PySequence_List(pattern.attr(PN_STR("groupindex")).ptr()));
        obj var = PyList_GET_SIZE(names.ptr()) ? pn::borrow(PyList_GET_ITEM(names.ptr(), 0))
                                               : obj(py::none());
        obj found = pn::steal(PySequence_List(placeholders(key).ptr()));
        obj func = PyList_GET_SIZE(found.ptr()) == 1
                       ? pn::borrow(PyList_GET_ITEM(found.ptr(), 0))
                       : obj(py::none());
        obj every = Fixed.any_group.get().attr(PN_STR("fullmatch"))(key);
        entry = py::make_tuple(pattern, var, func, py::bool_(!every.is_none()));
        if (PyDict_SetItem(cache.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    }
    Compiled c;
    c.pattern = entry[py::int_(0)];
    obj var = entry[py::int_(1)], func = entry[py::int_(2)];
    if (!var.is_none()) c.var = var;
    if (!func.is_none()) c.func = func;
    c.matches_all = obj(entry[py::int_(3)]).ptr() == Py_True;
    return c;
}

namespace {

obj need_var(const Compiled &c, py::handle key) {
    if (!c.var)
        pn::raise(PyExc_IndexError, pn::concat_str({"'", key, "' has no named group to name its variable"}));
    return c.var;
}

bool matches_start(const Compiled &c, py::handle key) {
    if (c.matches_all) return true;
    obj text = pn::text_of(key);
    return !c.pattern.attr(PN_STR("match"))(text).is_none();
}

bool is_error(py::error_already_set &e, py::handle kind) { return e.matches(kind); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The source walk

// One branch of a walk through regular-expression keys. Variables and keys are stored innermost
// first (each enclosing level appends its own), so position i from the back is the i-th
// regular-expression key of the path.
struct Branch {
    Keys vars, keys;
    obj output;
    bool key_only = false;

    // Position of the first occurrence of `var` from the outermost key, or -1.
    long find(py::handle var) const {
        for (long i = (long)vars.size() - 1; i >= 0; --i)
            if (pn::equal(vars[i], var)) return i;
        return -1;
    }
    std::vector<obj> outer_vars() const { return {vars.rbegin(), vars.rend()}; }
    std::vector<obj> outer_keys() const { return {keys.rbegin(), keys.rend()}; }
};

struct Found {
    bool multi = false;
    obj value;  // !multi: the value at the end of the path
    std::vector<Branch> branches;
};

// A key that the output lacks, recorded without an exception; raised only if the whole walk fails.
struct Miss {
    enum Kind { NONE, NAME, KEY, TYPE } kind = NONE;
    obj item, out;
    // records the miss; false, for the walk to return
    bool at(Kind k, const obj &what, const obj &where = obj()) {
        kind = k;
        item = what;
        out = where;
        return false;
    }
};

namespace {

[[noreturn]] void raise_miss(const Miss &m) {
    if (m.kind == Miss::KEY)
        pn::raise(PyExc_KeyError, py::str(pn::concat_str({m.item, " is not a valid key for ", m.out})));
    if (m.kind == Miss::TYPE)
        pn::raise(
            PyExc_TypeError,
            py::str(pn::concat_str({"Attribute substitution is only possible for 'self' object, not for '",
                                    m.item, "' object"})));
    pn::raise(PyExc_NameError, py::str(pn::concat_str({"Cannot find '", m.item, "' in '", m.out, "'"})));
}

// The callables of a leaf's function-mode key, checked when it is first used.
obj callable_for(py::handle callables, py::handle name) {
    int has = PySequence_Contains(callables.ptr(), name.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has)
        pn::raise(PyExc_ValueError,
                  pn::concat_str({"'", name, "' is not defined in 'callables' dictionary"}));
    return pn::steal(PyObject_GetItem(callables.ptr(), name.ptr()));
}

// One entry of what a level's items() gave: a (key, value) pair, a tuple or a list of two; a
// mapping whose items() gives anything else is refused.
void item_pair(py::handle pair, obj &key, obj &value) {
    PyObject *p = pair.ptr();
    if ((PyTuple_Check(p) && PyTuple_GET_SIZE(p) == 2) || (PyList_Check(p) && PyList_GET_SIZE(p) == 2)) {
        key = pn::borrow(PySequence_Fast_GET_ITEM(p, 0));
        value = pn::borrow(PySequence_Fast_GET_ITEM(p, 1));
        return;
    }
    std::string type = Py_TYPE(p)->tp_name;
    std::string given = PyTuple_Check(p) || PyList_Check(p)
                            ? "a " + type + " of " + std::to_string(PySequence_Fast_GET_SIZE(p)) + " items"
                            : "'" + type + "'";
    pn::raise(PyExc_TypeError, "items() of a parser output must give (key, value) pairs, not " + given);
}

}  // namespace

const Walker::KeyInfo &Walker::key_info(py::handle item) {
    for (const KeyInfo &k : known)
        if (k.key.ptr() == item.ptr()) return k;
    KeyInfo k;
    k.key = pn::borrow(item);
    k.compiled = compile_key(item, PyExc_Exception, false);
    k.var = need_var(k.compiled, item);
    int monitored = PySequence_Contains(monitor.ptr(), k.var.ptr());
    if (monitored < 0) throw py::error_already_set();
    k.monitored = monitored;
    known.push_back(std::move(k));
    return known.back();
}

// output[key], or null on any failure of the lookup (an Exception; others propagate).
obj Walker::lookup(py::handle output, py::handle key) {
    if (PyDict_CheckExact(output.ptr())) {
        PyObject *v = PyDict_GetItemWithError(output.ptr(), key.ptr());
        if (v) return pn::borrow(v);
        if (!PyErr_Occurred()) return obj();
    } else {
        PyObject *v = PyObject_GetItem(output.ptr(), key.ptr());
        if (v) return pn::own(v);
    }
    py::error_already_set e;
    if (!pn::is_exception(e)) throw e;
    return obj();
}

bool Walker::single(py::handle output, const std::vector<obj> &src, size_t pos, Found &out, Miss &miss) {
    obj cur = pn::borrow(output);
    for (size_t i = pos; i < src.size(); ++i) {
        const obj &key = src[i];
        if (starts_with(key, "(")) return multi(key, cur, src, i + 1, out, miss);
        obj next;
        if (starts_with(key, "{")) {
            if (!contains_text(key, "self.")) return miss.at(Miss::TYPE, key);
            obj filled = format_self(key, parent);
            next = lookup(cur, filled);
            if (!next) return miss.at(Miss::KEY, filled, cur);
        } else {
            next = lookup(cur, key);
            if (!next) return miss.at(Miss::NAME, key, cur);
        }
        cur = next;
    }
    out.multi = false;
    out.value = cur;
    return true;
}

bool Walker::multi(py::handle item, py::handle output, const std::vector<obj> &src, size_t pos, Found &out,
                   Miss &miss) {
    pn::RecursionGuard guard(" while walking an ops source path");
    const KeyInfo &info = key_info(item);
    const Compiled &c = info.compiled;
    const obj &var = info.var;
    out.multi = true;
    out.branches.clear();

    // the level's entries, held: a callable or a key's own methods may change the level
    std::vector<std::pair<obj, obj>> entries;
    obj items;
    if (PyDict_CheckExact(output.ptr())) {
        entries.reserve(PyDict_GET_SIZE(output.ptr()));
        PyObject *key, *value;
        Py_ssize_t at = 0;
        while (PyDict_Next(output.ptr(), &at, &key, &value))
            entries.emplace_back(pn::borrow(key), pn::borrow(value));
    } else {
        try {
            items = pn::steal(PySequence_List(output.attr(PN_STR("items"))().ptr()));
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            // a level that is no dictionary: the rest of the path from it gives the branch's
            // key, and the branch has no value of its own
            Found rest;
            if (!single(output, src, pos, rest, miss)) return false;
            Branch b;
            b.vars.push_back(var);
            b.keys.push_back(rest.multi ? to_options(rest) : rest.value);
            b.output = RemoveMarker.obj();
            b.key_only = true;
            out.branches.push_back(std::move(b));
            return true;
        }
        entries.reserve(PyList_GET_SIZE(items.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            obj key, value;
            item_pair(py::handle(PyList_GET_ITEM(items.ptr(), i)), key, value);
            entries.emplace_back(std::move(key), std::move(value));
        }
    }
    size_t own = 0;
    out.branches.reserve(entries.size());
    for (auto &[key, value] : entries) {
        obj taken;
        if (c.func) {
            taken = callable_for(callables, c.func)(key);
        } else {
            taken = matches_start(c, key) ? key : obj(py::none());
        }
        if (taken.is_none()) continue;
        Found sub;
        Miss skipped;
        bool ok;
        try {
            ok = single(value, src, pos, sub, skipped);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e) || is_error(e, PyExc_ValueError) || is_error(e, G["InvalidDest"])) throw;
            continue;
        }
        if (!ok) continue;
        if (sub.multi) {
            for (Branch &b : sub.branches) {
                b.vars.push_back(var);
                b.keys.push_back(taken);
                out.branches.push_back(std::move(b));
            }
        } else {
            Branch b;
            b.vars.push_back(var);
            b.keys.push_back(taken);
            b.output = sub.value;
            out.branches.push_back(std::move(b));
            ++own;
        }
    }
    if (info.monitored && own > 1 && out.branches.size() > 1) {
        pn::raise(
            G["InvalidDest"],
            pn::concat_str({"'", var,
                            "' was not provided in 'dest' but was provided in 'src'. This is only valid if '",
                            var, "' only returned one branch of value, but it has ",
                            std::to_string(out.branches.size()).c_str(), " branches"}));
    }
    return true;
}

obj Walker::to_options(const Found &f) {
    obj opts = AttributesOptionsCls.obj()();
    obj items = opts.attr(PN_STR("items"));
    for (const Branch &b : f.branches) {
        obj option = AttributeOptionCls.obj()(b.vars.back(), b.keys.back());
        option.attr(PN_STR("variables")) = deque_of(b.outer_vars());
        option.attr(PN_STR("key")) = deque_of(b.outer_keys());
        option.attr(PN_STR("output")) = b.output;
        items.attr(PN_STR("append"))(option);
    }
    return opts;
}

Walker walker_of(py::handle leaf) {
    Walker w;
    w.leaf = pn::borrow(leaf);
    w.parent = leaf.attr(PN_STR("parent"));
    w.callables = leaf.attr(PN_STR("callables"));
    obj monitor = pn::getattr_opt(leaf, PN_STR("monitor_groups"));
    w.monitor = monitor ? monitor : obj(py::set());
    return w;
}

namespace {

Found from_options(py::handle output) {
    Found f;
    if (!pn::is_instance(output, AttributesOptionsCls.get())) {
        f.value = pn::borrow(output);
        return f;
    }
    f.multi = true;
    for (py::handle option : output.attr(PN_STR("items"))) {
        Branch b;
        std::vector<obj> vars = vector_of(option.attr(PN_STR("variables")));
        std::vector<obj> keys = vector_of(option.attr(PN_STR("key")));
        b.vars.assign(vars.rbegin(), vars.rend());
        b.keys.assign(keys.rbegin(), keys.rend());
        b.output = option.attr(PN_STR("output"));
        b.key_only = b.output.is(RemoveMarker.get());
        f.branches.push_back(std::move(b));
    }
    return f;
}

// ---------------------------------------------------------------------------------------------
// The destination

struct Placed {
    Keys path;
    obj value;
};

// The leaf_dict of each level that the branch tree being built holds, so that recording a value
// costs no attribute lookup.
using Records = std::unordered_map<PyObject *, obj>;

// Insert one branch's value along its path into the tree of the branches that come after it.
void insert_branch(py::handle tree, Records &records, const Keys &path, py::handle value, py::handle cmd) {
    obj level = pn::borrow(tree);
    size_t n = path.size();
    for (size_t i = 0; i < n; ++i) {
        const obj &key = path[i];
        PyObject *got = PyDict_GetItemWithError(level.ptr(), key.ptr());
        if (!got && PyErr_Occurred()) throw py::error_already_set();
        obj existing = got ? pn::borrow(got) : obj();
        if (i + 1 < n) {
            if (!existing) {
                obj ld;
                obj fresh = new_cmddict(&ld);
                if (PyDict_SetItem(level.ptr(), key.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
                records[fresh.ptr()] = ld;
                level = fresh;
            } else if (PyDict_Check(existing.ptr())) {
                level = existing;
            } else {
                merge_conflict(key, existing);
            }
            continue;
        }
        if (!existing) {
            if (PyDict_SetItem(level.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
            if (PyDict_Check(value.ptr())) continue;
            auto found = records.find(level.ptr());
            if (found == records.end()) {
                record(level, key, cmd);
            } else if (PyDict_SetItem(found->second.ptr(), key.ptr(), cmd.ptr()) < 0) {
                throw py::error_already_set();
            }
        } else if (PyDict_Check(existing.ptr()) && PyDict_Check(value.ptr())) {
            merge_dict(existing, value);
        } else if (!pn::truthy(pn::rich_compare(existing, value, Py_EQ))) {
            merge_conflict(key, existing);
        }
    }
}

// action(value); the identity that a leaf without an action holds is not called.
obj apply(py::handle action, py::handle value) {
    if (action.ptr() == IdentityFn.ptr()) return pn::borrow(value);
    return pn::borrow(action)(value);
}

// What the destination keys make of a walk's result: with no keys left, one value stored as it
// is (`whole`); otherwise one path and one value per surviving branch, in branch order.
struct Layout {
    obj cmd;
    bool whole = false;
    obj value;
    std::vector<Placed> placed;
};

// Steps 1-4 of building the destination: everything but joining the branches into one tree.
Layout lay_out(Walker &w, const std::vector<obj> &dest, Found &found) {
    obj action = w.leaf.attr(PN_STR("action"));
    Layout out;
    out.cmd = w.leaf.attr(PN_STR("cmd"));

    // 1-2. the branches that survive the destination's regular-expression keys
    std::vector<Branch *> alive;
    Branch plain;
    if (!found.multi) {
        plain.output = found.value;
        alive.push_back(&plain);
    } else {
        if (found.branches.empty())
            pn::raise(PyExc_Exception, pn::concat_str({"No matching output for '", deque_of(dest), "'"}));
        for (Branch &b : found.branches) alive.push_back(&b);
        for (const obj &key : dest) {
            if (!starts_with(key, "(?")) continue;
            Compiled c = compile_key(key, PyExc_ValueError);
            obj var = need_var(c, key);
            std::vector<Branch *> kept;
            for (Branch *b : alive) {
                long at = b->find(var);
                if (at < 0)
                    pn::raise(PyExc_ValueError,
                              pn::concat_str({"'", var, "' is not in the possible group of choice: '",
                                              deque_of(b->outer_vars()), "'"}));
                const obj &taken = b->keys[at];
                if (c.func) {
                    callable_for(w.callables, c.func);
                    if (!taken.is_none()) kept.push_back(b);
                } else if (matches_start(c, taken)) {
                    kept.push_back(b);
                }
            }
            alive.swap(kept);
        }
    }

    // 3. no keys left: the value itself
    if (dest.empty()) {
        if (found.multi && alive.size() > 1)
            pn::raise(G["InvalidDest"],
                      "The output contains more than 1 branch, but no regex was provided in the dest");
        Branch *b = alive.front();
        // a branch without a value of its own stores what its source level held
        out.whole = true;
        out.value = apply(action, b->key_only ? b->keys.front() : b->output);
        return out;
    }

    // 4. one path and one stored value per branch, in branch order
    std::vector<Placed> &placed = out.placed;
    placed.resize(alive.size());
    size_t last = dest.size() - 1;
    for (size_t i = 0; i < dest.size(); ++i) {
        const obj &key = dest[i];
        if (starts_with(key, "(?")) {
            Compiled c = compile_key(key, found.multi ? PyExc_ValueError : PyExc_Exception);
            obj var = need_var(c, key);
            if (!found.multi)
                pn::raise(PyExc_Exception,
                          pn::concat_str({"'", key,
                                          "' of 'dest' takes its key from a regular-expression "
                                          "key of 'src', and 'src' has none"}));
            for (size_t j = 0; j < alive.size(); ++j) {
                Branch *b = alive[j];
                long at = b->find(var);
                if (at < 0)
                    pn::raise(PyExc_ValueError,
                              pn::concat_str({"'", var, "' is not in the possible group of choice: '",
                                              deque_of(b->outer_vars()), "'"}));
                const obj &taken = b->keys[at];
                if (i < last) {
                    placed[j].path.push_back(taken);
                } else if (b->key_only && at == 0) {
                    // the key becomes the value under the keys before it; with no key before it
                    // there is nowhere to keep it, which is refused rather than dropped
                    if (placed[j].path.empty())
                        pn::raise(
                            G["InvalidDest"],
                            pn::concat_str({"'", var,
                                            "' of 'src' reached a level that is not a dictionary, and '", key,
                                            "' is the only key of 'dest' after the attribute: there is no "
                                            "key to store its value under"}));
                    placed[j].value = apply(action, taken);
                } else {
                    // a branch without a value of its own stores what its source level held
                    placed[j].path.push_back(taken);
                    placed[j].value = apply(action, b->key_only ? b->keys.front() : b->output);
                }
            }
            continue;
        }
        obj word = starts_with(key, "{") ? format_self(key, w.parent) : key;
        for (size_t j = 0; j < alive.size(); ++j) {
            placed[j].path.push_back(word);
            if (i == last) {
                Branch *b = alive[j];
                placed[j].value = apply(action, b->key_only ? b->keys.front() : b->output);
            }
        }
    }

    return out;
}

// Step 5: the branches joined into one tree, the last branch first.
obj tree_of(const Layout &lay) {
    if (lay.whole) return lay.value;
    if (lay.placed.empty()) return py::dict();
    Records records;
    obj root_records;
    obj tree = new_cmddict(&root_records);
    records[tree.ptr()] = root_records;
    for (size_t j = lay.placed.size(); j-- > 0;) {
        const Placed &p = lay.placed[j];
        insert_branch(tree, records, p.path, stored_copy(p.value, lay.cmd), lay.cmd);
    }
    return tree;
}

obj build_dest(Walker &w, const std::vector<obj> &dest, Found &found) {
    return tree_of(lay_out(w, dest, found));
}

// Join the branches of a leaf straight into the structure that the ops object holds, when the
// running build made it: the result is the one that building the leaf's tree and merging
// it into a copy gives, without making the tree. False, with the structure as it was, where that
// cannot be told in advance (a conflict, a level of a foreign type, an error): the caller then takes
// the long way, which raises what it should.
bool join_in_place(py::handle current, const Layout &lay) {
    InPlaceMerge merge(lay.cmd);
    try {
        for (size_t j = lay.placed.size(); j-- > 0;) {
            const Placed &p = lay.placed[j];
            obj value = stored_copy(p.value, lay.cmd);
            if (!merge.insert(current, p.path, value)) {
                merge.undo();
                return false;
            }
        }
    } catch (py::error_already_set &e) {
        merge.undo();
        if (!pn::is_exception(e)) throw;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Paths

bool is_regex_group_key(py::handle key) { return starts_with(key, "(?P"); }

}  // namespace

obj regex_groups(py::handle items) {
    py::set out;
    for (py::handle key : items) {
        if (!pn::is_text(key) || !is_regex_group_key(key)) continue;
        Compiled c = compile_key(key, PyExc_ValueError);
        if (c.var) pn::add(out, c.var);
    }
    return out;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Leaf methods

obj identity(pn::Call &c) { return pn::borrow(c["value"]); }

obj Leaf_init(pn::Call &c) {
    py::handle self = c.self();
    py::dict kwargs = c.kwargs();
    self.attr(PN_STR("pcall_kwargs")) = py::dict();
    self.attr(PN_STR("cmd")) = c["cmd"];
    self.attr(PN_STR("command")) = c["command"];
    self.attr(PN_STR("device")) = c["device"];
    self.attr(PN_STR("kwargs")) = kwargs;
    // the canonical text of the keyword arguments: names sorted, values in their text form
    if (PyDict_GET_SIZE(kwargs.ptr()) == 0) {
        self.attr(PN_STR("_str_kwargs")) = py::str("");
    } else {
        obj names = pn::steal(PyDict_Keys(kwargs.ptr()));
        if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
        py::list parts;
        for (py::handle name : names)
            parts.append(pn::concat_str({"'", name, "':'", obj(kwargs[name]), "'"}));
        self.attr(PN_STR("_str_kwargs")) = pn::concat_str({"{", py::str(",").attr("join")(parts), "}"});
    }
    self.attr(PN_STR("outputs")) = c["outputs"];
    self.attr(PN_STR("_keys")) = c["keys"];
    py::handle src = c["src"], dest = c["dest"];
    if (pn::assertions_enabled() && !PyUnicode_CheckExact(src.ptr()))
        pn::raise(PyExc_AssertionError, pn::concat_str({"'Leaf' 'src' needs to be a 'str'. ", src,
                                                        " is of type '", type_text(src), "'"}));
    self.attr(PN_STR("dest")) = dest;
    self.attr(PN_STR("src")) = src;
    self.attr(PN_STR("parent")) = c["parent"];
    self.attr(PN_STR("_made")) = py::bool_(false);
    py::handle callables = c["callables"];
    self.attr(PN_STR("callables")) = (!callables.is_none() && pn::truthy(callables))
                                         ? pn::borrow(callables)
                                         : obj(py::dict());
    if (pn::assertions_enabled() && !PyUnicode_CheckExact(dest.ptr()))
        pn::raise(PyExc_AssertionError, pn::concat_str({"'Leaf' 'dest' needs to be a 'str'. ", dest,
                                                        " is of type '", type_text(dest), "'"}));
    self.attr(PN_STR("attributes")) = c["attributes"];
    py::handle action = c["action"];
    self.attr(PN_STR("action")) = action.is_none() ? IdentityFn.obj() : pn::borrow(action);
    return py::none();
}

obj Leaf_normalize(pn::Call &c) {
    py::handle self = c.self(), callables = c["callables"];
    self.attr(PN_STR("_made")) = py::bool_(true);
    self.attr(PN_STR("src")) = str_to_list(self.attr(PN_STR("src")));
    self.attr(PN_STR("dest")) = str_to_list(self.attr(PN_STR("dest")));
    if (callables.is_none() || !pn::truthy(callables)) return py::none();
    callables.attr(PN_STR("update"))(self.attr(PN_STR("callables")));
    self.attr(PN_STR("callables")) = callables;
    return py::none();
}

// The first entry of a deque equal to `old` becomes `now`; false when there is none.
bool replace_first(py::handle queue, py::handle old, py::handle now) {
    Py_ssize_t i = 0;
    for (py::handle item : queue) {
        if (pn::equal(item, old)) {
            if (PyObject_SetItem(queue.ptr(), py::int_(i).ptr(), now.ptr()) < 0)
                throw py::error_already_set();
            return true;
        }
        ++i;
    }
    return false;
}

obj Leaf_validate(pn::Call &c) {
    py::handle self = c.self();
    obj attributes = self.attr(PN_STR("attributes"));
    if (attributes.is_none() || !pn::truthy(attributes)) return py::bool_(true);
    obj parent = self.attr(PN_STR("parent"));
    obj callables = self.attr(PN_STR("callables"));
    py::list trail;
    for (py::handle att : attributes) {
        obj att_keys = pn::steal(PySequence_List(str_to_list(att).ptr()));
        obj dest = self.attr(PN_STR("dest"));
        obj dest_keys = pn::steal(PySequence_List(dest.ptr()));
        Py_ssize_t na = PyList_GET_SIZE(att_keys.ptr()), nd = PyList_GET_SIZE(dest_keys.ptr());
        bool given_up = false;
        for (Py_ssize_t i = 0; i < std::min(na, nd) && !given_up; ++i) {
            obj a = pn::borrow(PyList_GET_ITEM(att_keys.ptr(), i));
            obj d = pn::borrow(PyList_GET_ITEM(dest_keys.ptr(), i));
            if (starts_with(d, "{")) d = format_self(d, parent);
            if (pn::equal(a, d)) {
                trail.append(pn::concat_str({"[", a, "]"}));
                continue;
            }
            if (starts_with(a, "(")) {
                Compiled ca = compile_key(a, PyExc_ValueError);
                if (!starts_with(d, "(")) {
                    if (!matches_start(ca, d)) given_up = true;
                } else if (!pn::equal(a, PN_STR("(.*)"))) {
                    given_up = true;
                }
                continue;
            }
            if (starts_with(d, "(?P")) {
                Compiled cd = compile_key(d, PyExc_ValueError);
                if (matches_start(cd, a)) {
                    replace_first(dest, d, a);
                    obj src = self.attr(PN_STR("src"));
                    if (!replace_first(src, d, a)) {
                        obj err =
                            pn::make_exc(PyExc_ValueError, pn::concat_str({"'", d, "' is not in deque"}));
                        pn::raise_from(PyExc_ValueError,
                                       pn::concat_str({"'", d, "' does not exists in 'src' ", src}), err);
                    }
                    continue;
                }
                if (cd.func) {
                    int has = PySequence_Contains(callables.ptr(), cd.func.ptr());
                    if (has < 0) throw py::error_already_set();
                    if (has) continue;
                }
                given_up = true;
                continue;
            }
            given_up = true;
        }
        if (given_up) continue;
        if (na <= nd) return py::str("").attr("join")(trail);
    }
    return py::none();
}

obj Leaf_get_regex_groups(pn::Call &c) { return regex_groups(c["items"]); }

obj Leaf_make(pn::Call &c) {
    py::handle self = c.self();
    obj src = self.attr(PN_STR("src")), dest = self.attr(PN_STR("dest"));
    obj src_groups = regex_groups(src), dest_groups = regex_groups(dest);
    self.attr(PN_STR("monitor_groups")) = pn::steal(PyNumber_Subtract(src_groups.ptr(), dest_groups.ptr()));

    Walker w = walker_of(self);
    std::vector<obj> src_keys = vector_of(src);
    std::vector<obj> dest_keys = vector_of(dest);
    if (build_directly(self, w, src_keys, dest_keys)) return py::none();

    Found found;
    Miss miss;
    if (!w.single(self.attr(PN_STR("output")), src_keys, 0, found, miss)) raise_miss(miss);

    if (dest_keys.empty()) pn::raise(PyExc_IndexError, "pop from an empty deque");
    obj name = dest_keys.front();
    dest_keys.erase(dest_keys.begin());
    Layout lay = lay_out(w, dest_keys, found);

    obj parent = w.parent;
    obj keys = self.attr(PN_STR("_keys"));
    // the attribute `name` of the ops object set to `value`, and the name noted
    auto set_leaf = [&](py::handle value) {
        if (PyObject_SetAttr(parent.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
        keys.attr(PN_STR("append"))(name);
    };
    // a failure of `body`, which sets the attribute, is the ops object's ValueError
    auto setting = [&](auto &&body) {
        try {
            body();
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            pn::raise_from(PyExc_ValueError, pn::concat_str({"Cannot set ", name, " to the object"}),
                           e.value());
        }
    };
    // a value stored whole is the action's result or the parser's own output, which others hold
    if (lay.whole) handed_out(lay.value);
    obj current;
    try {
        current = pn::steal(PyObject_GetAttr(parent.ptr(), name.ptr()));
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        set_leaf(tree_of(lay));
        return py::none();
    }
    if (!lay.whole && run_made(current) && owned_type(current) && join_in_place(current, lay)) {
        setting([&] { set_leaf(current); });
        return py::none();
    }
    obj ret = tree_of(lay);
    for (py::handle side : {py::handle(current), py::handle(ret)})
        if (!PyDict_Check(side.ptr()))
            pn::raise(PyExc_ValueError,
                      pn::concat_str({"'", side, "' cannot be merged as it is not a dictionary but of type '",
                                      type_text(side), "'."}));
    setting([&] {
        obj merged = merge_into_copy(current, ret);
        current = obj();
        set_leaf(merged);
    });
    return py::none();
}

obj Leaf_build_dest(pn::Call &c) {
    Walker w = walker_of(c.self());
    Found found = from_options(c["output"]);
    return build_dest(w, vector_of(c["dest"]), found);
}

obj Leaf_parse_single_src(pn::Call &c) {
    Walker w = walker_of(c.self());
    Found found;
    Miss miss;
    if (!w.single(c["output"], vector_of(c["src"]), 0, found, miss)) raise_miss(miss);
    return found.multi ? w.to_options(found) : found.value;
}

obj Leaf_parse_multi_src(pn::Call &c) {
    Walker w = walker_of(c.self());
    Found found;
    Miss miss;
    if (!w.multi(c["item"], c["output"], vector_of(c["src"]), 0, found, miss)) raise_miss(miss);
    return w.to_options(found);
}

// ---------------------------------------------------------------------------------------------
// Match collections

obj Options_init(pn::Call &c) {
    c.self().attr(PN_STR("items")) = py::list();
    return py::none();
}

obj Options_create_branch(pn::Call &c) {
    c.self().attr(PN_STR("items")).attr(PN_STR("append"))(AttributeOptionCls.obj()(c["var"], c["key"]));
    return py::none();
}

obj Option_init(pn::Call &c) {
    py::handle self = c.self();
    py::list v, k;
    v.append(c["var"]);
    k.append(c["key"]);
    self.attr(PN_STR("variables")) = G["deque"](v);
    self.attr(PN_STR("key")) = G["deque"](k);
    self.attr(PN_STR("output")) = py::none();
    return py::none();
}

}  // namespace

bool starts_with(py::handle key, const char *prefix) {
    if (!PyUnicode_Check(key.ptr())) return false;
    Py_ssize_t n = (Py_ssize_t)std::char_traits<char>::length(prefix);
    if (PyUnicode_GET_LENGTH(key.ptr()) < n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ_CHAR(key.ptr(), i) != (Py_UCS4)(unsigned char)prefix[i]) return false;
    return true;
}

namespace {

// The keys of the path texts split so far (the split is a function of the text alone), up to a
// bound: a program may make its paths as it goes.
pn::Holder PathCache;
constexpr Py_ssize_t PathCacheSize = 4096;

// Split a path into its keys: regular-expression groups are kept whole (brackets inside them
// included), keys with blanks stay one key, square brackets separate keys.
obj str_to_list(py::handle text) {
    bool cached = PyUnicode_CheckExact(text.ptr());
    if (cached) {
        PyObject *keys = PyDict_GetItemWithError(PathCache.ptr(), text.ptr());
        if (keys) return G["deque"](py::handle(keys));
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::str s = pn::borrow<py::str>(text);
    std::vector<std::pair<Py_ssize_t, obj>> groups;
    for (py::handle m : Fixed.group.get().attr(PN_STR("findall"))(s)) {
        Py_ssize_t pos = s.attr("find")(m).cast<Py_ssize_t>();
        Py_ssize_t len = PyUnicode_GET_LENGTH(m.ptr());
        groups.emplace_back(pos, pn::borrow(m));
        s = py::str(pn::concat_str({obj(s[py::slice(0, pos, 1)]), obj(py::str(" ") * py::int_(len)),
                                    obj(s[py::slice(pos + len, PY_SSIZE_T_MAX, 1)])}));
    }
    py::dict shields;
    for (py::handle m : Fixed.spaced_key.get().attr(PN_STR("findall"))(s)) {
        obj key = m.attr("replace")("]", "");
        obj shield = key.attr("replace")(" ", "~");
        shields[shield] = key;
        s = s.attr("replace")(key, shield);
    }
    s = s.attr("replace")("[", " ").attr("replace")("]", " ");
    for (auto &g : groups) {
        Py_ssize_t len = PyUnicode_GET_LENGTH(g.second.ptr());
        s = py::str(pn::concat_str({obj(s[py::slice(0, g.first, 1)]), g.second,
                                    obj(s[py::slice(g.first + len, PY_SSIZE_T_MAX, 1)])}));
    }
    py::list keys;
    for (py::handle piece : s.attr("split")()) {
        PyObject *key = PyDict_GetItemWithError(shields.ptr(), piece.ptr());
        if (!key && PyErr_Occurred()) throw py::error_already_set();
        keys.append(key ? py::handle(key) : piece);
    }
    if (cached) {
        if (PyDict_GET_SIZE(PathCache.ptr()) >= PathCacheSize) PyDict_Clear(PathCache.ptr());
        obj frozen = pn::steal(PyList_AsTuple(keys.ptr()));
        if (PyDict_SetItem(PathCache.ptr(), text.ptr(), frozen.ptr()) < 0) throw py::error_already_set();
    }
    return G["deque"](keys);
}

}  // namespace

void register_leaf(py::module_ m) {
    PathCache.set(py::dict());
    IdentityFn.set(pn::def_function(m, "_identity", "(value)", identity,
                                    "The value itself: the action of a leaf declared without one."));
    {
        pn::ClassBuilder b(m, "Leaf");
        b.doc(
            "One copy rule: run `cmd` on `device`, take the values at `src` of its output, store them at "
            "`dest` of the ops object.");
        b.def("__init__",
              "(self, *, parent, cmd, device, src, dest, attributes, outputs, keys=None, callables=None, "
              "action=None, command='', **kwargs)",
              Leaf_init);
        b.def_static(
            "_str_to_list", "(string)", [](pn::Call &c) { return str_to_list(c["string"]); },
            "The keys of a path text, as a deque.");
        b.def(
            "_validate", "(self)", Leaf_validate,
            "Whether the leaf serves one of the requested attribute paths (narrowing its regular-expression "
            "keys to the keys they ask for).");
        b.def("_normalize", "(self, callables)", Leaf_normalize,
              "Turn the paths into key lists and share the ops object's callables.");
        b.def("_get_regex_groups", "(self, items)", Leaf_get_regex_groups,
              "The names of the named groups of the regular-expression keys among `items`.");
        b.def("make", "(self)", Leaf_make, "Copy the leaf's values from its output into the ops object.");
        b.def("_build_dest", "(self, dest, output)", Leaf_build_dest,
              "Lay out what the source walk found along the destination keys.");
        b.def("_parse_single_src", "(self, output, src, option=None)", Leaf_parse_single_src,
              "Walk the source keys through `output`.");
        b.def("_parse_multi_src", "(self, item, output, src, option)", Leaf_parse_multi_src,
              "Walk the source from the regular-expression key `item`: one branch per accepted key.");
        LeafCls.set(b.finish());
        LeafMakeFn.set(LeafCls.obj().attr("__dict__")["make"]);
    }
    {
        pn::ClassBuilder b(m, "AttributesOptions");
        b.doc("The branches that a source walk through regular-expression keys found.");
        b.def("__init__", "(self)", Options_init);
        b.def("create_branch", "(self, var, key)", Options_create_branch);
        AttributesOptionsCls.set(b.finish());
    }
    {
        pn::ClassBuilder b(m, "AttributeOption");
        b.doc("One branch: the variables met, the key each took, and the value found.");
        b.def("__init__", "(self, var, key)", Option_init);
        AttributeOptionCls.set(b.finish());
    }
}

}  // namespace pelorin::ops::base::maker
