// pelorin.ops.base.maker: the ops structure builder. An ops object declares leaves on its Maker;
// a build run resolves each leaf's parser, runs every distinct command once (in worker processes
// when the connection is a connection pool), and lets every leaf copy its values into the ops
// object. This unit holds the module init and Maker; Leaf is in maker.leaf.cpp (its direct build in
// maker.direct.cpp, leaves made together in maker.together.cpp), the branches in maker.branch.cpp.
#include <pelorin/native/native.hpp>
#include <pelorin/native/lazy.hpp>

#include "maker.hpp"

#include <string>
#include <vector>

namespace pelorin::ops::base::maker {

// Python names such as Leaf, ConnectionPool, pcall and _product_dict are read through G when a
// method runs, not held from load time. add_leaf depends on this: it compares what G gives with
// the function the module defined, to notice a replacement.
pn::Globals G;
pn::Holder LeafCls, CmdDictCls, AttributesOptionsCls, AttributeOptionCls, RemoveMarker, IdentityFn,
    PatternCache;
FixedExpressions Fixed;

namespace {

// The patterns are compiled once with Python's own re and kept in Fixed, so matching follows
// Python's rules and not those of a C++ library.
void compile_fixed(FixedExpressions &fixed, py::handle re) {
    py::object compile = re.attr("compile");
    fixed.spaces.set(compile(" +"));
    // "show {name} detail" yields the group "name"; "{1x}" does not match, because the name may
    // not start with a digit.
    fixed.placeholder.set(compile(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})"));
    // This looks for a named group written out as text: "(?P<name>.*)" matches, while
    // "(?P<name>\d+)" does not, since only ".*" is accepted as the body.
    fixed.any_group.set(compile(R"(\(\?P<[A-Za-z_]\w*>\.\*\))"));
    // The lazy body stops at the first closing parenthesis: in "(a) (b)" the first match is "(a)",
    // and in "((a))" it is "((a)".
    fixed.group.set(compile(R"(\(.*?\))"));
    // Two words with white space between them must come before a "]": searching "[my key][x]"
    // finds "my key]".
    fixed.spaced_key.set(compile(R"([\w]+\s+[\w]+.*?])"));
}

}  // namespace

// Gives the text of the type object itself, for a dict "<class 'dict'>", for use in error
// messages.
py::str type_text(py::handle o) {
    return pn::text_of(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr()))));
}

