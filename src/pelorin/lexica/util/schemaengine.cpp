// The schema engine: Schema, its words (Any, Optional, Or, And, Use) and Path.
//
// A schema is compiled once, when the Schema is made, into a tree of nodes; validation walks the
// data against that tree. Failures inside the walk are plain records (no Python exception), so
// that alternatives (Or, several wildcard keys, list element schemas) cost nothing to try; only
// the final failure becomes one of the parser exceptions.
#include <pelorin/native/prelude.hpp>

#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// Checks nested Python data against a schema and returns it, converted and with defaults filled
// in, or raises one parser exception. Schema's constructor builds the node tree and stores it in a
// capsule on the object; run_validate walks it with check(), which recurses through check_dict and
// check_list and shares one Ctx for the current path, the failure and the missing keys. Input
// containers are never written to: the first change makes a shallow copy. Path stands apart and
// compares key paths. These holders are filled at module init, before a schema can be compiled.
pn::Holder SchemaCls, AnyCls, OptionalCls, OrCls, AndCls, UseCls, PathCls, NoDefault, PatternCache;

// ---------------------------------------------------------------------------------------------
// The compiled schema.

struct Node;

// One literal key of a dict schema. `node` points into the arena of the Compiled that owns the
// tree, so an Entry must not outlive it.
struct Entry {
    py::object key;
    Node *node = nullptr;
    bool required = true;
    // Null and None differ here: Optional("a", default=None) stores a real None, which is filled
    // in like other defaults.
    py::object dflt;         // null: no default
    bool copy_dflt = false;  // a container: each output gets its own copy
};

// A key that is not a literal (a type, a callable or a word) with the schema for its values. Data
// keys are tried against `keynode`, their values against `node`; a Wild is never required and has
// no default.
struct Wild {
    Node *keynode = nullptr;
    Node *node = nullptr;
};

// One compiled schema element; `kind` decides which of the other fields are used. For example
// {"a": int, Optional("b", default=0): int} gives entries [a, b], index {a: 0, b: 1}, with_default
// [1] and n_required 1.
struct Node {
    enum Kind { ANY, TYPE, LITERAL, DICT, LIST, OR, AND, USE, CHECK } kind = ANY;
    py::object obj;    // TYPE: the type; LITERAL: the value; USE/CHECK: the callable
    py::object word;   // the schema object itself, for messages
    py::object index;  // DICT: literal key -> position in entries
    std::vector<Entry> entries;
    std::vector<Wild> wilds;
    // Positions in `entries`, not pointers, because the vector moves its elements as it grows.
    std::vector<size_t> with_default;
    size_t n_required = 0;
    // LIST: the element schemas; OR and AND: the alternatives or steps, in the order given.
    std::vector<Node *> kids;
};

// Owns every node of one schema. Nodes refer to each other by raw pointer, so a schema that
// contains itself makes no ownership cycle, and the whole tree goes when the arena does.
struct Compiled {
    // Each node has its own allocation, so a Node pointer stays valid while compiling children
    // makes this vector grow.
    std::vector<std::unique_ptr<Node>> arena;
    std::unordered_map<PyObject *, Node *> memo;  // dict/list schemas by identity (cycles allowed)
    Node *root = nullptr;

    // The node keeps a reference to `word`. Besides serving messages, that keeps the address of a
    // memoised object from being reused by another object during compilation.
    Node *make(Node::Kind k, py::handle word) {
        arena.push_back(std::make_unique<Node>());
        Node *n = arena.back().get();
        n->kind = k;
        n->word = pn::borrow(word);
        return n;
    }
};

// Path is left out on purpose of the check: it is not a schema word, and a Path instance is
// treated like any other value.
bool is_word(py::handle o) {
    for (const pn::Holder *cls : {&SchemaCls, &AnyCls, &OptionalCls, &OrCls, &AndCls, &UseCls})
        if (pn::is_instance(o, cls->get())) return true;
    return false;
}

// Values that cannot change: a default of one of these is shared by every output it fills.
bool is_atomic(py::handle v) {
    PyObject *o = v.ptr();
    return o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
           PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyComplex_CheckExact(o);
}

// Literal keys are found by equality through the index; the rest become wildcards that are tried
// one by one. A string, a number, None or a tuple is literal, while `str`, a function or Any() is
// not.
bool is_literal_key(py::handle k) {
    return !PyType_Check(k.ptr()) && !PyCallable_Check(k.ptr()) && !is_word(k);
}

Compiled *capsule_compiled(py::handle self);

Node *compile(Compiled &c, py::handle s);

