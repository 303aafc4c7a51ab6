"""Index builders on a synthetic development workspace.

Inputs, made once under bench/.data/indexwrite, with their bytecode caches written once as an
installed library has them (both sides import the same compiled modules):
- a parser library of 2,000 parser modules across 12 OS directories (one parser class each, a
  command and a small schema);
- an API library of 5,000 public functions (250 modules of 20 functions, in 12 token packages and
  the common part);
- a trigger library of 300 testcases, each implemented under 5 tokens (os, then platform dirs);
- small API (60 functions) and trigger (10 testcases) libraries for the make_all comparison.
Work: each builder runs in a fresh process (the imports of a library are the build's real cost),
split into the import of the builder module, make() (walk, import, inspect) and the write of the
index file. The parser build is compared with a plain-Python walk written here that makes the same
index (checked byte for byte) and reads each module's source lines once (one parse per module);
the sides run in turns, so that all see the same load. The builder shares a library this large out
over worker processes (one per CPU, at most 8): it is measured so, and in one process (a subclass,
which the builder walks in-process), each against the plain walk in one process.
The parser build is also compared as whole processes, as a user runs it (the process started,
the builder imported, make, write), against the plain walk run the same way, beside the make phase
alone.
make_all builds the seven indexes in parallel processes and is compared with the same seven builds
run one after another in one process (each side a fresh process that imports the builders once; the
files are checked identical), on the parser library beside the small ones, so that the parser
build dominates: as whole processes and from the builders' import on.
"""

import compileall
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import data