namespace {

pn::Logger logger("pelorin.ops.base.maker");
pn::Holder MakerCls;

// The copy into a list makes any sequence print in list form, so the messages look alike whatever
// type src has.
obj src_text(py::handle leaf) {
    return pn::steal(PyObject_Str(obj(pn::steal(PySequence_List(leaf.attr(PN_STR("src")).ptr()))).ptr()));
}

// A leaf's run is shared with another leaf only when the parser, its keyword arguments, the
// command text and the connection are all the same: the key of the run within its parser is
// (keyword text, command text, connection). Connections compare as themselves, so two devices'
// connections never share a run even when they answer to the same alias.
obj run_key(py::handle leaf) {
    // The key is not stored on the leaf. It is worked out again when an output is stored and when
    // a sharing leaf fetches it, so these three attributes must not change between the scan and
    // the end of make().
    return py::make_tuple(leaf.attr(PN_STR("_str_kwargs")), leaf.attr(PN_STR("command")),
                          leaf.attr(PN_STR("device")));
}

bool has_run(py::handle table, py::handle cmd, py::handle key) {
    // A null answer means either that the command is absent or that hashing or comparing it
    // failed; only the pending error tells the two apart. The sub-table is a borrowed reference,
    // good only while the table keeps it.
    PyObject *sub = PyDict_GetItemWithError(table.ptr(), cmd.ptr());
    if (!sub) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return pn::contains(sub, key);
}

// ---------------------------------------------------------------------------------------------
// Construction and declaration

obj checked_list(py::handle value, const char *name) {
    // Any false value, such as None, () or "", becomes a new empty list before the type is looked
    // at, so the assertion below only meets values that hold something.
    if (value.is_none() || !pn::truthy(value)) return py::list();
    // The check is exact, so a subclass of list is refused too, and it is made only while
    // assertions are enabled.
    if (pn::assertions_enabled() && !PyList_CheckExact(value.ptr()))
        pn::raise(PyExc_AssertionError, pn::concat_str({"'", name, "' needs to be a 'list'. ", value,
                                                        " is of type '", type_text(value), "'"}));
    // The caller's own list is returned, not a copy: later changes to it are seen by the Maker.
    return pn::borrow(value);
}

// outputs and _keys are created here and passed as the same objects to each leaf that add_leaf
// makes. The summary is set up through the Python method, so an override in a subclass takes part.
obj Maker_init(pn::Call &c) {
    py::handle self = c.self();
    obj attributes = checked_list(c["attributes"], "attributes");
    obj commands = checked_list(c["commands"], "commands");
    self.attr(PN_STR("attributes")) = attributes;
    self.attr(PN_STR("commands")) = commands;
    self.attr(PN_STR("parent")) = c["parent"];
    self.attr(PN_STR("leafs")) = py::list();
    self.attr(PN_STR("outputs")) = py::dict();
    self.attr(PN_STR("_keys")) = py::list();
    self.attr(PN_STR("reset_parameters"))();
    return py::none();
}

// make() fills the lists with leaves, and summarize_show_commands() reads them by the same texts,
// so these keys must stay in step with both methods.
obj Maker_reset_parameters(pn::Call &c) {
    py::dict table;
    table["Learn commands"] = G["OrderedDict"]();
    table["Executed Fine"] = py::list();
    table["Not accepted"] = py::list();
    table["Empty"] = py::list();
    c.self().attr(PN_STR("summary_table")) = table;
    return py::none();
}

// The alternatives of one keyword value: comma-separated pieces of a text, the value itself for
// an integer, the empty text for None, the elements of anything else.
obj choices_of(py::handle value) {
    // "a,b" gives ["a", "b"], and "a, b" gives ["a", " b"]: spaces around the commas are kept.
    py::list out;
    if (PyUnicode_Check(value.ptr())) {
        if (PyUnicode_GET_LENGTH(value.ptr()) == 0) {
            out.append(py::str(""));
            return out;
        }
        // a subclass's split may answer any iterable
        return pn::steal(PySequence_List(obj(value.attr("split")(",")).ptr()));
    }
    // A bool is an integer in Python, so True and False also stand as one choice here.
    if (PyLong_Check(value.ptr())) {
        out.append(value);
        return out;
    }
    if (value.is_none()) {
        out.append(py::str(""));
        return out;
    }
    // A dict gives its keys. An empty list gives no choices, which leaves the whole product
    // without combinations. A value that cannot be iterated, such as a float, raises TypeError.
    return pn::steal(PySequence_List(value.ptr()));
}

// The lazy sequence of _product_dict: the choices are worked out at the first request, then one
// combination per request, the last key varying fastest.
obj Combinations_init(pn::Call &c) {
    c.self().attr(PN_STR("_dicts")) = pn::dict_copy(c["dicts"], "the keyword values of _product_dict()");
    c.self().attr(PN_STR("_state")) = py::none();
    return py::none();
}

// _state is (keys, lists, index, done), and index is changed in place between requests. For {"a":
// "1,2", "b": "x,y"} it goes [0,0], [0,1], [1,0], [1,1], giving 1x, 1y, 2x, 2y.
obj Combinations_next(pn::Call &c) {
    py::handle self = c.self();
    obj state = self.attr(PN_STR("_state"));
    if (state.is_none()) {
        py::dict dicts = self.attr(PN_STR("_dicts"));
        py::list keys, lists, index;
        for (auto item : dicts) {
            keys.append(item.first);
            lists.append(choices_of(item.second));
            index.append(py::int_(0));
        }
        // One keyword without choices empties the whole product, so the done flag is set from the
        // start and the first request already ends the iteration.
        bool empty = false;
        for (py::handle l : lists)
            if (PyObject_Length(l.ptr()) == 0) empty = true;
        state = py::make_tuple(keys, lists, index, py::bool_(empty));
        self.attr(PN_STR("_state")) = state;
    }
    py::list keys = state[py::int_(0)], lists = state[py::int_(1)], index = state[py::int_(2)];
    if (pn::truthy(state[py::int_(3)])) pn::raise(PyExc_StopIteration);
    // The combination is read before the index moves on. The last one is therefore still returned
    // by the call that sets the done flag, and StopIteration comes with the next request.
    py::dict combo;
    Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::list l = lists[py::int_(i)];
        combo[keys[py::int_(i)]] = l[index[py::int_(i)]];
    }
    // advance, the last key fastest; past the end the sequence is done
    Py_ssize_t i = n - 1;
    for (; i >= 0; --i) {
        Py_ssize_t next = index[py::int_(i)].cast<Py_ssize_t>() + 1;
        Py_ssize_t size = PyObject_Length(obj(lists[py::int_(i)]).ptr());
        if (size < 0) throw py::error_already_set();
        if (next < size) {
            index[py::int_(i)] = py::int_(next);
            break;
        }
        // This key has used up its choices: it starts again at 0 and the loop carries over to the
        // key before it.
        index[py::int_(i)] = py::int_(0);
    }
    // i drops below 0 when all positions have wrapped, and also when there are no keys at all; in
    // that case one empty combination is returned and then the sequence ends.
    if (i < 0) self.attr(PN_STR("_state")) = py::make_tuple(keys, lists, index, py::bool_(true));
    return combo;
}