// Splits the keys of a dict schema into literal entries and wildcards, unwrapping Optional on the
// way, and compiles the value schemas.
Node *compile_dict(Compiled &c, py::handle s) {
    Node *n = c.make(Node::DICT, s);
    // Registered before the values are compiled: a dict that contains itself then finds this node
    // in compile() instead of recursing forever.
    c.memo[s.ptr()] = n;
    n->index = py::dict();
    PyObject *k, *v;
    // Work on a list of the items, which holds keys and values: the attribute reads and reprs
    // below can run Python code that changes the schema dict.
    py::list items = pn::steal(PyDict_Items(s.ptr()));
    for (py::handle kv : items) {
        k = PyTuple_GET_ITEM(kv.ptr(), 0);
        v = PyTuple_GET_ITEM(kv.ptr(), 1);
        py::object key = pn::borrow(k);
        bool required = true;
        py::object dflt;
        if (pn::is_instance(key, OptionalCls.get())) {
            required = false;
            py::object d = key.attr("default");
            // Compared by identity with the sentinel, so that every value a user can pass, None
            // included, counts as a default.
            if (d.ptr() != NoDefault.ptr()) dflt = d;
            key = key.attr("key");
            if (pn::is_instance(key, OptionalCls.get())) key = key.attr("key");
        }
        if (is_literal_key(key)) {
            // "a" and Optional("a") are different keys of the schema dict but the same literal
            // once unwrapped, so duplicates can occur here.
            if (PyDict_Contains(n->index.ptr(), key.ptr()) == 1) {
                pn::raise(PyExc_TypeError,
                          pn::concat_str({"schema key ", py::repr(key), " appears more than once"}));
            }
            Entry e;
            e.key = key;
            e.required = required;
            e.dflt = dflt;
            e.copy_dflt = dflt && !is_atomic(dflt);
            // The position is taken before push_back, so it is the one the new entry will get; the
            // with_default line below relies on the same order.
            n->index[key] = py::int_(n->entries.size());
            if (dflt) n->with_default.push_back(n->entries.size());
            if (required) n->n_required++;
            n->entries.push_back(std::move(e));
            // Compiling the value cannot add entries to this node, since a reference back to this
            // dict returns from the memo. So back() is still the entry just pushed.
            n->entries.back().node = compile(c, pn::borrow(v));
        } else {
            // A wildcard names no single key, so there would be nothing to fill the default into.
            if (dflt) {
                pn::raise(PyExc_TypeError,
                          pn::concat_str({"a default needs a literal key, not ", py::repr(key)}));
            }
            Wild w;
            w.keynode = compile(c, key);
            w.node = compile(c, pn::borrow(v));
            n->wilds.push_back(w);
        }
    }
    return n;
}

// Turns one schema object into a node; the first test that fits decides the kind, so the order of
// tests matters. Classes are callable too and must be caught as TYPE before the callable test, and
// whatever fits nothing is a LITERAL compared by equality.
Node *compile(Compiled &c, py::handle s) {
    pn::RecursionGuard guard(" while compiling a schema");
    auto it = c.memo.find(s.ptr());
    if (it != c.memo.end()) return it->second;
    PyObject *o = s.ptr();
    if (PyDict_Check(o)) return compile_dict(c, s);
    if (PyList_Check(o)) {
        Node *n = c.make(Node::LIST, s);
        // As with dicts, the memo entry comes before the elements so that a list may contain
        // itself. An empty list schema gets no kids and accepts only an empty list.
        c.memo[o] = n;
        py::list copy = pn::steal(PySequence_List(o));
        for (py::handle item : copy) n->kids.push_back(compile(c, item));
        return n;
    }
    if (PyType_Check(o)) {
        Node *n = c.make(Node::TYPE, s);
        n->obj = pn::borrow(o);
        return n;
    }
    // A nested Schema is compiled again from its `schema` attribute into this tree. Its own
    // compiled nodes are not shared, so neither object depends on the other's lifetime.
    if (pn::is_instance(s, SchemaCls.get())) return compile(c, s.attr("schema"));
    if (pn::is_instance(s, AnyCls.get())) return c.make(Node::ANY, s);
    if (pn::is_instance(s, OrCls.get()) || pn::is_instance(s, AndCls.get())) {
        Node *n = c.make(pn::is_instance(s, OrCls.get()) ? Node::OR : Node::AND, s);
        // Needed for recursive schemas that pass through an Or or And, such as a dict whose value
        // is an Or that holds the dict again.
        c.memo[o] = n;
        py::tuple alts = s.attr("schemas");
        for (py::handle a : alts) n->kids.push_back(compile(c, a));
        return n;
    }
    if (pn::is_instance(s, UseCls.get())) {
        Node *n = c.make(Node::USE, s);
        n->obj = s.attr("callable");
        return n;
    }
    if (pn::is_instance(s, OptionalCls.get())) {
        // Reached when Optional stands anywhere but as a dictionary key, for instance as a list
        // element or inside Or; compile_dict strips it from keys before calling here.
        pn::raise(
            PyExc_TypeError,
            pn::concat_str({py::repr(s), " marks a dictionary key of a schema; it is not a value schema"}));
    }
    if (PyCallable_Check(o)) {
        Node *n = c.make(Node::CHECK, s);
        n->obj = pn::borrow(o);
        return n;
    }
    Node *n = c.make(Node::LITERAL, s);
    n->obj = pn::borrow(o);
    return n;
}

// ---------------------------------------------------------------------------------------------
// Validation.

struct Fail {
    // NONE also describes an attempt that failed only because required keys were missing; see
    // attempt(). CLASS is a failed Use() of a class, UNSUPPORTED a dict with unknown keys.
    enum Kind { NONE, TYPE, VALUE, CLASS, UNSUPPORTED } kind = NONE;
    std::vector<py::object> path;
    py::object schema, data, detail;
    // Set only for UNSUPPORTED: the list of all unknown keys of the one dict.
    py::object keys;
};

// A required key that was absent. It does not stop the walk: check() still returns true, and
// run_validate raises one error for all of them at the end.
struct Missing {
    std::vector<py::object> path;  // full path, the key last
};

