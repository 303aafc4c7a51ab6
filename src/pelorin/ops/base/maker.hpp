// pelorin.ops.base.maker, shared by its units: the module's names, the classes it defines, and the
// branch and leaf services the units call on one another.
//
// Units: maker.cpp (module init, Maker: declaration, build run, parser runs, report, reset),
// maker.leaf.cpp (Leaf: paths, validation, source walk, destination building),
// maker.direct.cpp (the direct build: a leaf joined straight into the structure as its source is walked),
// maker.together.cpp (leaves made together in one walk of their first regular-expression level),
// maker.branch.cpp (CmdDict and the branch functions, deep copies).
#pragma once

#include <pelorin/native/native.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::ops::base::maker {

namespace pn = pelorin::native;
namespace py = pybind11;
using obj = py::object;

// A short sequence of objects (the keys of a branch's path, the variables it met): held inline
// up to four, so that the thousands of branches of one walk cost no allocation each.
class Keys {
public:
    static constexpr size_t Inline = 4;
    void push_back(obj o) {
        if (n_ < Inline) {
            small_[n_++] = std::move(o);
            return;
        }
        if (n_ == Inline)
            for (obj &k : small_) big_.push_back(std::move(k));
        big_.push_back(std::move(o));
        ++n_;
    }
    template <class It>
    void assign(It first, It last) {
        clear();
        for (; first != last; ++first) push_back(*first);
    }
    void clear() {
        for (obj &k : small_) k = obj();
        big_.clear();
        n_ = 0;
    }
    const obj *begin() const { return n_ <= Inline ? small_ : big_.data(); }
    const obj *end() const { return begin() + n_; }
    std::reverse_iterator<const obj *> rbegin() const { return std::reverse_iterator<const obj *>(end()); }
    std::reverse_iterator<const obj *> rend() const { return std::reverse_iterator<const obj *>(begin()); }
    const obj &operator[](size_t i) const { return begin()[i]; }
    const obj &front() const { return begin()[0]; }
    const obj &back() const { return begin()[n_ - 1]; }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }

private:
    obj small_[Inline];
    std::vector<obj> big_;  // every key once there are more than Inline
    size_t n_ = 0;
};

extern pn::Globals G;
extern pn::Holder LeafCls, CmdDictCls, AttributesOptionsCls, AttributeOptionCls, RemoveMarker, IdentityFn,
    PatternCache;

// The maker's own fixed expressions, compiled when the module is loaded, so that a process forked
// later to learn (a worker of a parallel call) finds them compiled: runs of spaces, a key's
// "{identifier}" placeholders, a key that is one "(?P<name>.*)" group, a path's groups, and a path's
// keys holding blanks.
struct FixedExpressions {
    pn::Holder spaces, placeholder, any_group, group, spaced_key;
};
extern FixedExpressions Fixed;

// ---------------------------------------------------------------------------------------------
// Branches (maker.branch.cpp)

// An empty CmdDict with an empty leaf_dict (handed back in `records` when asked for).
obj new_cmddict(obj *records = nullptr);
void record(py::handle level, py::handle key, py::handle cmd);  // level.leaf_dict[key] = cmd
void merge_dict(py::handle a, py::handle b);  // b into a; plain Exception on a conflict
[[noreturn]] void merge_conflict(py::handle key, py::handle existing);
// Whether a level is of a type whose merge this module does itself (CmdDict or dict).
bool owned_type(py::handle level);
// The merge of `ret` into a deep copy of `current`. A level that the running build made itself
// (see BuildRun) is one that no one else can hold, so no one can tell a copy of it from the
// original: such levels are merged in place and only the others are copied.
obj merge_into_copy(py::handle current, py::handle ret);
// The value a branch stores: a CmdDict copy of a dictionary (every leaf recorded with `cmd`, as
// keep_going records it), a deep copy of anything else; a value that cannot be copied is stored
// itself.
obj stored_copy(py::handle value, py::handle cmd);

// Thrown by the direct build (maker.direct.cpp, maker.together.cpp) where a leaf needs the long
// way: something that could run code of the user's (a hook, an action, a mapping of a foreign
// type) or a conflict.
struct NotDirect {};
// stored_copy of a value made only of atoms, exact dictionaries and lists; NotDirect for anything
// else, before any of it is copied by copy.deepcopy.
obj plain_stored_copy(py::handle value, py::handle cmd);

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

    // A level just made: the open run's own.
    static void made_by_run(py::handle level);