pn::Holder ProductDictFn;  // _product_dict as the module defines it

// Every combination that _product_dict(dicts) gives, in its order, worked out at once: the
// choices first, then the combinations, the last key varying fastest.
std::vector<obj> combinations_of(py::dict dicts) {
    // choices_of can run Python code, through split() or an iterator, which might change the
    // dictionary. Walking a private copy keeps that from upsetting the loop.
    py::dict given = pn::steal(PyDict_Copy(dicts.ptr()));
    std::vector<obj> keys, lists;
    for (auto item : given) {
        keys.push_back(pn::borrow(item.first));
        lists.push_back(choices_of(item.second));
    }
    std::vector<obj> out;
    for (const obj &l : lists)
        if (PyList_GET_SIZE(l.ptr()) == 0) return out;
    std::vector<Py_ssize_t> index(keys.size(), 0);
    for (;;) {
        py::dict combo;
        for (size_t i = 0; i < keys.size(); ++i)
            if (PyDict_SetItem(combo.ptr(), keys[i].ptr(), PyList_GET_ITEM(lists[i].ptr(), index[i])) < 0)
                throw py::error_already_set();
        out.push_back(std::move(combo));
        size_t i = keys.size();
        // i is unsigned: the test sees the old value and the decrement follows, so falling off the
        // front leaves size_t(-1), while a break leaves i at the position that advanced. Without
        // keywords the loop falls off at once, and the result is one empty combination.
        for (; i-- > 0;) {
            if (++index[i] < PyList_GET_SIZE(lists[i].ptr())) break;
            index[i] = 0;
        }
        if (i == size_t(-1)) return out;
    }
}