// Turns the borrowed path into owned references, since a record may outlive the containers being
// walked. The extra slot is for the key that check_dict appends to a Missing path.
std::vector<py::object> snapshot(const std::vector<PyObject *> &path) {
    std::vector<py::object> out;
    out.reserve(path.size() + 1);
    for (PyObject *k : path) out.push_back(pn::borrow(k));
    return out;
}

// The state of one validation run. Whoever pushes onto `path` pops it again before returning, on
// failure too, because attempt() carries on with the next alternative from the same path.
struct Ctx {
    // The keys from the root to the value being checked. Borrowed: each is held by the container
    // being walked (dictionary keys) or by `owned` (list positions).
    std::vector<PyObject *> path;
    // List positions are fresh int objects that no container holds, so they need an owner while
    // `path` points at them. Both are pushed and popped together.
    std::vector<py::object> owned;
    Fail fail;
    std::vector<Missing> missing;

    // Records the failure at the current path and returns false, so that callers can write `return
    // c.set_fail(...)`. It clears `keys`, so an UNSUPPORTED failure has to set them afterwards.
    bool set_fail(Fail::Kind k, py::handle schema, py::handle data, py::handle detail = py::handle()) {
        fail.kind = k;
        fail.path = snapshot(path);
        fail.schema = pn::borrow(schema);
        fail.data = pn::borrow(data);
        fail.detail = detail ? pn::borrow(detail) : py::object(py::none());
        fail.keys = py::object();
        return false;
    }
};

// What an attempt left behind, so that the best of several can be restored.
struct Attempt {
    Fail fail;
    std::vector<Missing> missing;
    // How many keys deep the attempt got; fail_alternatives() compares it with the depth at which
    // the alternatives started.
    size_t depth = 0;
};

bool check(Ctx &c, Node *n, py::handle data, py::object &out);

// Run `n` on `data` as one of several alternatives: on failure the context is restored and the
// failure is handed back in `att`.
bool attempt(Ctx &c, Node *n, py::handle data, py::object &out, Attempt &att) {
    size_t mark = c.missing.size();
    py::object result;
    bool ok = check(c, n, data, result);
    // An alternative that lacks required keys counts as failed here, although check() returned
    // true.
    if (ok && c.missing.size() == mark) {
        out = std::move(result);
        return true;
    }
    att = Attempt();
    if (!ok) {
        att.fail = std::move(c.fail);
        // The path of an UNSUPPORTED failure ends at the dict, while the offending key lies one
        // level deeper. The extra 1 puts it level with a type error or a missing key in the same
        // dict.
        att.depth = att.fail.path.size() + (att.fail.kind == Fail::UNSUPPORTED ? 1 : 0);
        c.fail = Fail();
    }
    for (size_t i = mark; i < c.missing.size(); ++i) {
        att.depth = std::max(att.depth, c.missing[i].path.size());
        att.missing.push_back(std::move(c.missing[i]));
    }
    // Drops the entries moved out above; those recorded before this attempt stay.
    c.missing.resize(mark);
    return false;
}

// None of the alternatives held: report the one that got furthest into the data, or a value
// error for the whole group when all failed right here.
bool fail_alternatives(Ctx &c, std::vector<Attempt> &atts, py::handle word, py::handle data) {
    // At equal depth, an alternative that knew the key and refused its value tells more than one
    // that only lacked keys, and that more than one that did not know the key at all.
    auto rank = [](const Attempt &a) {
        // For Or({"a": int}, {"b": int}) and {"a": "x"}, the first fails with a type error at "a"
        // (depth 1, rank 2) and the second does not know "a" (depth 0 + 1, rank 0). The type error
        // is reported.
        return a.fail.kind == Fail::UNSUPPORTED ? 0 : a.fail.kind == Fail::NONE ? 1 : 2;
    };
    // Both comparisons are strict, so on a full tie the earliest alternative is kept.
    size_t best = 0;
    for (size_t i = 1; i < atts.size(); ++i)
        if (atts[i].depth > atts[best].depth ||
            (atts[i].depth == atts[best].depth && rank(atts[i]) > rank(atts[best])))
            best = i;
    // Depth no greater than the current path means that no alternative got inside the value. For
    // the Or above and the data 5, both stop at depth 0 and the error names the whole Or. An empty
    // list schema arrives here with no attempts.
    if (atts.empty() || atts[best].depth <= c.path.size()) return c.set_fail(Fail::VALUE, word, data);
    Attempt &a = atts[best];
    for (auto &m : a.missing) c.missing.push_back(std::move(m));
    if (a.fail.kind == Fail::NONE) return true;  // only missing keys: reported at the end
    c.fail = std::move(a.fail);
    return false;
}

// Tells whether a wildcard accepts a key. Only the answer is kept: failures are discarded, and a
// value converted by a Use in key position does not replace the key.
bool key_matches(Ctx &c, Node *kn, py::handle key) {
    if (kn->kind == Node::ANY) return true;
    if (kn->kind == Node::TYPE) {
        if ((PyObject *)Py_TYPE(key.ptr()) == kn->obj.ptr()) return true;
        return pn::is_instance(key, kn->obj);
    }
    Attempt att;
    py::object ignored;
    return attempt(c, kn, key, ignored, att);
}