HERE = os.path.dirname(os.path.abspath(__file__))
WORK = os.path.join(HERE, ".data", "indexwrite")
OSES = ["os%02d" % i for i in range(12)]
TOKEN = "from pelorin.abstract.token import AbstractToken\n__abstract_token = AbstractToken(__name__)\n"
REPEAT = 5
LINK = {"link": "https://git.example.com/libs/blob/{branch}/", "branch": "main", "style": "github"}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def workspace():
    if os.path.exists(os.path.join(WORK, "done-2")):
        return
    shutil.rmtree(WORK, ignore_errors=True)
    lib = os.path.join(WORK, "site")
    # Parsers: 2,000 modules.
    write(os.path.join(lib, "bparsers", "__init__.py"), "")
    for i in range(2000):
        os_ = OSES[i % 12]
        write(os.path.join(lib, "bparsers", os_, "__init__.py"), "")
        write(os.path.join(lib, "bparsers", os_, "show_%04d.py" % i), textwrap.dedent('''\
            from pelorin.lexica import Lexica


            class ShowThing%04dSchema(Lexica):
                schema = {"things": {"name": str, "count": int, "peers": {"address": str}}}


            class ShowThing%04d(ShowThing%04dSchema):
                """Parser for show thing %d."""
                cli_command = ["show thing %d", "show thing %d detail"]
            ''' % (i, i, i, i, i % 167, i % 167)))
    # APIs: 5,000 functions.
    write(os.path.join(lib, "bapis", "__init__.py"), "")
    for m in range(250):
        where = OSES[m % 12] if m % 13 else None
        parts = ["bapis"] + ([where] if where else []) + ["group%03d.py" % m]
        if where:
            write(os.path.join(lib, "bapis", where, "__init__.py"), TOKEN)
        body = "".join('def api_%03d_%02d(device, value=None):\n    """API %d."""\n    return value\n\n\n'
                       % (m % 40, f, f) for f in range(20))
        write(os.path.join(lib, *parts), body)
    # Triggers: 300 testcases, 5 token records each.
    root = os.path.join(lib, "btriggers")
    write(os.path.join(root, "__init__.py"), "")
    write(os.path.join(root, "triggers", "__init__.py"), "")
    entries = {}
    for t in range(300):
        group = "group%02d" % (t % 30)
        cls = "Trigger%03d" % t
        module = "trig%03d" % t
        text = 'class %s:\n    """Trigger %d."""\n    schema = {"seconds": int}\n' % (cls, t)
        write(os.path.join(root, "triggers", group, "__init__.py"), "")
        write(os.path.join(root, "triggers", group, module + ".py"), text)
        for os_ in OSES[:2]:
            write(os.path.join(root, "triggers", group, os_, "__init__.py"), "")
            write(os.path.join(root, "triggers", group, os_, module + ".py"), text)
            for plat in ("plat1", "plat2") if os_ == OSES[0] else ("plat1",):
                write(os.path.join(root, "triggers", group, os_, plat, "__init__.py"), "")
                write(os.path.join(root, "triggers", group, os_, plat, module + ".py"), text)
        entries[cls] = {"source": {"class": "btriggers.triggers.%s.%s.%s" % (group, module, cls)}}
    write(os.path.join(WORK, "harness", "trigger", "triggers.yaml"), json.dumps(entries))
    write(os.path.join(WORK, "harness", "verification", "verifications.yaml"), json.dumps({}))
    # Build datafiles.
    for kind, root_ in (("parsers", "bparsers"), ("apis", "bapis"), ("ops", "bapis"), ("clean", "bapis")):
        write(os.path.join(WORK, kind + ".yaml"),
              json.dumps({"root_directories": {kind: {"root": root_, "url": LINK}}}))
    write(os.path.join(WORK, "models.yaml"), json.dumps(
        {"repo_path_conf": "R/{branch}", "repo_path_ops": "S/{branch}", "branch": "main", "style": "github"}))
    for kind in ("triggers", "verifications"):
        write(os.path.join(WORK, kind + ".yaml"), json.dumps({"root_directories": {kind: {
            "root": "btriggers", "yaml": kind + ".yaml", "mod_name": "btriggers", "url": LINK}}}))
    # The small libraries beside the parser library, for make_all where the parser build dominates:
    # 60 API functions, 10 testcases.
    write(os.path.join(lib, "sapis", "__init__.py"), "")
    for m in range(12):
        write(os.path.join(lib, "sapis", OSES[m], "__init__.py"), TOKEN)
        write(os.path.join(lib, "sapis", OSES[m], "small.py"), "".join(
            'def small_%02d(device):\n    """Small %d."""\n\n\n' % (f, f) for f in range(5)))
    small = {}
    for t in range(10):
        cls = "Small%02d" % t
        write(os.path.join(lib, "strig", "__init__.py"), "")
        write(os.path.join(lib, "strig", "small%02d.py" % t), 'class %s:\n    """Small %d."""\n' % (cls, t))
        small[cls] = {"source": {"class": "strig.small%02d.%s" % (t, cls)}}
    write(os.path.join(WORK, "harness", "trigger", "small.yaml"), json.dumps(small))
    write(os.path.join(WORK, "harness", "verification", "small.yaml"), json.dumps(small))
    for kind in ("apis", "ops", "clean"):
        write(os.path.join(WORK, "small-" + kind + ".yaml"),
              json.dumps({"root_directories": {kind: {"root": "sapis", "url": LINK}}}))
    for kind in ("triggers", "verifications"):
        write(os.path.join(WORK, "small-" + kind + ".yaml"), json.dumps({"root_directories": {kind: {
            "root": "strig", "yaml": "small.yaml", "mod_name": "strig", "url": LINK}}}))
    # The libraries as installed: their bytecode caches written once, so that every build below
    # (ours and the plain-Python walk alike) imports the same compiled modules.
    compileall.compile_dir(lib, quiet=1)
    write(os.path.join(WORK, "done-2"), "")