// fixed holds the arguments that are alike for all leaves of this call; each combination is added
// to a copy of it. The remaining keyword arguments of the call are the ones that vary: x="1,2"
// declares two leaves, one with x="1" and one with x="2".
obj Maker_add_leaf(pn::Call &c) {
    py::handle self = c.self();
    py::dict fixed;
    fixed["parent"] = self.attr(PN_STR("parent"));
    fixed["attributes"] = self.attr(PN_STR("attributes"));
    fixed["outputs"] = self.attr(PN_STR("outputs"));
    fixed["keys"] = self.attr(PN_STR("_keys"));
    for (const char *name : {"cmd", "device", "src", "dest", "callables", "action"}) fixed[name] = c[name];
    obj leafs = self.attr(PN_STR("leafs"));
    obj leaf_cls = G["Leaf"];
    auto add = [&](py::handle combo) {
        py::dict kw = pn::steal(PyDict_Copy(fixed.ptr()));
        for (auto item : pn::borrow<py::dict>(combo)) {
            // Names such as "parent" or "outputs" are not parameters of add_leaf, so a caller's
            // keyword of that name arrives among the combinations. It is refused instead of
            // silently replacing the Maker's own object.
            if (pn::contains(kw, item.first))
                pn::raise(
                    PyExc_TypeError,
                    pn::concat_str({leaf_cls.attr("__module__"),
                                    ".Leaf() got multiple values for keyword argument '", item.first, "'"}));
            kw[item.first] = item.second;
        }
        leafs.attr(PN_STR("append"))(pn::call(leaf_cls, py::tuple(), kw));
    };
    obj product = G["_product_dict"];
    // the module's own is worked out here, which spares its iterator's ending exception
    if (product.ptr() == ProductDictFn.ptr()) {
        // All combinations are ready before the first leaf is made, so a keyword value that cannot
        // be split into choices raises with no leaf added. A replaced _product_dict is consumed
        // one combination at a time instead.
        for (const obj &combo : combinations_of(c.kwargs())) add(combo);
    } else {
        for (py::handle combo : product(c.kwargs())) add(combo);
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// The build run

bool standard_kind(py::error_already_set &e) {
    // These three kinds stop the whole build, while other ordinary errors cost just the one leaf.
    // Subclasses match as well, so a UnicodeDecodeError stops the build as a ValueError, but a
    // KeyError does not.
    return e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError);
}

[[noreturn]] void leaf_failed(py::handle leaf, py::error_already_set &e) {
    pn::raise_from(
        PyExc_Exception,
        pn::concat_str({"Creation of the leaf with 'src' ", src_text(leaf), " failed to be created."}),
        e.value());
}

void leaf_skipped(py::handle leaf, py::error_already_set &e) {
    logger.debug("Creation of leaf with src %s failed to be created; %s", src_text(leaf), e.value());
}

bool is_status_word(py::handle output) {
    // The type is tested first, so a parsed structure is never compared with the words.
    return PyUnicode_Check(output.ptr()) &&
           (pn::equal(output, PN_STR("empty")) || pn::equal(output, PN_STR("invalid")));
}

void file_output(py::handle leaf, py::handle output, py::list &fine, py::list &refused, py::list &empty) {
    if (pn::equal(output, PN_STR("empty")))
        empty.append(leaf);
    else if (pn::equal(output, PN_STR("invalid")))
        refused.append(leaf);
    else
        fine.append(leaf);
}

void store_output(py::handle outputs, py::handle leaf, py::handle output) {
    // cmd is the parser class by now, not the command text, and outputs must already have a table
    // for it; make() creates that table before the run.
    leaf.attr(PN_STR("output")) = output;
    obj cmd = leaf.attr(PN_STR("cmd"));
    obj table = pn::steal(PyObject_GetItem(outputs.ptr(), cmd.ptr()));
    if (PyObject_SetItem(table.ptr(), run_key(leaf).ptr(), output.ptr()) < 0) throw py::error_already_set();
}

// The scan picks one representative leaf for each distinct run and puts the other leaves of that
// run aside. Outputs are then gathered for the representatives and handed to the sharers, and only
// after that is any leaf built.
obj Maker_make(pn::Call &c) {
    py::handle self = c.self();
    py::dict kwargs = c.kwargs();
    obj final_call = py::none();
    // final_call is taken out because what is left in kwargs goes on to the parsers.
    if (pn::contains(kwargs, py::str("final_call"))) final_call = kwargs.attr("pop")("final_call");
    self.attr(PN_STR("print")) = final_call;
    bool print = pn::truthy(final_call);

    obj parent = self.attr(PN_STR("parent"));
    obj outputs = self.attr(PN_STR("outputs"));
    obj commands = self.attr(PN_STR("commands"));
    bool selecting = pn::truthy(commands);
    // A copy, because the scan strikes off each command it finds and self.commands must stay whole
    // for later runs.
    py::list remaining = pn::steal(PySequence_List(commands.ptr()));
    obj run_table = G["OrderedDict"]();
    py::list shared;
    obj get_parser = G["get_parser"];

    // 1. the leaf scan
    obj leafs = self.attr(PN_STR("leafs"));
    // The length is read again on each round, so leaves appended while the scan runs Python code
    // are scanned as well.
    for (Py_ssize_t i = 0; i < PyObject_Length(leafs.ptr()); ++i) {
        obj leaf = pn::steal(PySequence_GetItem(leafs.ptr(), i));
        obj cmd = leaf.attr(PN_STR("cmd"));
        // Once resolved, cmd holds the parser class, so a later make() on the same leaf skips this
        // lookup.
        if (PyUnicode_Check(cmd.ptr())) {
            try {
                // Runs of spaces shrink to one: "show  ip   route" is kept as "show ip route".
                // This text is part of the run key, so two spellings that differ only in spacing
                // can share a run, while the parser lookup gets the text as declared.
                leaf.attr(PN_STR("command")) = Fixed.spaces.get().attr(PN_STR("sub"))(" ", cmd);
                obj found = get_parser(cmd, leaf.attr(PN_STR("device")).attr(PN_STR("device")));
                leaf.attr(PN_STR("cmd")) = pn::steal(PySequence_GetItem(found.ptr(), 0));
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                pn::raise_from(PyExc_Exception,
                               pn::concat_str({"Could not find parser class for command '", cmd, "'"}),
                               e.value());
            }
            cmd = leaf.attr(PN_STR("cmd"));
        }
        if (selecting) {
            if (!pn::contains(commands, cmd)) continue;
            // Several leaves may use one command; the test keeps the second of them from calling
            // remove() on a command already struck off, which would raise ValueError.
            if (pn::contains(remaining, cmd)) remaining.attr("remove")(cmd);
        }
        // This comes after the command is struck off, so asking again for a command whose leaves
        // are already built does not count as an unknown command.
        if (obj(leaf.attr(PN_STR("_made"))).ptr() == Py_True) continue;
        try {
            leaf.attr(PN_STR("_normalize"))(py::arg("callables") = parent.attr(PN_STR("callables")));
            if (!pn::truthy(leaf.attr(PN_STR("_validate"))())) continue;
            obj key = run_key(leaf);
            // outputs also holds the results of earlier make() calls, so such a command is not run
            // again until _reset(). Of three new leaves with the same command and key, the first
            // enters run_table and the other two enter shared.
            if (has_run(outputs, cmd, key) || has_run(run_table, cmd, key)) {
                shared.append(leaf);
                continue;
            }
            if (!pn::contains(run_table, cmd)) run_table[cmd] = G["OrderedDict"]();
            obj sub = run_table[cmd];
            sub[key] = leaf;
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            if (standard_kind(e)) leaf_failed(leaf, e);
            leaf_skipped(leaf, e);
        }
    }

    // 2. every requested command must be one of the structure's
    if (PyList_GET_SIZE(remaining.ptr()))
        pn::raise(PyExc_ValueError, pn::concat_str({"Provided commands '", remaining,
                                                    "' is not part of the '", parent, "' ops structure."}));
    self.attr(PN_STR("learned")) = run_table;

    // 3. the command runs
    std::vector<obj> order;  // representatives, in run-table order
    for (py::handle cmd : run_table)
        for (py::handle key : run_table[cmd]) order.push_back(run_table[cmd][key]);
    if (!order.empty()) {
        obj summary_table = self.attr(PN_STR("summary_table"));
        if (!pn::contains(summary_table, PN_STR("Learn commands")))
            summary_table["Learn commands"] = run_table;
        summary_table["Learn commands"].attr("update")(run_table);

        obj pool_type = G["ConnectionPool"];
        py::list pool, fine, refused, empty;
        // Turning a whole output into JSON is costly, so it is done only when level 10, debug, is
        // switched on.
        bool dump = logger.enabled(10);
        for (const obj &leaf : order) {
            obj cmd = leaf.attr(PN_STR("cmd"));
            // An existing table is kept, because it may hold outputs of other keys from earlier
            // runs; store_output() relies on it being there.
            if (!pn::contains(outputs, cmd)) outputs[cmd] = py::dict();
            if (pn::is_instance(leaf.attr(PN_STR("device")), pool_type)) {
                // pcall is given nothing but the leaf, so the keyword arguments of make() travel
                // on the leaf itself; _call_parser reads them back from there.
                if (PyDict_GET_SIZE(kwargs.ptr())) leaf.attr(PN_STR("pcall_kwargs")).attr("update")(kwargs);
                pool.append(leaf);
                continue;
            }
            obj output = pn::call(self.attr(PN_STR("_call_parser")), py::make_tuple(leaf), kwargs);
            file_output(leaf, output, fine, refused, empty);
            if (dump) {
                py::dict kw;
                kw["indent"] = 2;
                // Values that JSON cannot express are written as their repr, so an unusual parser
                // output does not break the debug log.
                kw["default"] = G["repr"];
                logger.debug("%s", pn::call(G["json"].attr("dumps"), py::make_tuple(output), kw));
            }
            store_output(outputs, leaf, output);
        }
        if (PyList_GET_SIZE(pool.ptr())) {
            // Result i is taken to belong to pool leaf i, so pcall must keep the order. Outputs
            // are stored here from the returned values, because an attribute set on a leaf inside
            // a worker process would not reach this one.
            obj results = G["pcall"](self.attr(PN_STR("_send_cmd")), py::arg("leaf") = pool);
            obj listed = pn::steal(PySequence_List(results.ptr()));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pool.ptr()); ++i) {
                py::handle leaf = PyList_GET_ITEM(pool.ptr(), i);
                obj output = pn::steal(PySequence_GetItem(listed.ptr(), i));
                file_output(leaf, output, fine, refused, empty);
                store_output(outputs, leaf, output);
            }
        }
        // The lists are extended, not replaced, so several make() calls add up to one report until
        // it is printed.
        summary_table[py::str("Executed Fine")].attr("extend")(fine);
        summary_table[py::str("Not accepted")].attr("extend")(refused);
        summary_table[py::str("Empty")].attr("extend")(empty);
    }

    // 4. the report
    if (print) self.attr(PN_STR("summarize_show_commands"))();

    // 5. every leaf that shares a run gets its output
    for (py::handle leaf : shared) {
        // The sharer gets the very object its representative got, not a copy, so a change made
        // through one leaf shows in the other.
        obj table = outputs[leaf.attr(PN_STR("cmd"))];
        leaf.attr(PN_STR("output")) = table[run_key(leaf)];
    }

    // 6. the leaves, representatives first
    std::vector<obj> building(order);
    for (py::handle leaf : shared) building.push_back(pn::borrow(leaf));
    obj invalid_dest = G["InvalidDest"];
    pn::GCPause pause;  // the leaves make many containers and free none of them
    BuildRun run;       // the levels the leaves make are this run's own until it returns
    for (size_t i = 0; i < building.size();) {
        // together.count says how many leaves from i on this answer covers. With i at 4 and a
        // count of 3, leaves 4 to 6 are either already made, or built one by one below; both ways
        // the loop goes on at 7.
        Together together = build_together(building, i);
        if (together.made) {
            i += together.count;
            continue;
        }
        for (size_t end = i + together.count; i < end; ++i) {
            const obj &leaf = building[i];
            try {
                leaf.attr(PN_STR("make"))();
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                // A leaf that was given an output can still fail while it copies its values; the
                // rule is the same as in the scan.
                if (standard_kind(e)) leaf_failed(leaf, e);
                // a command that gave no output cannot make a destination invalid: its leaves are
                // left out like any leaf that finds nothing
                if (e.matches(invalid_dest) && !is_status_word(leaf.attr(PN_STR("output")))) throw;
                // Reached by ordinary errors outside the three standard kinds, and by InvalidDest
                // when the output is just "empty" or "invalid".
                leaf_skipped(leaf, e);
            }
        }
    }

    // 7. the finished structure against the ops object's schema
    if (print) self.attr(PN_STR("_verify_schema"))();
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Parser runs, the report, the schema check