private:
    friend void handed_out(py::handle level);
    friend bool run_made(py::handle level);
    // Every level a leaf reaches is looked up, so the marks are kept by memory page: one bit per
    // 16 bytes of the page (no two objects start closer: every object is at least that large),
    // the pages in an open-addressing power-of-two table (page 0 for a free entry). Levels made
    // one after the other share their pages, and a walk that goes back to them finds their marks
    // in the cache.
    struct Page {
        uintptr_t page = 0;
        uint64_t bits[4] = {};
    };
    std::vector<Page> pages_;
    size_t used_ = 0;                 // pages in the table
    int shift_;                       // 64 - log2 of the table's size
    std::vector<PyObject *> held_;    // a reference to each level marked, so that no address is reused
    std::vector<PyObject *> handed_;  // levels it made and then handed out (rare: a whole value)
    Page *find(uintptr_t page);       // the page's entry, or the free entry where it would go
    void grow();
    bool marked(PyObject *level);
    void mark(PyObject *level);
    BuildRun *outer_;
};
bool run_open();                     // whether a build run is open
void handed_out(py::handle level);   // a level that something outside the run may now hold
bool run_made(py::handle level);     // whether the open run made it

// Values joined into a structure in place, each change remembered so that `undo` puts the
// structure back as it was. `insert` stores one branch's value at the end of its path as merging
// that branch would (new levels recording `cmd`, dictionaries merged level by level, equal values
// kept), making a copy of any level that the running build did not make; it returns false, leaving the
// changes for `undo`, at a conflict or a level of a type it does not merge itself.
class InPlaceMerge {
public:
    explicit InPlaceMerge(py::handle cmd) : cmd_(pn::borrow(cmd)) {}
    bool insert(py::handle root, const Keys &path, py::handle value);
    void undo();
    // The command that the values inserted from now on record.
    void command(py::handle cmd) { cmd_ = pn::borrow(cmd); }
    // Refuse (insert returns false) rather than copy a level that the running build did not make:
    // a copy may run code of the user's.
    void refuse_foreign() { refuse_foreign_ = true; }
    // Keep no record of the changes: for a root that no one else holds, which is put back as it
    // was by dropping it; `undo` then does nothing.
    void unlogged() { logged_ = false; }

private:
    struct Change {
        obj target, key, old;  // old is null when the key was added
    };
    bool below(obj &level, obj &records, py::handle key);
    bool merge(py::handle a, py::handle b);
    bool remember(py::handle level, obj &records, py::handle key, py::handle cmd);
    void put(py::handle target, py::handle key, py::handle value);
    void add(py::handle target, py::handle key, py::handle value);  // a key known to be missing
    void note(py::handle target, py::handle key, PyObject *old);    // old: null for a key added
    obj cmd_;
    std::vector<Change> changes_;
    obj last_level_, last_records_;  // the leaf_dict of the level last recorded into
    bool refuse_foreign_ = false, logged_ = true;
};
void register_branches(py::module_ m);

// ---------------------------------------------------------------------------------------------
// Leaves (maker.leaf.cpp)

void register_leaf(py::module_ m);
// The names of the named groups of the regular-expression keys among `items`.
obj regex_groups(py::handle items);
std::vector<obj> vector_of(py::handle seq);  // the items of an iterable

// Text helpers shared by the units.
bool starts_with(py::handle key, const char *prefix);
// The text of an object's type ("<class 'int'>"), as error messages show it: Python text (a class's
// qualified name may hold any text).
py::str type_text(py::handle o);

// A compiled key: its pattern, the name of its (first) named group, and the name of its one
// "{identifier}" placeholder (null when it has none or several).
struct Compiled {
    obj pattern;
    obj var;                   // null: no named group
    obj func;                  // null: pattern mode
    bool matches_all = false;  // (?P<name>.*): every key matches from its start
};
// Compile a key, or raise `kind`("'<key>' is not a valid regex expression", the key without its
// quotes when `quoted` is false) chained to the compile error.
Compiled compile_key(py::handle key, py::handle kind, bool quoted = true);

struct Found;  // what a walk of the source found
struct Miss;   // a key that the output lacks

// The walk of a leaf's source through a parser's output.
struct Walker {
    obj leaf, parent, callables, monitor;

