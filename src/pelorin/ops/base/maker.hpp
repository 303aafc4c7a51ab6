// pelorin.ops.base.maker, shared by its units: the module's names, the classes it defines, and the
// branch and leaf services the units call on one another.
//
// Units: maker.cpp (module init, Maker: declaration, build run, parser runs, report, reset),
// maker.leaf.cpp (Leaf: paths, validation, source walk, destination building),
// maker.branch.cpp (CmdDict and the branch functions, deep copies).
#pragma once

#include <pelorin/native/native.hpp>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pelorin::ops_maker {

namespace pn = pelorin::native;
namespace py = pybind11;
using obj = py::object;

extern pn::Globals G;
extern pn::Logger logger;
extern pn::Holder LeafCls, MakerCls, CmdDictCls, AttributesOptionsCls, AttributeOptionCls, RemoveMarker,
    IdentityFn, PatternCache;

// ---------------------------------------------------------------------------------------------
// Branches (maker.branch.cpp)

// An empty CmdDict with an empty leaf_dict (handed back in `records` when asked for).
obj new_cmddict(obj *records = nullptr);
bool is_atom(py::handle value);                                 // a value a deep copy returns unchanged
void record(py::handle level, py::handle key, py::handle cmd);  // level.leaf_dict[key] = cmd
obj keep_going(py::handle output, py::handle cmd);
obj list_to_dict(py::handle path, py::handle output, py::handle cmd);
void merge_dict(py::handle a, py::handle b);  // b into a; plain Exception on a conflict
[[noreturn]] void merge_conflict(py::handle key, py::handle existing);
// Raise the conflict that merge_dict(a, b) would meet, changing nothing.
void check_merge(py::handle a, py::handle b);
// Whether a level is of a type whose merge this module does itself (CmdDict or dict).
bool owned_type(py::handle level);
// The merge of `ret` into a deep copy of `current`. A level that the running build made itself
// (see BuildRun) is one that no one else can hold, so no one can tell a copy of it from the
// original: such levels are merged in place and only the others are copied.
obj merge_into_copy(py::handle current, py::handle ret);
// A deep copy of a learned value: CmdDict levels with their records, plain containers, and
// copy.deepcopy for anything else; atoms are shared. It keeps copy.deepcopy's memo, so a
// structure that holds itself is copied with its cycle, and a level held twice is copied once.
obj deep_copy(py::handle value);
// The value a branch stores: a CmdDict copy of a dictionary (every leaf recorded with `cmd`, as
// keep_going records it), a deep copy of anything else; a value that cannot be copied is stored
// itself.
obj stored_copy(py::handle value, py::handle cmd);

// The levels a build run made itself. Maker.make opens one around the leaves it makes: every
// CmdDict and every dictionary copy made while it is open is the run's own, reachable only
// through the structure the run is building, since the run hands out nothing until it returns.
// Such a level may change in place; anything else (what the ops object held before the run, a
// parser's output stored whole) is copied before it changes. A leaf made outside a run always
// merges into a copy. Runs nest (an action may run another Maker): the innermost one counts.
class BuildRun {
public:
    BuildRun();
    ~BuildRun();
    BuildRun(const BuildRun &) = delete;
    BuildRun &operator=(const BuildRun &) = delete;

private:
    friend void made_by_run(py::handle level);
    friend void handed_out(py::handle level);
    friend bool run_made(py::handle level);
    std::unordered_set<PyObject *> owned_;  // a reference to each, so that no address is reused
    BuildRun *outer_;
};
void made_by_run(py::handle level);  // a level just made: the open run's own
void handed_out(py::handle level);   // a level that something outside the run may now hold
bool run_made(py::handle level);     // whether the open run made it

// Values joined into a structure in place, each change remembered so that `undo` puts the
// structure back as it was. `insert` stores one branch's value at the end of its path as merging
// that branch would (new levels recording `cmd`, dictionaries merged level by level, equal values
// kept), making a copy of any level that the running build did not make; it returns false, leaving the
// changes for `undo`, at a conflict or a level of a type it does not merge itself.
class InPlaceMerge {
public:
    explicit InPlaceMerge(py::handle cmd) : cmd_(py::reinterpret_borrow<obj>(cmd)) {}
    bool insert(py::handle root, const std::vector<obj> &path, py::handle value);
    void undo();

private:
    struct Change {
        obj target, key, old;  // old is null when the key was added
    };
    bool below(obj &level, obj &records, py::handle key);
    bool merge(py::handle a, py::handle b);
    bool remember(py::handle level, obj &records, py::handle key, py::handle cmd);
    void put(py::handle target, py::handle key, py::handle value);
    void add(py::handle target, py::handle key, py::handle value);  // a key known to be missing
    obj cmd_;
    std::vector<Change> changes_;
    std::unordered_map<PyObject *, obj> records_of_;  // each level's leaf_dict
};
void register_branches(py::module_ m);

// ---------------------------------------------------------------------------------------------
// Leaves (maker.leaf.cpp)

void register_leaf(py::module_ m);
// The words of a path text (Leaf._str_to_list), as a deque.
obj str_to_list(py::handle text);

// Text helpers shared by the units.
bool starts_with(py::handle key, const char *prefix);
obj text_of(py::handle o);  // str(o)
// The text of an object's type ("<class 'int'>"), as error messages show it.
std::string type_text(py::handle o);

// ---------------------------------------------------------------------------------------------
// Maker (maker.cpp)

void register_maker(py::module_ m);

}  // namespace pelorin::ops_maker