obj Maker_call_parser(pn::Call &c) {
    py::handle leaf = c["leaf"];
    obj device = pn::borrow(c["device"]);
    if (device.is_none() || !pn::truthy(device)) device = leaf.attr(PN_STR("device"));
    obj parser_cls = leaf.attr(PN_STR("cmd"));
    obj contexts = leaf.attr(PN_STR("parent")).attr(PN_STR("context_manager"));
    obj given = leaf.attr(PN_STR("kwargs"));
    // A copy, so the updates below leave the leaf's own arguments as they are; its run key and the
    // report still depend on them.
    py::dict kw = pn::dict_copy(given, "the keyword arguments of a leaf");
    obj pcall_kwargs = leaf.attr(PN_STR("pcall_kwargs"));
    // Non-empty pcall_kwargs replace the arguments of this call altogether. Either set is applied
    // last, so it wins over the leaf's own arguments of the same name.
    if (pn::truthy(pcall_kwargs))
        kw.attr("update")(pcall_kwargs);
    else
        kw.attr("update")(c.kwargs());
    try {
        py::dict ctor;
        ctor["device"] = device;
        // Without an entry for this parser class, no context argument is passed at all. A list of
        // entries passes a list of their values, and a single entry passes its bare value.
        if (pn::contains(contexts, parser_cls)) {
            obj entry = contexts[parser_cls];
            if (PyList_Check(entry.ptr())) {
                py::list values;
                for (py::handle e : entry) values.append(e.attr(PN_STR("value")));
                ctor["context"] = values;
            } else {
                ctor["context"] = entry.attr(PN_STR("value"));
            }
        }
        ctor["command"] = leaf.attr(PN_STR("command"));
        obj parser = pn::call(parser_cls, py::tuple(), ctor);
        return pn::call(parser.attr(PN_STR("parse")), py::tuple(), kw);
    } catch (py::error_already_set &e) {
        // Only these two parser errors become an output; the two words must match the ones
        // file_output and is_status_word test for. Any other error leaves this method and, for a
        // direct run, ends make() as well.
        bool is_empty = e.matches(G["SchemaEmptyParserError"]);
        if (!is_empty && !e.matches(G["InvalidCommandError"])) throw;
        logger.info("Could not learn %s\n%s", parser_cls, e.value());
        return py::str(is_empty ? "empty" : "invalid");
    }
}