# The child process: one build, timed by phase, printed as JSON.
CHILD = r'''
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
work, kind, out, datafile = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
import pelorin  # a development install checks its build here: not part of the figures
t0 = time.perf_counter()
from pelorin.json import indexwrite
indexwrite.datafile = lambda mode, name: os.path.join(work, "harness", mode, name)
t1 = time.perf_counter()
classes = {"parsers": "MakeParsers", "apis": "MakeApis", "ops": "MakeOps", "clean": "MakeClean",
           "models": "MakeModels"}
datafile = os.path.join(work, datafile)
if kind == "reference":
    import indexref
    builder = indexref.Parsers(os.path.join(work, "parsers.yaml"))
elif kind == "parsers-one":
    # A subclass walks in this one process (a subclass's hooks might keep state of their own).
    builder = type("OneProcess", (indexwrite.MakeParsers,), {})(os.path.join(work, "parsers.yaml"))
elif kind in classes:
    builder = getattr(indexwrite, classes[kind])(datafile)
else:
    builder = indexwrite.MakeTriggersVerifications(datafile, kind)
t2 = time.perf_counter()
builder.make()
t3 = time.perf_counter()
class Done:
    output = builder.output
    def make(self):
        pass
indexwrite._worker((Done(), out))
t4 = time.perf_counter()
print(json.dumps({"import": t1 - t0, "make": t3 - t2, "write": t4 - t3, "total": t4 - t0}))
'''

# make_all over the synthetic workspace, in one fresh process.
ALL = r'''
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
work, outdir, datafiles = sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
import pelorin  # a development install checks its build here: not part of the figures
t0 = time.perf_counter()
from pelorin.json import indexwrite
indexwrite.datafile = lambda mode, name: os.path.join(work, "harness", mode, name)
indexwrite.DATAFILES = {kind: {os.path.join(work, name): os.path.join(outdir, kind + ".json")}
                        for kind, name in datafiles.items()}
indexwrite.make_all()
print(time.perf_counter() - t0)
'''

# The peer of make_all: the seven builds one after another in one fresh process.
SEVEN = r'''
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
work, outdir, datafiles = sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
import pelorin  # a development install checks its build here: not part of the figures
t0 = time.perf_counter()
from pelorin.json import indexwrite
indexwrite.datafile = lambda mode, name: os.path.join(work, "harness", mode, name)
classes = {"parsers": "MakeParsers", "apis": "MakeApis", "ops": "MakeOps", "clean": "MakeClean",
           "models": "MakeModels"}
os.makedirs(outdir, exist_ok=True)
parts = {}
for kind, name in datafiles.items():
    start = time.perf_counter()
    path = os.path.join(work, name)
    if kind in classes:
        builder = getattr(indexwrite, classes[kind])(path)
    else:
        builder = indexwrite.MakeTriggersVerifications(path, kind)
    indexwrite._worker((builder, os.path.join(outdir, kind + ".json")))
    parts[kind] = time.perf_counter() - start
print(json.dumps({"total": time.perf_counter() - t0, "parts": parts}))
'''