// Finds the entry for a data key, or null when no literal equals it; `required` is written only on
// a hit. The identity scan avoids hashing in the common case, and the index then catches equal but
// distinct objects, such as 1.0 for the literal 1.
Node *literal_entry(Node *n, PyObject *k, bool &required) {
    // Keys written as literals in parser code and schemas are usually the same interned object.
    for (Entry &e : n->entries) {
        if (e.key.ptr() == k) {
            required = e.required;
            return e.node;
        }
    }
    if (n->entries.empty()) return nullptr;
    PyObject *idx = PyDict_GetItemWithError(n->index.ptr(), k);
    if (!idx) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    Entry &e = n->entries[PyLong_AsSsize_t(idx)];
    required = e.required;
    return e.node;
}

// Checks each item, then reports unknown keys, then notes missing ones, then fills defaults. A
// literal entry has priority over wildcards: if its value fails, no wildcard is tried.
bool check_dict(Ctx &c, Node *n, py::handle data, py::object &out) {
    if (!PyDict_Check(data.ptr())) return c.set_fail(Fail::TYPE, (PyObject *)&PyDict_Type, data);
    pn::RecursionGuard guard(" while validating data against a schema");
    // Made at the first change and null until then. Results go into the copy, so writing them does
    // not disturb the iteration over `data`.
    py::object copy;
    size_t seen_required = 0;
    py::object unsupported;  // a list, made at the first unknown key
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(data.ptr(), &pos, &k, &v)) {
        // Hold the item: checks may run code that changes the dictionary.
        py::object key = pn::borrow(k), value = pn::borrow(v);
        bool required = false;
        Node *target = literal_entry(n, k, required);
        // Equal literals are refused at compile time, so each required entry is counted at most
        // once, and the total can be compared with n_required below.
        if (target && required) seen_required++;
        py::object result;
        if (target) {
            c.path.push_back(k);
            bool ok = check(c, target, value, result);
            c.path.pop_back();
            if (!ok) return false;
        } else {
            // Wildcard keys, in schema order: the first whose key and value both hold wins.
            std::vector<Attempt> atts;
            bool matched = false, done = false;
            for (const Wild &w : n->wilds) {
                if (!key_matches(c, w.keynode, key)) continue;
                matched = true;
                c.path.push_back(k);
                // With a single wildcard there is nothing to choose between, so its failure and
                // missing keys go straight into the context.
                if (n->wilds.size() == 1) {
                    bool ok = check(c, w.node, value, result);
                    c.path.pop_back();
                    if (!ok) return false;
                    done = true;
                    break;
                }
                atts.emplace_back();
                bool ok = attempt(c, w.node, value, result, atts.back());
                c.path.pop_back();
                if (ok) {
                    done = true;
                    break;
                }
            }
            if (!matched) {
                if (!unsupported) unsupported = py::list();
                if (PyList_Append(unsupported.ptr(), k) < 0) throw py::error_already_set();
                // The walk goes on so that one error can list all unknown keys. A later item whose
                // value fails still returns first, and its failure is the one reported.
                continue;
            }
            if (!done) {
                // Report the first matching wildcard's failure.
                Attempt &a = atts.front();
                // If only keys were missing, they are passed on and the walk continues with the
                // value unchanged, since `result` is still null.
                for (auto &m : a.missing) c.missing.push_back(std::move(m));
                if (a.fail.kind != Fail::NONE) {
                    c.fail = std::move(a.fail);
                    return false;
                }
            }
        }
        if (result && result.ptr() != value.ptr()) {
            if (!copy) copy = pn::steal(PyDict_Copy(data.ptr()));
            if (PyDict_SetItem(copy.ptr(), key.ptr(), result.ptr()) < 0) throw py::error_already_set();
        }
    }
    // Unknown keys win over missing ones of the same dict: for {"host": int} and {"hots": 1} the
    // error names "hots" and says nothing of "host".
    if (unsupported) {
        c.set_fail(Fail::UNSUPPORTED, py::none(), data);
        c.fail.keys = unsupported;
        return false;
    }
    // The count makes the usual case cheap; the entries are searched only when at least one
    // required key was not seen.
    if (seen_required < n->n_required) {
        for (const Entry &e : n->entries) {
            if (!e.required) continue;
            int has = PyDict_Contains(data.ptr(), e.key.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) {
                Missing m;
                m.path = snapshot(c.path);
                m.path.push_back(e.key);
                c.missing.push_back(std::move(m));
            }
        }
    }
    // Defaults are put in as they are, without being checked against the entry's schema. They come
    // after the walk, in schema order, and go into the copy only.
    for (size_t i : n->with_default) {
        const Entry &e = n->entries[i];
        int has = PyDict_Contains(data.ptr(), e.key.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) {
            if (!copy) copy = pn::steal(PyDict_Copy(data.ptr()));
            // A container default is copied, so that what one output's owner does to it stays there.
            py::object fill = e.copy_dflt ? G["copy"].attr("deepcopy")(e.dflt) : e.dflt;
            if (PyDict_SetItem(copy.ptr(), e.key.ptr(), fill.ptr()) < 0) throw py::error_already_set();
        }
    }
    if (copy) out = std::move(copy);
    return true;
}