// One command on a connection of the leaf's pool, held for the length of the run.
obj Maker_send_cmd(pn::Call &c) {
    py::handle self = c.self(), leaf = c["leaf"];
    obj reservation = leaf.attr(PN_STR("device")).attr(PN_STR("allocate"))();
    // The enter and exit methods are taken from the type, as Python's with statement does. exit is
    // fetched before entering, so a type without it fails before the reservation is entered.
    obj type = pn::borrow(py::type::handle_of(reservation));
    obj exit = type.attr("__exit__");
    obj conn = type.attr("__enter__")(reservation);
    obj result;
    try {
        result = self.attr(PN_STR("_call_parser"))(leaf, py::arg("device") = conn);
    } catch (py::error_already_set &e) {
        // A true answer from exit means that it swallowed the error, and the result of the run is
        // then None.
        if (pn::truthy(exit(reservation, e.type(), e.value(), e.trace()))) return py::none();
        throw;
    }
    // This call stands outside the try block, so an error raised by exit itself does not lead to a
    // second exit.
    exit(reservation, py::none(), py::none(), py::none());
    return result;
}

obj Maker_verify_schema(pn::Call &c) {
    py::handle self = c.self();
    obj parent = self.attr(PN_STR("parent"));
    obj schema = pn::getattr_opt(parent, PN_STR("schema"));
    // A build narrowed to some attributes or commands may hold just part of the structure, so it
    // is not held to the schema. False means that no check was made; a finished check returns
    // None, and a failed one raises.
    if (!schema || pn::truthy(self.attr(PN_STR("attributes"))) || pn::truthy(self.attr(PN_STR("commands"))))
        return py::bool_(false);
    obj Schema = G["Schema"];
    for (py::handle key : obj(schema.attr("keys")())) {
        obj value = pn::getattr_opt(parent, key);
        // A schema entry whose attribute was never built on the ops object is passed over, so only
        // what was learned is checked.
        if (!value) continue;
        Schema(schema[key]).attr("validate")(value);
    }
    return py::none();
}