# The peer of the parser build: a plain-Python walk written for this benchmark, same index.
REFERENCE = r'''
import ast, importlib, inspect, linecache, os, yaml
from pelorin.lexica import Lexica


def fmt(d, tab=0):
    if d is None:
        return None
    parts = ["{\n"]
    for k, v in d.items():
        text = fmt(v, tab + 1) if isinstance(v, dict) else repr(v)
        parts.append("%s%r: %s,\n" % ("  " * tab, k, text))
    parts.append("%s}" % ("  " * tab))
    return "".join(parts)


class Lines(ast.NodeVisitor):
    """Every class definition of a module by qualified name, as the host's inspection finds it."""

    def __init__(self, tree):
        self.stack, self.lines = [], {}
        self.visit(tree)

    def visit_FunctionDef(self, node):
        self.stack += [node.name, "<locals>"]
        self.generic_visit(node)
        del self.stack[-2:]

    visit_AsyncFunctionDef = visit_FunctionDef

    def visit_ClassDef(self, node):
        self.stack.append(node.name)
        line = node.decorator_list[0].lineno if node.decorator_list else node.lineno
        self.lines.setdefault(".".join(self.stack), line)
        self.generic_visit(node)
        self.stack.pop()


class Parsers:
    def __init__(self, path):
        with open(path) as f:
            self.datafile = yaml.safe_load(f)
        self.output = {"tokens": []}
        self.lines = {}  # module file -> {qualified name: line}, each module parsed once

    def line_of(self, cls, mod):
        table = self.lines.get(mod.__file__)
        if table is None:
            source = "".join(linecache.getlines(inspect.getsourcefile(cls)))
            table = self.lines[mod.__file__] = Lines(ast.parse(source)).lines
        return table[cls.__qualname__]

    def make(self):
        for name, entry in self.datafile["root_directories"].items():
            self.root = entry
            loc = importlib.import_module(entry["root"]).__path__[0]
            self.walk(loc, loc, [])

    def walk(self, loc, directory, tokens):
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if os.path.isdir(path):
                if name not in (".git", "__pycache__", "template", "tests"):
                    self.walk(loc, path, tokens + [name])
            elif name.endswith(".py") and name not in ("__init__.py", "base.py", "utils.py"):
                mod = importlib.import_module(self.root["root"] + path[:-3].replace(loc, "").replace("/", "."))
                for _, cls in inspect.getmembers(mod):
                    if (inspect.isclass(cls) and not _.startswith("_") and inspect.getfile(cls) == mod.__file__
                            and issubclass(cls, Lexica) and hasattr(cls, "cli_command")):
                        cmds = cls.cli_command if isinstance(cls.cli_command, list) else [cls.cli_command]
                        for cli in cmds:
                            self.add(cls, cli, tokens, mod)

    def add(self, cls, cli, tokens, mod):
        level = self.output.setdefault(cli, {})
        for token in tokens:
            level = level.setdefault(token, {})
            if token not in self.output["tokens"]:
                self.output["tokens"].append(token)
        level.update({"module_name": mod.__name__.rsplit(".", 1)[-1], "package": self.root["root"],
                      "class": cls.__name__, "doc": cls.__dict__.get("__doc__"), "schema": fmt(cls.schema),
                      "uid": cli.replace(" ", "_").replace("{", "").replace("}", "").replace("|", "_")})
        line = self.line_of(cls, mod)
        # Links name the file below the directory that holds the library's top-level package.
        loc = importlib.import_module(self.root["root"]).__path__[0]
        path = mod.__file__[len(loc) - len(self.root["root"].replace(".", "/")):]
        url = self.root["url"]
        level["url"] = "%s%s#L%d" % (url["link"].format(branch=url["branch"]), path, line)
'''


def process(script, *argv, env=None):
    """Runs `script` in a fresh interpreter; (the last line it printed, the process's wall time)."""
    env = dict(env or os.environ, SKBUILD_EDITABLE_VERBOSE="0")
    start = time.perf_counter()
    text = subprocess.check_output([sys.executable, "-c", script] + [str(a) for a in argv], env=env)
    return text.splitlines()[-1], time.perf_counter() - start


def child(kind, out, datafile=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(WORK, "ref")] + sys.path))
    line, wall = process(CHILD, os.path.join(WORK, "site"), WORK, kind, out, datafile or kind + ".yaml", env=env)
    return dict(json.loads(line), process=wall)