// Each element must satisfy one of the element schemas, tried in order. The index is part of the
// path: for {"a": [int]} and {"a": [1, "x"]} the failure is at ["a", 1].
bool check_list(Ctx &c, Node *n, py::handle data, py::object &out) {
    if (!PyList_Check(data.ptr())) return c.set_fail(Fail::TYPE, (PyObject *)&PyList_Type, data);
    pn::RecursionGuard guard(" while validating data against a schema");
    py::object copy;
    // The size is read again on each round, because a callable in the schema may change the list
    // while it is being walked.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
        py::object item = pn::borrow(PyList_GET_ITEM(data.ptr(), i));
        c.owned.push_back(py::int_(i));
        c.path.push_back(c.owned.back().ptr());
        py::object result;
        bool ok;
        // A single element schema is checked directly, so its own failure is reported even when
        // the element fails at its top level; with several, that case becomes a value error for
        // the whole list schema.
        if (n->kids.size() == 1) {
            ok = check(c, n->kids[0], item, result);
        } else {
            std::vector<Attempt> atts;
            ok = false;
            for (Node *kid : n->kids) {
                atts.emplace_back();
                if (attempt(c, kid, item, result, atts.back())) {
                    ok = true;
                    break;
                }
            }
            // May turn `ok` back to true when the best attempt lacked only keys; these are then in
            // c.missing and the remaining elements are still checked.
            if (!ok) ok = fail_alternatives(c, atts, n->word, item);
        }
        c.path.pop_back();
        c.owned.pop_back();
        if (!ok) return false;
        if (result && result.ptr() != item.ptr()) {
            if (!copy) copy = pn::steal(PyList_GetSlice(data.ptr(), 0, PyList_GET_SIZE(data.ptr())));
            // The copy has the length the list had at the first change. If the list has grown
            // since, `i` can lie beyond the copy.
            if (i >= PyList_GET_SIZE(copy.ptr())) {
                pn::raise(PyExc_RuntimeError, "list changed size during validation");
            }
            // PyList_SetItem takes over a reference, while `result` gives up its own at the end of
            // the scope.
            Py_INCREF(result.ptr());
            PyList_SetItem(copy.ptr(), i, result.ptr());
        }
    }
    if (copy) out = std::move(copy);
    return true;
}

// A callable raised: an Exception becomes a failure record, anything else propagates.
bool call_failed(Ctx &c, Fail::Kind kind, py::handle schema, py::handle data) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave the walk
    // instead of counting as a failed alternative.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    // Constructing this takes the pending exception out of the interpreter; otherwise the walk
    // would go on with the error indicator set.
    py::error_already_set err;
    py::str detail(err.value());
    return c.set_fail(kind, schema, data, detail);
}

// Dispatches on the node kind and keeps the contract given at the declaration; ANY, TYPE, LITERAL
// and CHECK never set `out`.
bool check(Ctx &c, Node *n, py::handle data, py::object &out) {
    switch (n->kind) {
        case Node::ANY:
            return true;
        case Node::TYPE: {
            if ((PyObject *)Py_TYPE(data.ptr()) == n->obj.ptr()) return true;
            if (pn::is_instance(data, n->obj)) return true;
            return c.set_fail(Fail::TYPE, n->obj, data);
        }
        case Node::LITERAL: {
            if (pn::equal(data, n->obj)) return true;
            return c.set_fail(Fail::VALUE, n->obj, data);
        }
        case Node::DICT:
            return check_dict(c, n, data, out);
        case Node::LIST:
            return check_list(c, n, data, out);
        case Node::OR: {
            pn::RecursionGuard guard(" while validating data against a schema");
            std::vector<Attempt> atts;
            for (Node *kid : n->kids) {
                atts.emplace_back();
                // attempt() writes `out` only on success, so a failed alternative leaves no
                // half-converted value behind.
                if (attempt(c, kid, data, out, atts.back())) return true;
            }
            return fail_alternatives(c, atts, n->word, data);
        }
        case Node::AND: {
            pn::RecursionGuard guard(" while validating data against a schema");
            // The value passed from step to step: in And(Use(int), f) the data "5" reaches f as 5.
            // A step that converts nothing leaves it alone.
            py::object cur = pn::borrow(data);
            bool changed = false;
            for (Node *kid : n->kids) {
                py::object result;
                if (!check(c, kid, cur, result)) return false;
                if (result) {
                    cur = std::move(result);
                    changed = true;
                }
            }
            if (changed) out = std::move(cur);
            return true;
        }
        case Node::USE: {
            PyObject *r = PyObject_CallOneArg(n->obj.ptr(), data.ptr());
            if (!r) {
                // For a class such as int the failure names the class itself and becomes
                // SchemaClassError; for other callables it names the Use word and becomes a value
                // error.
                bool is_class = PyType_Check(n->obj.ptr());
                return call_failed(c, is_class ? Fail::CLASS : Fail::VALUE, is_class ? n->obj : n->word,
                                   data);
            }
            out = pn::own(r);
            return true;
        }
        case Node::CHECK: {
            PyObject *r = PyObject_CallOneArg(n->obj.ptr(), data.ptr());
            if (!r) return call_failed(c, Fail::VALUE, n->obj, data);
            py::object res = pn::own(r);
            // Only the truth of the result counts; the data itself stays the value, unlike with
            // Use.
            if (pn::truthy(res)) return true;
            return c.set_fail(Fail::VALUE, n->obj, data);
        }
    }
    return true;
}

py::list to_list(const std::vector<py::object> &v) {
    py::list l(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // PyList_SET_ITEM takes over a reference, so a new one is made and released to it; the
        // vector keeps its own.
        PyList_SET_ITEM(l.ptr(), i, py::object(v[i]).release().ptr());
    }
    return l;
}