obj Maker_summarize_show_commands(pn::Call &c) {
    py::handle self = c.self();
    obj parent = self.attr(PN_STR("parent"));
    obj name = py::type::handle_of(parent).attr("__name__");
    obj summary = G["Summary"](pn::concat_str({"Commands for learning feature '", name, "'"}), 150);
    obj table = self.attr(PN_STR("summary_table"));
    // In each pair the first text is the key in the summary table, the second the heading printed
    // for it.
    const char *sections[][2] = {{"Executed Fine", "- Parsed commands"},
                                 {"Not accepted", "- Commands not accepted on the device"},
                                 {"Empty", "- Commands with empty output"}};
    for (auto &section : sections) {
        obj leaves = table[py::str(section[0])];
        // A section without leaves is left out together with its heading.
        if (!pn::truthy(leaves)) continue;
        summary.attr("add_message")(py::arg("msg") = section[1]);
        summary.attr("add_sep_line")();
        for (py::handle leaf : leaves) {
            obj cmd = leaf.attr(PN_STR("cmd"));
            obj line =
                pn::truthy(leaf.attr(PN_STR("kwargs")))
                    ? pn::concat_str({"  cmd: ", cmd, ", arguments: ", leaf.attr(PN_STR("_str_kwargs"))})
                    : pn::concat_str({"  cmd: ", cmd});
            summary.attr("add_message")(py::arg("msg") = line);
        }
        summary.attr("add_subtitle_line")();
    }
    summary.attr("print")();
    // The table is renewed after printing, so the next report lists only commands run from here
    // on.
    self.attr(PN_STR("reset_parameters"))();
    return py::none();
}

// leafs and outputs are replaced, not emptied, so leaves still held elsewhere keep the old
// objects. attributes and commands stay, so later builds keep the same restrictions.
obj Maker_reset(pn::Call &c) {
    py::handle self = c.self();
    self.attr(PN_STR("leafs")) = py::list();
    self.attr(PN_STR("outputs")) = py::dict();
    obj parent = self.attr(PN_STR("parent"));
    obj keys = self.attr(PN_STR("_keys"));
    // The loop walks a copy, because deleting an attribute can run Python code that changes the
    // list.
    for (py::handle name : obj(pn::steal(PySequence_List(keys.ptr())))) {
        if (PyObject_DelAttr(parent.ptr(), name.ptr()) < 0) {
            // Constructing this takes over the pending Python error and clears it. A name that the
            // parent no longer has is thus passed over, and the remaining names are still deleted.
            py::error_already_set e;
            if (!pn::is_exception(e)) throw e;
        }
    }
    self.attr(PN_STR("_keys")) = py::list();
    return py::none();
}

obj Maker_dict_to_obj(pn::Call &c) {
    // each nested level re-enters through a Python call, which the interpreter does not count
    pn::RecursionGuard guard(" while filling a configuration object");
    py::handle self = c.self(), struct_to_map = c["struct_to_map"], structure = c["struct"];
    obj conf = pn::borrow(c["conf"]);
    // struct is given on the outermost call only; the nested calls below leave it out and rely on
    // the old_struct stored here. This is also the step that moves from the configuration object
    // to its part for the parent's device.
    if (!structure.is_none() && pn::truthy(structure)) {
        obj device = self.attr(PN_STR("parent")).attr(PN_STR("device"));
        self.attr(PN_STR("device")) = device;
        self.attr(PN_STR("old_struct")) = structure;
        conf = conf.attr(PN_STR("device_attr"))[device];
        obj devices = pn::getattr_opt(conf, PN_STR("devices"));
        if (devices) devices.attr("append")(device);
    }
    // Nested dictionaries wait until the plain values of this level are set, so each child is
    // looked up on an object that already has them.
    std::vector<obj> nested;
    for (py::handle key : struct_to_map) {
        obj value = struct_to_map[key];
        if (PyDict_Check(value.ptr()))
            nested.push_back(pn::borrow(key));
        else if (PyObject_SetAttr(conf.ptr(), key.ptr(), value.ptr()) < 0)
            throw py::error_already_set();
    }
    for (const obj &key : nested) {
        obj old_struct = self.attr(PN_STR("old_struct"));
        // Keys of the outermost structure are attributes, other keys are items. If that structure
        // has "areas" but not "0", then {"areas": {"0": {"cost": 5}}} sets cost on
        // conf.areas["0"].
        obj child = pn::contains(old_struct, key) ? obj(pn::steal(PyObject_GetAttr(conf.ptr(), key.ptr())))
                                                  : obj(conf[key]);
        self.attr(PN_STR("dict_to_obj"))(child, struct_to_map[key]);
    }
    return conf;
}