def main():
    workspace()
    write(os.path.join(WORK, "ref", "indexref.py"), REFERENCE)
    out = os.path.join(WORK, "out")
    os.makedirs(out, exist_ok=True)
    print("Index builders, each in a fresh process (median [fastest-slowest] of %d runs)" % REPEAT)
    phases = {}
    # The parser builds and the plain-Python walk run in turns, so that both see the same load; each
    # pair of runs writes the same index, byte for byte.
    runs = []
    phases["parsers"], phases["parsers-one"] = [], []
    for _ in range(REPEAT):
        phases["parsers"].append(child("parsers", os.path.join(out, "parsers.json")))
        phases["parsers-one"].append(child("parsers-one", os.path.join(out, "parsers-one.json")))
        runs.append(child("reference", os.path.join(out, "reference.json")))
        with open(os.path.join(out, "parsers.json"), "rb") as f:
            ours_text = f.read()
        for other in ("parsers-one", "reference"):
            with open(os.path.join(out, other + ".json"), "rb") as g:
                assert g.read() == ours_text, "%s: the same parser index, byte for byte" % other
    for kind in ("apis", "triggers"):
        phases[kind] = [child(kind, os.path.join(out, kind + ".json")) for _ in range(REPEAT)]
    for kind, label in (("parsers", "parsers: 2,000 modules"), ("parsers-one", "parsers, one process"),
                        ("apis", "apis: 5,000 functions"),
                        ("triggers", "triggers: 300 testcases x 5 tokens")):
        for phase in ("import", "make", "write", "total"):
            data.figure("%s, %s" % (label, phase), data.Timing([r[phase] for r in phases[kind]]))
    ours_index = json.loads(ours_text)
    assert ours_text.decode() == json.dumps(ours_index, sort_keys=True, indent=2, separators=(",", ": "))
    assert len([k for k in ours_index if k != "tokens"]) == 334 and len(ours_index["tokens"]) == 12
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    data.compare("parsers: make, one process", data.Timing([r["make"] for r in phases["parsers-one"]]),
                 data.Timing([r["make"] for r in runs]), "plain Python", "both on one core")
    data.compare("parsers: make, worker processes", data.Timing([r["make"] for r in phases["parsers"]]),
                 data.Timing([r["make"] for r in runs]), "plain Python",
                 "%d workers on %d CPUs against one process" % (min(cpus, 8), cpus))
    # as a user runs it: the whole process, from its start to its end
    data.compare("parsers: whole process, one process", data.Timing([r["process"] for r in phases["parsers-one"]]),
                 data.Timing([r["process"] for r in runs]), "plain Python", "start, import, make, write")
    data.compare("parsers: whole process, worker processes",
                 data.Timing([r["process"] for r in phases["parsers"]]),
                 data.Timing([r["process"] for r in runs]), "plain Python", "start, import, make, write")

    # make_all in parallel processes against the seven builds one after another in one process, on
    # a workspace where the parser build dominates: the 2,000-module parser library beside small
    # API, ops, clean, trigger and verification libraries. Each side is one fresh process.
    kinds = ("parsers", "apis", "ops", "clean", "models", "triggers", "verifications")
    datafiles = json.dumps({kind: kind + ".yaml" if kind in ("parsers", "models") else "small-%s.yaml" % kind
                            for kind in kinds})
    site, seven_dir, all_dir = os.path.join(WORK, "site"), os.path.join(out, "seven"), os.path.join(out, "all")
    sevens, alls, parts = {"process": [], "total": []}, {"process": [], "total": []}, {kind: [] for kind in kinds}
    for _ in range(REPEAT):
        line, wall = process(SEVEN, site, WORK, seven_dir, datafiles)
        took = json.loads(line)
        sevens["process"].append(wall)
        sevens["total"].append(took["total"])
        for kind in kinds:
            parts[kind].append(took["parts"][kind])
        line, wall = process(ALL, site, WORK, all_dir, datafiles)
        alls["process"].append(wall)
        alls["total"].append(float(line))
    for kind in kinds:
        with open(os.path.join(seven_dir, kind + ".json")) as a, open(os.path.join(all_dir, kind + ".json")) as b:
            assert a.read() == b.read(), kind
        data.figure("one after another, one process: %s (make, write)" % kind, data.Timing(parts[kind]))
    label = "make_all vs the 7 builds one after another in one process (parser build dominating)"
    data.compare(label + ", whole processes", data.Timing(alls["process"]), data.Timing(sevens["process"]),
                 "one process", "%d cores" % os.cpu_count())
    data.compare(label + ", from the import of the builders", data.Timing(alls["total"]),
                 data.Timing(sevens["total"]), "one process", "%d cores" % os.cpu_count())


if __name__ == "__main__":
    main()