// Turns the failure record that ended the walk into its Python exception. The last branch covers
// VALUE, where `detail` is the text of a callable's exception, or None for a plain mismatch.
[[noreturn]] void raise_fail(const Fail &f, py::handle command) {
    py::object exc;
    py::list path = to_list(f.path);
    switch (f.kind) {
        case Fail::TYPE:
            exc = G["SchemaTypeError"](path, f.schema, f.data, py::arg("command") = command);
            break;
        case Fail::CLASS:
            exc = G["SchemaClassError"](path, f.schema, f.data, f.detail, py::arg("command") = command);
            break;
        case Fail::UNSUPPORTED:
            exc = G["SchemaUnsupportedKeyError"](path, f.keys, py::arg("command") = command);
            break;
        default:
            exc = G["SchemaValueError"](path, f.schema, f.data, f.detail, py::arg("command") = command);
            break;
    }
    pn::raise_exc(exc);
}

// ---------------------------------------------------------------------------------------------
// Schema

void free_compiled(PyObject *cap) {
    delete static_cast<Compiled *>(PyCapsule_GetPointer(cap, "pelorin.schema"));
}

// Returns a pointer borrowed from the capsule. A subclass whose __init__ does not call Schema's
// has no capsule, and gets a TypeError here.
Compiled *capsule_compiled(py::handle self) {
    py::object cap = pn::getattr_opt(self, "_compiled");
    if (!cap || !PyCapsule_IsValid(cap.ptr(), "pelorin.schema")) {
        pn::raise(PyExc_TypeError, "Schema object was not initialised");
    }
    return static_cast<Compiled *>(PyCapsule_GetPointer(cap.ptr(), "pelorin.schema"));
}

py::object Schema_init(pn::Call &call) {
    py::handle self = call.self();
    py::handle schema = call["schema"];
    // The original stays available for repr, for pickling and for compile() when this Schema is
    // nested in another. Changing the dict later does not alter the tree already built.
    self.attr("schema") = schema;
    auto compiled = std::make_unique<Compiled>();
    compiled->root = compile(*compiled, schema);
    // The memo serves compilation only; validation follows node pointers.
    compiled->memo.clear();
    py::object cap = pn::steal(PyCapsule_New(compiled.get(), "pelorin.schema", free_compiled));
    // Ownership is given up only once the capsule exists; an exception before this point still
    // frees the tree through the unique_ptr.
    compiled.release();
    self.attr("_compiled") = cap;
    return py::none();
}

// Runs the walk and turns its outcome into a return value or an exception. Parts that did not
// change are shared with the input, so the result is not a deep copy.
py::object run_validate(py::handle self, py::handle data, py::handle command) {
    Compiled *compiled = capsule_compiled(self);
    // A callable in the schema could initialise this Schema again and replace `_compiled`; holding
    // the capsule keeps the tree alive until the walk ends.
    py::object keep_alive = self.attr("_compiled");
    // Applies to the root only: None or {} is refused there even if every key is optional, whereas
    // a nested empty dict is checked like any other.
    if (compiled->root->kind == Node::DICT && !pn::truthy(data)) {
        pn::raise_exc(G["SchemaEmptyParserError"](data, py::arg("command") = command));
    }
    Ctx c;
    py::object out;
    // A hard failure wins over missing keys collected earlier in the walk, which are then not
    // reported.
    if (!check(c, compiled->root, data, out)) raise_fail(c.fail, command);
    if (!c.missing.empty()) {
        // The two lists run in parallel: for a missing "b" under "a", paths gets ["a", "b"] and
        // keys gets "b".
        py::list paths, keys;
        for (auto &m : c.missing) {
            keys.append(m.path.back());
            paths.append(to_list(m.path));
        }
        pn::raise_exc(G["SchemaMissingKeyError"](paths, keys, py::arg("command") = command));
    }
    // A null `out` means that nothing was converted or filled in, so the caller gets the very
    // object it passed.
    if (out) return out;
    return pn::borrow(data);
}

py::object Schema_validate(pn::Call &call) {
    return run_validate(call.self(), call["data"], call["command"]);
}

py::object Schema_is_valid(pn::Call &call) {
    try {
        run_validate(call.self(), call["data"], py::str(""));
    } catch (py::error_already_set &e) {
        // Only schema failures mean "not valid"; other exceptions, such as a RecursionError, go on
        // to the caller.
        if (e.matches(G["SchemaError"]) || e.matches(G["SchemaEmptyParserError"])) return py::bool_(false);
        throw;
    }
    return py::bool_(true);
}

// Classes are shown by bare name, so a repr reads Schema(int) and not Schema(<class 'int'>).
py::str show(py::handle o) {
    if (PyType_Check(o.ptr())) return py::str(o.attr("__name__"));
    return py::repr(o);
}

py::str show_all(py::handle seq) {
    pn::RecursionGuard guard(" while showing a schema");  // words nest words
    py::list shown;
    for (py::handle item : seq) shown.append(show(item));
    return py::str(", ").attr("join")(shown);
}

// Pickles and copies by calling the class with the original schema, which compiles it afresh; a
// capsule cannot be pickled.
py::object Schema_reduce(pn::Call &c) {
    return py::make_tuple(SchemaCls.obj(), py::make_tuple(c.self().attr("schema")));
}

py::object Schema_repr(pn::Call &c) {
    return pn::concat_str({"Schema(", show(c.self().attr("schema")), ")"});
}

// ---------------------------------------------------------------------------------------------
// Words

py::object Any_repr(pn::Call &) { return py::str("Any()"); }