void register_combinations(py::module_ m) {
    pn::ClassBuilder b(m, "_Combinations");
    b.doc("The keyword combinations of _product_dict, one at a time.");
    b.def("__init__", "(self, dicts)", Combinations_init);
    // The object is its own iterator, so it can be walked only once.
    b.def("__iter__", "(self)", [](pn::Call &c) { return pn::borrow(c.self()); });
    b.def("__next__", "(self)", Combinations_next);
    obj cls = b.finish();
    // Kept besides being published, so that add_leaf can tell whether the module's name still
    // means this function. The lambda holds its own reference to the class, which outlives this
    // call.
    ProductDictFn.set(pn::def_function(
        m, "_product_dict", "(dicts)", [cls](pn::Call &c) { return cls(c["dicts"]); },
        "The combinations of the comma-separated alternatives of each keyword, the last keyword varying "
        "fastest."));
}

void register_maker(py::module_ m) {
    register_combinations(m);
    pn::ClassBuilder b(m, "Maker");
    b.doc("Builds an ops object's structure from parser output, leaf by leaf.");
    b.def("__init__", "(self, parent, attributes=None, commands=None)", Maker_init);
    b.def("reset_parameters", "(self)", Maker_reset_parameters, "Start a new command summary.");
    // All parameters are keyword-only, and any name not listed here lands in kwargs, where its
    // value is split into choices.
    b.def("add_leaf", "(self, *, cmd, device, src, dest, keys=None, callables=None, action=None, **kwargs)",
          Maker_add_leaf, "Declare one leaf per combination of the comma-separated keyword values.");
    b.def("make", "(self, **kwargs)", Maker_make,
          "Run every new leaf's command once and build the leaves into the ops object.");
    b.def("_verify_schema", "(self)", Maker_verify_schema,
          "Check the learned structures against the ops object's schema.");
    b.def("_call_parser", "(self, leaf, device=None, **kwargs)", Maker_call_parser,
          "Run the leaf's parser once: its output, or 'empty' or 'invalid'.");
    b.def("_send_cmd", "(self, leaf)", Maker_send_cmd,
          "Run the leaf's parser on a connection allocated from its connection pool.");
    b.def("_reset", "(self)", Maker_reset, "Drop the leaves, the outputs and the attributes they built.");
    b.def("dict_to_obj", "(self, conf, struct_to_map, struct=None)", Maker_dict_to_obj,
          "Copy a nested dictionary onto a configuration object.");
    b.def("summarize_show_commands", "(self)", Maker_summarize_show_commands,
          "Log the boxed report of the commands run, then start a new one.");
    MakerCls.set(b.finish());
}

}  // namespace

}  // namespace pelorin::ops::base::maker

namespace pn = pelorin::native;
namespace py = pybind11;

PN_MODULE(maker, m) {
    using namespace pelorin::ops::base::maker;
    // G has to be bound before any lookup through it; the names set on the module below are the
    // ones that the methods ask for.
    G.bind(m);
    m.attr("re") = py::module_::import("re");
    m.attr("copy") = py::module_::import("copy");
    m.attr("json") = py::module_::import("json");
    m.attr("repr") = py::module_::import("builtins").attr("repr");
    m.attr("deque") = pn::import_attr("collections", "deque");
    m.attr("OrderedDict") = pn::import_attr("collections", "OrderedDict");
    m.attr("get_parser") = pn::import_attr("pelorin.libs.parser.utils", "get_parser");
    m.attr("InvalidDest") = pn::import_attr("pelorin.ops.base.exceptions", "InvalidDest");
    pn::lazy_pcall(m);
    m.attr("ConnectionPool") = pn::import_attr("olvane.connections.pool", "ConnectionPool");
    m.attr("Schema") = pn::import_attr("pelorin.lexica.util.schemaengine", "Schema");
    m.attr("SchemaEmptyParserError") =
        pn::import_attr("pelorin.lexica.util.exceptions", "SchemaEmptyParserError");
    m.attr("InvalidCommandError") = pn::import_attr("pelorin.lexica.util.exceptions", "InvalidCommandError");
    m.attr("Summary") = pn::import_attr("pelorin.utils.summary", "Summary");
    logger.publish(m, "log");
    PatternCache.set(py::dict());
    // This needs the re module set above, and it fills the patterns before any leaf can be
    // scanned.
    compile_fixed(Fixed, m.attr("re"));
    // what a source level that is not a dictionary leaves as a branch's value: a private object
    // that no parser output can equal
    RemoveMarker.set(py::module_::import("builtins").attr("object")());

    // The classes are registered last, so a failed import above ends the load before any of them
    // is defined.
    register_branches(m);
    register_leaf(m);
    register_maker(m);
}