    // What a regular-expression key of the source needs, worked out at its first use in this walk
    // (an inner key is met once per key of the level above it).
    struct KeyInfo {
        obj key;
        Compiled compiled;
        obj var;
        bool monitored = false;  // a variable that `dest` does not use
    };
    std::deque<KeyInfo> known;  // a deque: a walk holds an entry while a deeper key adds one

    const KeyInfo &key_info(py::handle item);
    obj lookup(py::handle output, py::handle key);
    bool single(py::handle output, const std::vector<obj> &src, size_t pos, Found &out, Miss &miss);
    bool multi(py::handle item, py::handle output, const std::vector<obj> &src, size_t pos, Found &out,
               Miss &miss);
    obj to_options(const Found &f);
};
// The walker of a leaf: its ops object, callables and monitor_groups read once.
Walker walker_of(py::handle leaf);

// ---------------------------------------------------------------------------------------------
// The direct build (maker.direct.cpp)

// The direct build of a leaf (its design is told in maker.direct.cpp).
class DirectBuild {
public:
    // Whether the leaf's paths allow the direct build; `dest` without the attribute name.
    bool plan(const Walker &w, const std::vector<obj> &src, const std::vector<obj> &dest);
    // Join the branches of `output` into `root`; NotDirect (or a Python error) where the long way
    // must take over. The number of branches joined.
    size_t run(py::handle output, py::handle root, InPlaceMerge &merge, py::handle cmd);

    // The walk of leaves made together (build_together): the level of the first
    // regular-expression key is walked once for all of them, and each joins the branches below
    // one of its keys in turn.
    void start(py::handle root, InPlaceMerge &merge, py::handle cmd);
    void enter(const obj &key, py::handle value);  // the branches below `key` of that level
    size_t joined() const { return count_; }
    // The source keys before the first regular-expression key, and that key.
    size_t first_level() const { return levels_.front().pos; }
    const std::vector<obj> &source() const { return src_; }
    // Whether dest's first key is the first regular-expression key of the source: the levels
    // below it then belong to one key of that level each.
    bool keyed_by_first_level() const { return !dest_.empty() && dest_.front().level == 0; }

private:
    struct Level {       // a regular-expression key of the source
        size_t pos;      // its position in the source path
        obj var, match;  // its group; the bound match of its pattern (null: it accepts every key)
    };
    struct Part {         // a destination key
        obj word;         // a plain key
        long level = -1;  // or the source level whose key it takes
        obj match;        // which that key must match (null: every key)
    };
    enum Walked { FOUND, MISSED };
    Walked walk(py::handle cur, size_t pos, size_t depth);
    void branch(py::handle value);

    std::vector<obj> src_;
    std::vector<Level> levels_;  // outermost first
    std::vector<Part> dest_;
    std::vector<obj> taken_;  // the key each level took, for the branch being walked
    // per level; held, since a comparison of the merge may run a value's own __eq__
    std::vector<std::vector<std::pair<obj, obj>>> entries_;
    py::handle root_, cmd_;
    InPlaceMerge *merge_ = nullptr;
    size_t count_ = 0;
};
// The attribute `name` of the ops object, read where reading it runs no code of the user's (no
// attribute hook, no class attribute of that name): true, with `value` null when it is missing.
bool plain_attribute(py::handle parent, py::handle name, obj &value);
// How a directly built leaf ends: the attribute `name` of the ops object set to `root`, and the name
// noted in `keys`; a failure to replace an attribute that was there is the ops object's ValueError.
void store_leaf(py::handle parent, py::handle name, py::handle root, py::handle keys, bool replacing);
// The direct build of a leaf, when it applies: true when the leaf is made.
bool build_directly(py::handle leaf, const Walker &w, const std::vector<obj> &src,
                    const std::vector<obj> &dest);

// ---------------------------------------------------------------------------------------------
// Leaves made together (maker.together.cpp)

extern pn::Holder LeafMakeFn;  // Leaf.make as the class defines it (register_leaf sets it)
// Leaves that read the same parser output through the same first regular-expression key and
// store under its keys in the same attribute, made in one walk of that level: for each of its
// keys every leaf in turn, which builds what making the leaves one after the other builds (the
// walk checks this as it goes). `made`: the `count` leaves from `first` on are made; otherwise
// nothing changed and the caller makes the `count` leaves (at least one) one by one.
struct Together {
    bool made = false;
    size_t count = 1;
};
Together build_together(const std::vector<obj> &leaves, size_t first);

}  // namespace pelorin::ops::base::maker