py::object Optional_init(pn::Call &c) {
    c.self().attr("key") = c["key"];
    c.self().attr("default") = c["default"];
    return py::none();
}

py::object Optional_repr(pn::Call &c) {
    py::object d = c.self().attr("default");
    py::str key = show(c.self().attr("key"));
    if (d.ptr() == NoDefault.ptr()) return pn::concat_str({"Optional(", key, ")"});
    return pn::concat_str({"Optional(", key, ", default=", py::repr(d), ")"});
}

// Shared by Or and And. An empty Or could never match and an empty And would check nothing, so
// both are refused when made.
py::object group_init(pn::Call &c, const char *name) {
    py::tuple schemas = c.args();
    if (schemas.size() == 0) pn::raise(PyExc_TypeError, std::string(name) + "() needs at least one schema");
    c.self().attr("schemas") = schemas;
    return py::none();
}

py::object Or_init(pn::Call &c) { return group_init(c, "Or"); }
py::object And_init(pn::Call &c) { return group_init(c, "And"); }
py::object Or_repr(pn::Call &c) { return pn::concat_str({"Or(", show_all(c.self().attr("schemas")), ")"}); }
py::object And_repr(pn::Call &c) { return pn::concat_str({"And(", show_all(c.self().attr("schemas")), ")"}); }

py::object Use_init(pn::Call &c) {
    // Refused here, when the word is made, rather than at the first validation.
    if (!PyCallable_Check(c["callable"].ptr()))
        pn::raise(PyExc_TypeError, pn::concat_str({"Use() needs a callable, not ", py::repr(c["callable"])}));
    c.self().attr("callable") = c["callable"];
    return py::none();
}

py::object Use_repr(pn::Call &c) {
    py::object fn = c.self().attr("callable");
    py::object name = pn::getattr_opt(fn, "__name__");
    return pn::concat_str({"Use(", name ? py::str(name) : py::repr(fn), ")"});
}

// ---------------------------------------------------------------------------------------------
// Path

py::object Path_init(pn::Call &c) {
    // Accepts any iterable. A plain string is split into characters: Path("ab") holds ('a', 'b').
    c.self().attr("path") = pn::steal(PySequence_Tuple(c["path"].ptr()));
    return py::none();
}

// A compiled pattern for a text key (None when the text is not a valid pattern).
py::object pattern_of(py::handle text) {
    // Invalid patterns are cached too, as None, so that ordinary keys that are not valid regular
    // expressions are compiled only once.
    PyObject *cache = PatternCache.ptr();
    PyObject *hit = PyDict_GetItemWithError(cache, text.ptr());
    if (hit) return pn::borrow(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object compiled;
    try {
        compiled = G["re"].attr("compile")(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(G["re"].attr("error"))) throw;
        compiled = py::none();
    }
    // Bounds the cache by emptying it whole before the insert, so it never holds more than 4096
    // entries.
    if (PyDict_Size(cache) >= 4096) PyDict_Clear(cache);
    if (PyDict_SetItem(cache, text.ptr(), compiled.ptr()) < 0) throw py::error_already_set();
    return compiled;
}

// One key of a path: equal, or `want` is a text pattern that matches all of `got`. Integers are
// matched by their text, so "[0-9]+" accepts 12; bools are not. Equality comes first, so a key
// such as "a(b", which is no valid pattern, still matches itself.
bool key_equal(py::handle want, py::handle got) {
    if (pn::equal(want, got)) return true;
    if (!PyUnicode_Check(want.ptr())) return false;
    py::object text;
    if (PyUnicode_Check(got.ptr()))
        text = pn::borrow(got);
    else if (PyLong_Check(got.ptr()) && !PyBool_Check(got.ptr()))
        text = pn::steal(PyObject_Str(got.ptr()));
    else
        return false;
    py::object pat = pattern_of(want);
    if (pat.is_none()) return false;
    return !pat.attr("fullmatch")(text).is_none();
}

// True when `want` is a prefix of `got`: ("a",) matches ("a", "b") but not the reverse, and an
// empty `want` matches everything. `got` must be a tuple because it is read with the tuple macros;
// `want` may be a list as well.
bool path_matches(py::handle want, py::handle got) {
    Py_ssize_t n = PySequence_Size(want.ptr()), m = PyTuple_GET_SIZE(got.ptr());
    if (n < 0) throw py::error_already_set();
    if (n > m) return false;
    py::object seq = pn::steal(PySequence_Fast(want.ptr(), "a key path must be a sequence"));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!key_equal(PySequence_Fast_GET_ITEM(seq.ptr(), i), PyTuple_GET_ITEM(got.ptr(), i))) return false;
    }
    return true;
}

// Not symmetric: the left side selects and may hold patterns, the right side is the concrete path.
// Swapping the operands can change the answer.
py::object Path_eq(pn::Call &c) {
    py::handle other = c["other"];
    if (!pn::is_instance(other, PathCls.get())) return pn::not_implemented();
    // `path` is a plain attribute that a user may have replaced: read both sides as tuples.
    py::object want = c.self().attr("path");
    if (!PyTuple_Check(want.ptr())) want = pn::steal(PySequence_Tuple(want.ptr()));
    py::object got = other.attr("path");
    if (!PyTuple_Check(got.ptr())) got = pn::steal(PySequence_Tuple(got.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(want.ptr());
    // A path of paths (as a missing-key error records them): any of them may match.
    bool nested = n > 0;
    // Nested only if every element is a list or tuple. With (["a"], ["b"]) on the left, ("b", "c")
    // matches through the second. A path made up solely of tuple keys is therefore read as nested
    // as well.
    for (Py_ssize_t i = 0; i < n && nested; ++i) {
        PyObject *e = PyTuple_GET_ITEM(want.ptr(), i);
        nested = PyList_Check(e) || PyTuple_Check(e);
    }
    if (!nested) return py::bool_(path_matches(want, got));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (path_matches(PyTuple_GET_ITEM(want.ptr(), i), got)) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object Path_repr(pn::Call &c) { return pn::concat_str({"Path(", py::repr(c.self().attr("path")), ")"}); }
py::object Path_len(pn::Call &c) {
    Py_ssize_t n = PyObject_Length(c.self().attr("path").ptr());
    if (n < 0) throw py::error_already_set();
    return py::int_(n);
}
py::object Path_iter(pn::Call &c) { return pn::steal(PyObject_GetIter(c.self().attr("path").ptr())); }

// ---------------------------------------------------------------------------------------------
// Registration: one function per class, in the order the module defines them.

void register_Any(py::module_ &m) {
    pn::ClassBuilder b(m, "Any");
    b.doc("Any value; as a dictionary key, any number of keys (none included).");
    b.def("__repr__", "(self)", pn::guarded(" while getting the repr of a Any", Any_repr));
    AnyCls.set(b.finish());
}

void register_Optional(py::module_ &m) {
    pn::ClassBuilder b(m, "Optional");
    b.doc("A dictionary key that may be absent; with a default, an absent key is filled in.");
    // The signature names _NO_DEFAULT, which the module init sets before this runs. It is the
    // object NoDefault holds, as the identity tests in compile_dict and Optional_repr require.
    b.def("__init__", "(self, key, default=_NO_DEFAULT)", Optional_init);
    b.def("__repr__", "(self)", pn::guarded(" while getting the repr of a Optional", Optional_repr));
    OptionalCls.set(b.finish());
}

void register_Or(py::module_ &m) {
    pn::ClassBuilder b(m, "Or");
    b.doc("The first of the given schemas that the value satisfies.");
    b.def("__init__", "(self, *schemas)", Or_init);
    b.def("__repr__", "(self)", pn::guarded(" while getting the repr of a Or", Or_repr));
    OrCls.set(b.finish());
}

void register_And(py::module_ &m) {
    pn::ClassBuilder b(m, "And");
    b.doc("Every given schema in turn, each applied to what the one before returned.");
    b.def("__init__", "(self, *schemas)", And_init);
    b.def("__repr__", "(self)", pn::guarded(" while getting the repr of a And", And_repr));
    AndCls.set(b.finish());
}

void register_Use(py::module_ &m) {
    pn::ClassBuilder b(m, "Use");
    b.doc("Convert the value with a callable; its result is the validated value.");
    b.def("__init__", "(self, callable)", Use_init);
    b.def("__repr__", "(self)", pn::guarded(" while getting the repr of a Use", Use_repr));
    UseCls.set(b.finish());
}

void register_Schema(py::module_ &m) {
    pn::ClassBuilder b(m, "Schema");
    b.doc("A compiled schema: validate(data, command='') returns the validated data or raises.");
    b.def("__init__", "(self, schema)", Schema_init);
    b.def("validate", "(self, data, command='')", Schema_validate);
    b.def("is_valid", "(self, data)", Schema_is_valid);
    b.def("__repr__", "(self)", pn::guarded(" while getting the repr of a Schema", Schema_repr));
    b.def("__reduce__", "(self)", Schema_reduce);
    SchemaCls.set(b.finish());
}

void register_Path(py::module_ &m) {
    pn::ClassBuilder b(m, "Path");
    b.doc("A key path; Path(selected) == Path(row) when the row lies under the selected path.");
    // Equality here is a one-way prefix and pattern match, for which no consistent hash exists, so
    // Paths are unhashable.
    b.attr("__hash__", py::none());
    b.def("__init__", "(self, path)", Path_init);
    b.def("__eq__", "(self, other)", Path_eq);
    b.def("__repr__", "(self)", pn::guarded(" while getting the repr of a Path", Path_repr));
    b.def("__len__", "(self)", Path_len);
    b.def("__iter__", "(self)", Path_iter);
    PathCls.set(b.finish());
}

}  // namespace

PN_MODULE(schemaengine, m) {
    G.bind(m);
    // The modules and exception classes become attributes of this module, the names that the code
    // above reads through G.
    m.attr("re") = py::module_::import("re");
    m.attr("copy") = py::module_::import("copy");
    py::module_ exc = py::module_::import("pelorin.lexica.util.exceptions");
    for (const char *name : {"SchemaError", "SchemaMissingKeyError", "SchemaTypeError", "SchemaValueError",
                             "SchemaUnsupportedKeyError", "SchemaClassError", "SchemaEmptyParserError"}) {
        m.attr(name) = exc.attr(name);
    }
    PatternCache.set(py::dict());
    // A fresh object() is identical to nothing a user passes by accident, which lets it mark "no
    // default given".
    NoDefault.set(py::module_::import("builtins").attr("object")());
    m.attr("_NO_DEFAULT") = NoDefault.obj();

    register_Any(m);
    register_Optional(m);
    register_Or(m);
    register_And(m);
    register_Use(m);
    register_Schema(m);
    register_Path(m);
}
