#!/usr/bin/env python3
"""Ground truth of who calls what in a Python tree, from the `ast` module.

Usage: gt_python.py REPO SRC_SUBDIR > truth.json

Every *.py file under REPO/SRC_SUBDIR is a module named by its path below SRC_SUBDIR. Names are resolved
the way the interpreter binds them, as far as a static reading can: function scopes, module globals,
`import a.b as c`, `from .x import y` (following re-exports through packages' __init__), class members
through the bases in order, `self`/`cls`/`super()` inside methods, and locals assigned a class instance
(`x = Foo()`). A call whose target depends on a value's run-time type (`obj.meth()` on an unknown `obj`)
is recorded as unresolved, by method name, so that the comparison can tell "unknown" from "wrong".
The output format is the one compare.py reads (see there).

With --jedi CACHE_DIR, calls `recv.m(...)` on anything but a module are also resolved by jedi, a
type-inferring tool: it follows the receiver's type through assignments, parameters' defaults, return
values and annotations, where this reading stops at `self` and `x = Foo()`. Those call sites are then
listed in `member_calls` too (see compare.py), resolved into the tree, outside it (builtins, the standard
library, other installed packages) or not at all.
"""
import argparse
import ast
import builtins
import hashlib
import importlib
import json
import multiprocessing
import os
import re
import shutil
import signal
import sys
import sysconfig
import tempfile
import time

TEST_PREFIXES = ("test", "setUp", "tearDown")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


class Entity:
    def __init__(self, idx, path, name, qual, kind, node, module, parent):
        self.idx, self.path, self.name, self.qual, self.kind = idx, path, name, qual, kind
        self.node, self.module, self.parent = node, module, parent
        self.members = {}  # classes: name -> Entity
        self.bases = []  # classes: base expressions, resolved lazily
        self.resolved_bases = None
        self.local_defs = {}  # functions: nested def/class name -> Entity
        self.local_names = set()  # functions: every other name bound locally
        self.local_types = {}  # functions: local name -> class Entity it was assigned an instance of
        self.self_class = None  # methods: the class `self`/`cls` stand for
        self.first_param = None


class Module:
    def __init__(self, name, path, tree, is_package):
        self.name, self.path, self.tree, self.is_package = name, path, tree, is_package
        self.globals = {}  # name -> ("def", Entity) | ("module", name) | ("from", module, name) | ("other",)
        self.entity = None


class Truth:
    def __init__(self, repo, src):
        self.repo, self.src = repo, src
        self.modules = {}
        self.entities = []
        self.calls, self.refs, self.unresolved = [], [], []
        self.loose_names = set()
        self.external_cache = {}
        self.resolving = set()
        self.jedi_sites = None  # with jedi: the attribute calls it is asked about, resolved after the walk
        self.member_calls = None
        self.disagreements = 0  # calls the static reading resolved and jedi sent elsewhere

    # ---------------------------------------------------------------- loading

    def load(self):
        root = os.path.join(self.repo, self.src)
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
            for fn in sorted(filenames):
                if not fn.endswith(".py"):
                    continue
                full = os.path.join(dirpath, fn)
                rel_src = os.path.relpath(full, root)
                parts = rel_src[:-3].split(os.sep)
                is_package = parts[-1] == "__init__"
                if is_package:
                    parts = parts[:-1]
                name = ".".join(parts)
                try:
                    with open(full, encoding="utf-8") as f:
                        text = f.read()
                    tree = ast.parse(text)
                except (SyntaxError, UnicodeDecodeError, ValueError):
                    continue
                path = os.path.relpath(full, self.repo)
                mod = Module(name, path, tree, is_package)
                mod.entity = self.new_entity(path, "<module>", name, "module", tree, mod, None)
                mod.entity.start, mod.entity.end = 1, max(1, text.count("\n") + 1)
                self.modules[name] = mod
        for mod in self.modules.values():
            self.collect_module(mod)

    def new_entity(self, path, name, qual, kind, node, module, parent):
        ent = Entity(len(self.entities), path, name, qual, kind, node, module, parent)
        if node is not None and hasattr(node, "lineno"):
            ent.start, ent.end = node.lineno, node.end_lineno
        self.entities.append(ent)
        return ent

    def collect_module(self, mod):
        for stmt in mod.tree.body:
            self.collect_binding(mod, stmt, mod.globals, mod.entity, mod.name)

    def collect_binding(self, mod, stmt, table, parent, qual_prefix):
        """Records what a statement binds in a module, class or function namespace."""
        if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            ent = self.def_entity(mod, stmt, parent, qual_prefix)
            table[stmt.name] = ("def", ent)
        elif isinstance(stmt, ast.Import):
            for alias in stmt.names:
                if alias.asname:
                    table[alias.asname] = ("module", alias.name)
                else:
                    top = alias.name.split(".")[0]
                    table[top] = ("module", top)
        elif isinstance(stmt, ast.ImportFrom):
            base = self.absolute(mod, stmt.module, stmt.level)
            for alias in stmt.names:
                if alias.name == "*":
                    continue
                table[alias.asname or alias.name] = ("from", base, alias.name)
        elif isinstance(stmt, (ast.If, ast.Try, ast.With, ast.For, ast.While)):
            # Definitions under `if TYPE_CHECKING:`, `try: import x except ImportError:` and the like.
            blocks = [stmt.body, getattr(stmt, "orelse", []), getattr(stmt, "finalbody", [])]
            for handler in getattr(stmt, "handlers", []):
                blocks.append(handler.body)
            for block in blocks:
                for inner in block:
                    if table is not None and isinstance(inner, (ast.Import, ast.ImportFrom)) and any(
                        (a.asname or a.name.split(".")[0]) in table for a in inner.names
                    ):
                        continue  # the first binding of a fallback import wins
                    self.collect_binding(mod, inner, table, parent, qual_prefix)
        else:
            for target in assigned_names(stmt):
                if target not in table:
                    table[target] = ("other",)
                elif table[target][0] != "def":
                    table[target] = ("other",)

    def def_entity(self, mod, node, parent, qual_prefix):
        qual = f"{qual_prefix}.{node.name}"
        if isinstance(node, ast.ClassDef):
            ent = self.new_entity(mod.path, node.name, qual, "class", node, mod, parent)
            ent.bases = list(node.bases)
            for stmt in node.body:
                self.collect_binding(mod, stmt, ent.members, ent, qual)
            for k, v in list(ent.members.items()):
                ent.members[k] = v[1] if v[0] == "def" else None
            return ent
        kind = "method" if parent is not None and parent.kind == "class" else "function"
        ent = self.new_entity(mod.path, node.name, qual, kind, node, mod, parent)
        args = node.args
        positional = args.posonlyargs + args.args
        if kind == "method" and positional:
            decorators = {decorator_name(d) for d in node.decorator_list}
            if "staticmethod" not in decorators:
                ent.self_class = parent
                ent.first_param = positional[0].arg
        for a in positional + args.kwonlyargs + [args.vararg, args.kwarg]:
            if a is not None:
                ent.local_names.add(a.arg)
        table = {}
        for stmt in node.body:
            self.collect_function_body(mod, stmt, table, ent, qual)
        for name, binding in table.items():
            if binding[0] == "def":
                ent.local_defs[name] = binding[1]
            else:
                ent.local_names.add(name)
                if binding[0] in ("module", "from"):
                    ent.local_defs[name] = binding  # an import inside the function
        return ent

    def collect_function_body(self, mod, stmt, table, ent, qual):
        if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            table[stmt.name] = ("def", self.def_entity(mod, stmt, ent, qual))
            return
        if isinstance(stmt, (ast.Import, ast.ImportFrom)):
            self.collect_binding(mod, stmt, table, ent, qual)
            return
        for target in assigned_names(stmt):
            if target not in table:
                table[target] = ("other",)
        if isinstance(stmt, ast.Assign) and len(stmt.targets) == 1 and isinstance(stmt.targets[0], ast.Name):
            if isinstance(stmt.value, ast.Call):
                ent.local_types.setdefault(stmt.targets[0].id, stmt.value.func)
        for field in ("body", "orelse", "finalbody", "handlers"):
            for inner in getattr(stmt, field, []) or []:
                if isinstance(inner, ast.ExceptHandler):
                    if inner.name:
                        table.setdefault(inner.name, ("other",))
                    for s in inner.body:
                        self.collect_function_body(mod, s, table, ent, qual)
                elif isinstance(inner, ast.stmt):
                    self.collect_function_body(mod, inner, table, ent, qual)
        if isinstance(stmt, getattr(ast, "Match", ())):
            for case in stmt.cases:
                for s in case.body:
                    self.collect_function_body(mod, s, table, ent, qual)

    def absolute(self, mod, name, level):
        if not level:
            return name or ""
        parts = mod.name.split(".") if mod.name else []
        if not mod.is_package:
            parts = parts[:-1]
        if level > 1:
            parts = parts[: len(parts) - (level - 1)]
        base = ".".join(parts)
        if name:
            base = f"{base}.{name}" if base else name
        return base

    # -------------------------------------------------------------- resolving

    def module_member(self, modname, name, seen=None):
        """What `name` means as an attribute of module `modname`: a value tuple or None."""
        seen = seen or set()
        if (modname, name) in seen:
            return None
        seen.add((modname, name))
        mod = self.modules.get(modname)
        if mod is None:
            return ("external",)
        binding = mod.globals.get(name)
        if binding is not None:
            value = self.binding_value(binding, seen)
            if value is not None:
                return value
        sub = f"{modname}.{name}" if modname else name
        if sub in self.modules:
            return ("module", sub)
        return None if binding is None else ("other",)

    def binding_value(self, binding, seen=None):
        kind = binding[0]
        if kind == "def":
            return ("entity", binding[1])
        if kind == "module":
            return ("module", binding[1]) if binding[1] in self.modules or self.is_repo_prefix(binding[1]) else ("external",)
        if kind == "from":
            _, modname, name = binding
            sub = f"{modname}.{name}" if modname else name
            if modname not in self.modules:
                return ("module", sub) if sub in self.modules else ("external",)
            value = self.module_member(modname, name, seen)
            if value is None and sub in self.modules:
                return ("module", sub)
            return value
        return ("other",)

    def is_repo_prefix(self, name):
        return any(m == name or m.startswith(name + ".") for m in self.modules)

    def class_bases(self, cls):
        if cls.resolved_bases is None:
            cls.resolved_bases = []
            for expr in cls.bases:
                value = self.resolve_expr(expr, cls.parent if cls.parent.kind != "class" else cls.module.entity)
                if value and value[0] == "entity" and value[1].kind == "class" and value[1] is not cls:
                    cls.resolved_bases.append(value[1])
                else:
                    cls.resolved_bases.append(("external", expr))
        return cls.resolved_bases

    def class_lookup(self, cls, name, seen=None):
        """A class member by name through the bases; ("unknown",) when an external base may hold it."""
        seen = seen or set()
        if cls.idx in seen:
            return None
        seen.add(cls.idx)
        if name in cls.members:
            return cls.members[name] or ("other",)
        unknown = False
        for base in self.class_bases(cls):
            if isinstance(base, tuple):
                if self.external_has(base[1], name) is not False:
                    unknown = True
                continue
            found = self.class_lookup(base, name, seen)
            if found is not None:
                return found
        return ("unknown",) if unknown else None

    def external_has(self, expr, name):
        """Whether an external base class (a builtin or a standard-library class) has `name`; None if unknown."""
        dotted = dotted_name(expr)
        if dotted is None:
            return None
        if dotted in ("object", "t.Generic", "typing.Generic", "Generic", "t.NamedTuple", "NamedTuple"):
            return hasattr(object, name)
        key = (dotted, name)
        if key in self.external_cache:
            return self.external_cache[key]
        result = None
        obj = getattr(builtins, dotted, None) if "." not in dotted else None
        if obj is None and "." in dotted:
            modname, attr = dotted.rsplit(".", 1)
            for candidate in (modname, {"t": "typing", "cabc": "collections.abc", "c": "collections"}.get(modname, modname)):
                try:
                    obj = getattr(importlib.import_module(candidate), attr, None)
                except Exception:
                    obj = None
                if obj is not None:
                    break
        if isinstance(obj, type):
            result = hasattr(obj, name)
        self.external_cache[key] = result
        return result

    def scope_chain(self, scope):
        """The function scopes a name is looked up in, innermost first (class bodies are skipped)."""
        chain = []
        while scope is not None and scope.kind != "module":
            if scope.kind in ("function", "method"):
                chain.append(scope)
            scope = scope.parent
        return chain

    def resolve_name(self, name, scope):
        for fn in self.scope_chain(scope):
            if name in fn.local_defs:
                binding = fn.local_defs[name]
                return ("entity", binding) if isinstance(binding, Entity) else self.binding_value(binding)
            if name in fn.local_names:
                if fn.self_class is not None and name == fn.first_param:
                    return ("instance", fn.self_class)
                if name in fn.local_types and (fn.idx, name) not in self.resolving:
                    self.resolving.add((fn.idx, name))
                    try:
                        value = self.resolve_expr(fn.local_types[name], fn)
                    finally:
                        self.resolving.discard((fn.idx, name))
                    if value and value[0] == "entity" and value[1].kind == "class":
                        return ("instance", value[1])
                return ("local",)
        if scope is not None and scope.kind == "class" and name in scope.members and scope.members[name]:
            return ("entity", scope.members[name])
        mod = scope.module if scope is not None else None
        if mod is not None and name in mod.globals:
            return self.binding_value(mod.globals[name])
        if hasattr(builtins, name):
            return ("external",)
        return None

    def resolve_expr(self, expr, scope):
        if isinstance(expr, ast.Name):
            return self.resolve_name(expr.id, scope)
        if isinstance(expr, ast.Attribute):
            base = self.resolve_expr(expr.value, scope)
            return self.attribute(base, expr.attr, expr, scope)
        if isinstance(expr, ast.Call) and isinstance(expr.func, ast.Name) and expr.func.id == "super":
            fn = self.scope_chain(scope)[0] if self.scope_chain(scope) else None
            if fn is not None and fn.self_class is not None:
                return ("super", fn.self_class)
            return None
        if isinstance(expr, ast.Call):
            value = self.resolve_expr(expr.func, scope)
            if value and value[0] == "entity" and value[1].kind == "class":
                return ("instance", value[1])
            return None
        if isinstance(expr, ast.Subscript):
            return self.resolve_expr(expr.value, scope) if isinstance(expr.value, (ast.Name, ast.Attribute)) else None
        return None

    def attribute(self, base, attr, node, scope):
        if base is None or base[0] in ("local", "other", "unknown"):
            return None
        if base[0] == "external":
            return ("external",)
        if base[0] == "module":
            value = self.module_member(base[1], attr)
            return value if value is not None else ("other",)
        if base[0] == "super":
            unknown = False
            for b in self.class_bases(base[1]):
                if isinstance(b, tuple):
                    unknown = True
                    continue
                found = self.class_lookup(b, attr)
                if found is not None:
                    return ("entity", found) if isinstance(found, Entity) else found
            return ("unknown",) if unknown else ("external",)
        if base[0] in ("entity", "instance") and isinstance(base[1], Entity):
            ent = base[1]
            if ent.kind != "class":
                return ("other",)
            found = self.class_lookup(ent, attr)
            if isinstance(found, Entity):
                return ("entity", found)
            return found
        return None

    # ---------------------------------------------------------------- walking

    def walk_all(self):
        for mod in self.modules.values():
            self.walk_body(mod.tree.body, mod.entity)

    def walk_body(self, stmts, scope):
        for i, stmt in enumerate(stmts):
            if i == 0 and isinstance(stmt, ast.Expr) and isinstance(stmt.value, ast.Constant) and isinstance(stmt.value.value, str):
                continue  # a docstring names things without using them
            self.walk(stmt, scope)

    def walk_annotation(self, expr, scope):
        """An annotation's names are references, also inside string (forward) annotations."""
        if expr is None:
            return
        for n in ast.walk(expr):
            if isinstance(n, ast.Constant) and isinstance(n.value, str):
                try:
                    parsed = ast.parse(n.value.strip(), mode="eval").body
                except SyntaxError:
                    continue
                for inner in ast.walk(parsed):
                    for attr in ("lineno", "end_lineno"):
                        if hasattr(inner, attr):
                            setattr(inner, attr, n.lineno)
                self.walk(parsed, scope)
        self.walk(expr, scope)

    def walk(self, node, scope):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            ent = self.entity_of(node, scope)
            for d in node.decorator_list:
                self.walk(d, scope)
            if isinstance(node, ast.ClassDef):
                for b in node.bases + [k.value for k in node.keywords]:
                    self.walk(b, scope)
            else:
                for default in node.args.defaults + [d for d in node.args.kw_defaults if d is not None]:
                    self.walk(default, scope)
                a = node.args
                for arg in a.posonlyargs + a.args + a.kwonlyargs + [a.vararg, a.kwarg]:
                    if arg is not None:
                        self.walk_annotation(arg.annotation, scope)
                self.walk_annotation(node.returns, scope)
            if ent is None:
                return
            self.walk_body(node.body, ent)
            return
        if isinstance(node, ast.ImportFrom):
            base = self.absolute(scope.module, node.module, node.level)
            for alias in node.names:
                if alias.name == "*":
                    continue
                value = self.binding_value(("from", base, alias.name))
                if value and value[0] == "entity":
                    self.refs.append([self.caller_of(scope), value[1].idx, node.lineno, "import"])
            return
        if isinstance(node, ast.Call):
            func = node.func
            value = self.resolve_expr(func, scope)
            caller = self.caller_of(scope)
            deferred = False
            if self.jedi_sites is not None and isinstance(func, ast.Attribute):
                base = self.resolve_expr(func.value, scope)
                if not (base and base[0] == "module"):
                    self.jedi_sites.append(
                        {
                            "caller": caller,
                            "path": scope.module.path,
                            "line": node.lineno,
                            "attr": func.attr,
                            "at": (func.end_lineno, func.end_col_offset),
                            "ast": value[1] if value and value[0] == "entity" and isinstance(value[1], Entity) else None,
                        }
                    )
                    deferred = True
            if deferred:
                pass
            elif value and value[0] == "entity":
                target = value[1]
                if target.kind in ("function", "method"):
                    self.calls.append([caller, target.idx, node.lineno])
                elif target.kind == "class":
                    self.refs.append([caller, target.idx, node.lineno, "instantiate"])
                    init = self.class_lookup(target, "__init__")
                    if isinstance(init, Entity):
                        self.calls.append([caller, init.idx, node.lineno])
            elif isinstance(func, ast.Attribute) and (value is None or value[0] == "unknown"):
                self.unresolved.append([caller, func.attr, node.lineno])
            if isinstance(func, ast.Name) and func.id in ("getattr", "hasattr", "setattr") and len(node.args) > 1:
                arg = node.args[1]
                if isinstance(arg, ast.Constant) and isinstance(arg.value, str):
                    self.loose_names.add(arg.value)
            # The callee expression's own parts (the receiver of a method call) are references too.
            if isinstance(func, ast.Attribute):
                self.walk(func.value, scope)
            elif not isinstance(func, ast.Name):
                self.walk(func, scope)
            for a in node.args:
                self.walk(a, scope)
            for k in node.keywords:
                self.walk(k.value, scope)
            return
        if isinstance(node, (ast.Name, ast.Attribute)) and isinstance(getattr(node, "ctx", None), ast.Load):
            value = self.resolve_expr(node, scope)
            if value and value[0] == "entity":
                self.refs.append([self.caller_of(scope), value[1].idx, node.lineno, "value"])
            elif isinstance(node, ast.Attribute) and (value is None or value[0] == "unknown"):
                self.loose_names.add(node.attr)
            if isinstance(node, ast.Attribute):
                self.walk(node.value, scope)
            return
        if isinstance(node, ast.AnnAssign):
            self.walk_annotation(node.annotation, scope)
            if node.value is not None:
                self.walk(node.value, scope)
            self.walk(node.target, scope)
            return
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            # Names inside strings (generated source, getattr names, templates): maybe a use.
            self.loose_names.update(IDENTIFIER.findall(node.value))
            return
        if isinstance(node, ast.Lambda):
            for default in node.args.defaults:
                self.walk(default, scope)
            self.walk(node.body, scope)  # lambdas are transparent: their calls belong to the enclosing def
            return
        for child in ast.iter_child_nodes(node):
            self.walk(child, scope)

    def entity_of(self, node, scope):
        if scope.kind == "class":
            ent = scope.members.get(node.name)
        elif scope.kind == "module":
            binding = scope.module.globals.get(node.name)
            ent = binding[1] if binding and binding[0] == "def" else None
        else:
            ent = scope.local_defs.get(node.name)
        if isinstance(ent, Entity) and ent.node is node:
            return ent
        # A name bound twice (a def under both branches of an `if`): find the entity made for this node.
        for e in self.entities:
            if e.node is node:
                return e
        return None

    def caller_of(self, scope):
        return scope.idx

    # ---------------------------------------------------------------- output

    def overrides(self, ent):
        if ent.kind != "method":
            return False
        cls = ent.parent
        unknown = False
        for base in self.class_bases(cls):
            if isinstance(base, tuple):
                has = self.external_has(base[1], ent.name)
                if has:
                    return True
                if has is None:
                    unknown = True
                continue
            found = self.class_lookup(base, ent.name)
            if isinstance(found, Entity) or (found is not None and found[0] != "unknown"):
                return True
            if found is not None:
                unknown = True
        return None if unknown else False

    # ---------------------------------------------------------------- jedi

    def resolve_member_calls(self, cache_dir, jobs):
        """Asks jedi where each deferred attribute call goes, file by file in parallel, and merges the answers
        with what the static reading found."""
        root = os.path.join(self.repo, self.src)
        by_path = {}
        for site in self.jedi_sites:
            by_path.setdefault(site["path"], []).append(site)
        # An answer for one file depends on every file it reaches, so the whole tree goes into the key.
        tree_digest = hashlib.sha256()
        for mod in sorted(self.modules.values(), key=lambda m: m.path):
            with open(os.path.join(self.repo, mod.path), "rb") as f:
                tree_digest.update(mod.path.encode() + b"\0" + hashlib.sha256(f.read()).digest())
        import jedi

        context = {
            "root": os.path.abspath(root),
            "sys_path": [os.path.abspath(root)] + [p for p in sys.path if p and os.path.abspath(p) != os.path.dirname(os.path.abspath(__file__))],
            "key": hashlib.sha256(f"{JEDI_QUERY_VERSION} {jedi.__version__} {sys.version}".encode() + tree_digest.digest()).hexdigest()[:24],
            "cache_dir": cache_dir,
            # parso's pickles of parsed modules, one directory per process: processes writing the same
            # pickle at once leave each other truncated files, and jedi fails on what it then reads.
            "parso_dir": tempfile.mkdtemp(prefix="gt-python-parso."),
        }
        work = sorted(by_path.items(), key=lambda kv: -len(kv[1]))
        tasks = [(os.path.join(self.repo, path), [s["at"] for s in sites], context) for path, sites in work]
        started = time.time()
        answers, cached, timeouts, errors = {}, 0, 0, 0
        if jobs > 1:
            with multiprocessing.get_context("fork").Pool(jobs, maxtasksperchild=8) as pool:
                for full, defs, hit in pool.imap_unordered(jedi_file, tasks):
                    answers[full] = defs
                    cached += hit
        else:
            for full, defs, hit in map(jedi_file, tasks):
                answers[full] = defs
                cached += hit
        shutil.rmtree(context["parso_dir"], ignore_errors=True)
        for path, sites in work:
            for site, defs in zip(sites, answers[os.path.join(self.repo, path)]):
                timeouts += defs == "timeout"
                errors += isinstance(defs, str) and defs.startswith("error")
                self.merge_member_call(site, defs if isinstance(defs, list) else [])
        print(
            f"gt_python: jedi answered {len(self.jedi_sites)} attribute calls in {len(work)} files in {time.time() - started:.0f} s "
            f"({cached} files from the cache, {timeouts} calls given up after {JEDI_SITE_SECONDS} s of CPU, {errors} failed in jedi; "
            f"{self.disagreements} calls it resolved elsewhere than the static reading, which is kept)",
            file=sys.stderr,
        )

    def entity_at(self, path, line, name):
        if not hasattr(self, "_entity_index"):
            self._entity_index = {}
            for e in self.entities:
                if e.kind != "module":
                    self._entity_index.setdefault((e.path, e.start, e.name), e)
        return self._entity_index.get((path, line, name))

    def where_outside(self, module_path, module_name):
        top = (module_name or "").split(".")[0]
        if top == "builtins":
            return "builtin"
        if top in getattr(sys, "stdlib_module_names", ()) or top in sys.builtin_module_names or module_path is None:
            return "stdlib"
        path = os.path.abspath(module_path)
        for stdlib in STDLIB_DIRS:
            if path.startswith(stdlib + os.sep) and not any(d in path for d in ("site-packages", "dist-packages")):
                return "stdlib"
        return "dependency"

    def merge_member_call(self, site, defs):
        caller, line, attr = site["caller"], site["line"], site["attr"]
        member = self.member_calls
        known = site["ast"]
        if known is not None:
            jedi_says = {self.entity_at(os.path.normpath(os.path.join(self.src, d[0])), d[3], d[4]) for d in defs if d[1]}
            if jedi_says and known not in jedi_says:
                self.disagreements += 1
            # The static reading is exact where it finds something (self, cls, super(), x = Foo()).
            if known.kind == "class":
                self.refs.append([caller, known.idx, line, "instantiate"])
                init = self.class_lookup(known, "__init__")
                if isinstance(init, Entity):
                    self.calls.append([caller, init.idx, line])
            elif is_property(known):
                self.unresolved.append([caller, attr, line])
                member.append([caller, -1, line, attr, "unresolved", "static"])
            else:
                self.calls.append([caller, known.idx, line])
                if known.kind == "method":
                    member.append([caller, known.idx, line, attr, "repo", "static"])
            return
        repo_fns, repo_classes, outside, opaque = [], [], set(), False
        seen = set()
        for module_path, inside, module_name, dline, dname, dtype, parent_type in defs:
            if (module_path, dline, dname) in seen:
                continue
            seen.add((module_path, dline, dname))
            if inside:
                ent = self.entity_at(os.path.normpath(os.path.join(self.src, module_path)), dline, dname)
                if ent is not None and ent.kind in ("function", "method") and not is_property(ent):
                    repo_fns.append(ent)
                elif ent is not None and ent.kind == "class":
                    repo_classes.append(ent)
                else:
                    opaque = True  # an attribute, a parameter or a property: what it holds is not told
            elif dtype in ("function", "class") or parent_type == "class":
                if parent_type == "class":
                    outside.add(self.where_outside(module_path, module_name))
            else:
                opaque = True
        if repo_fns:
            for ent in repo_fns:
                self.calls.append([caller, ent.idx, line])
                if ent.kind == "method":
                    member.append([caller, ent.idx, line, attr, "repo", "static"])
            for where in sorted(outside):
                member.append([caller, -1, line, attr, where, "static"])
        elif repo_classes:
            for ent in repo_classes:
                self.refs.append([caller, ent.idx, line, "instantiate"])
                init = self.class_lookup(ent, "__init__")
                if isinstance(init, Entity):
                    self.calls.append([caller, init.idx, line])
        elif outside and not opaque:
            for where in sorted(outside):
                member.append([caller, -1, line, attr, where, "static"])
        elif not defs or opaque:
            self.unresolved.append([caller, attr, line])
            member.append([caller, -1, line, attr, "unresolved", "static"])
        # else: a module-level function outside the tree reached through a value: not a method call

    def dump(self):
        out = []
        for e in self.entities:
            entry = (
                (e.name.startswith("__") and e.name.endswith("__"))
                or e.name == "main"
                or e.name.startswith(TEST_PREFIXES)
                or os.path.basename(e.path).startswith("test_")
            )
            decorated = bool(getattr(e.node, "decorator_list", None)) and any(
                decorator_name(d) not in ("staticmethod", "classmethod", "property", "abstractmethod", "t.overload", "overload")
                for d in e.node.decorator_list
            )
            out.append(
                {
                    "path": e.path,
                    "name": e.name,
                    "qual": e.qual,
                    "kind": e.kind,
                    "start": e.start,
                    "end": e.end,
                    "entry": bool(entry),
                    "override": self.overrides(e) if e.kind == "method" else False,
                    "ctor": e.name == "__init__",
                    "registered": decorated,
                }
            )
        bases = []
        for e in self.entities:
            if e.kind == "class":
                for b in self.class_bases(e):
                    if not isinstance(b, tuple) and [e.idx, b.idx, "extends"] not in bases:
                        bases.append([e.idx, b.idx, "extends"])
        return {
            "language": "python",
            "functions": out,
            "bases": bases,
            "calls": self.calls,
            "refs": self.refs,
            "unresolved": self.unresolved,
            "loose_names": sorted(self.loose_names),
            **({"member_calls": self.member_calls} if self.member_calls is not None else {}),
        }


def assigned_names(stmt):
    names = []
    targets = []
    if isinstance(stmt, ast.Assign):
        targets = stmt.targets
    elif isinstance(stmt, (ast.AnnAssign, ast.AugAssign)):
        targets = [stmt.target]
    elif isinstance(stmt, (ast.For, ast.AsyncFor)):
        targets = [stmt.target]
    elif isinstance(stmt, (ast.With, ast.AsyncWith)):
        targets = [i.optional_vars for i in stmt.items if i.optional_vars is not None]
    for t in targets:
        for n in ast.walk(t):
            if isinstance(n, ast.Name):
                names.append(n.id)
    for n in ast.walk(stmt) if isinstance(stmt, ast.stmt) and not isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) else []:
        if isinstance(n, ast.NamedExpr) and isinstance(n.target, ast.Name):
            names.append(n.target.id)
    if isinstance(stmt, (ast.Global, ast.Nonlocal)):
        return []
    return names


def decorator_name(d):
    if isinstance(d, ast.Call):
        d = d.func
    return dotted_name(d) or ""


def dotted_name(expr):
    parts = []
    while isinstance(expr, ast.Attribute):
        parts.append(expr.attr)
        expr = expr.value
    if isinstance(expr, ast.Subscript):
        return dotted_name(expr.value)
    if isinstance(expr, ast.Name):
        parts.append(expr.id)
        return ".".join(reversed(parts))
    return None


JEDI_QUERY_VERSION = 3  # bump when what is asked of jedi changes, to leave older cached answers behind
JEDI_SITE_SECONDS = 60  # of the process's own CPU time, so that a busy machine gives up on the same calls
STDLIB_DIRS = sorted({os.path.abspath(sysconfig.get_paths()[k]) for k in ("stdlib", "platstdlib")})
try:
    import jedi.inference.gradual.typeshed as _typeshed

    STDLIB_DIRS.append(os.path.join(os.path.abspath(_typeshed.TYPESHED_PATH), "stdlib"))
except Exception:
    pass


class JediTimeout(BaseException):
    """Raised by the timer out of a jedi query that takes too long; a BaseException so that jedi's own
    `except Exception` handlers do not swallow it."""


def on_cpu_timer(signum, frame):
    raise JediTimeout()


def jedi_file(task):
    """jedi's definitions of the attribute named at each (line, byte column of its end) in one file: a list per
    position of [path, in the tree, module name, line, name, type, parent type], or "timeout" / "error: why".
    The path of a definition in the tree is relative to the tree's root, which is a new temporary directory
    at each run."""
    full, positions, context = task
    with open(full, "rb") as f:
        data = f.read()
    digest = hashlib.sha256(data + json.dumps(positions).encode()).hexdigest()[:24]
    cache_path = None
    if context["cache_dir"]:
        cache_path = os.path.join(context["cache_dir"], context["key"], digest + ".json")
        try:
            with open(cache_path) as f:
                return full, json.load(f), 1
        except (OSError, ValueError):
            pass
    import warnings

    import jedi

    warnings.simplefilter("ignore")  # jedi warns of every compiled module it cannot import
    jedi.settings.cache_directory = os.path.join(context["parso_dir"], str(os.getpid()))
    text = data.decode("utf-8")
    lines = text.splitlines(True)
    project = jedi.Project(context["root"], sys_path=context["sys_path"], smart_sys_path=False)
    environment = jedi.InterpreterEnvironment()
    script = None
    answers = []
    signal.signal(signal.SIGPROF, on_cpu_timer)
    for line, end_byte in positions:
        # ast counts columns in UTF-8 bytes, jedi in characters; the attribute's name ends at end_byte.
        column = len(lines[line - 1].encode("utf-8")[:end_byte].decode("utf-8", "replace")) - 1
        if script is None:
            script = jedi.Script(text, path=full, project=project, environment=environment)
        try:
            signal.setitimer(signal.ITIMER_PROF, JEDI_SITE_SECONDS)
            try:
                names = script.goto(line, column, follow_imports=True)
                found = []
                for n in names:
                    parent = n.parent()
                    where = os.path.abspath(str(n.module_path)) if n.module_path else None
                    inside = bool(where) and where.startswith(context["root"] + os.sep)
                    if inside:
                        where = os.path.relpath(where, context["root"])
                    found.append([where, inside, n.module_name, n.line, n.name, n.type, parent.type if parent else None])
            finally:
                signal.setitimer(signal.ITIMER_PROF, 0)
            answers.append(found)
        except JediTimeout:
            answers.append("timeout")
            script = None  # its inference state may be half-updated
        except Exception as e:
            answers.append(f"error: {type(e).__name__}: {str(e)[:200]}")
    if cache_path:
        os.makedirs(os.path.dirname(cache_path), exist_ok=True)
        tmp = f"{cache_path}.{os.getpid()}"
        with open(tmp, "w") as f:
            json.dump(answers, f)
        os.replace(tmp, cache_path)
    return full, answers, 0


def is_property(ent):
    """A def whose decorator turns it into a value (`obj.name()` then calls what the property returns)."""
    for d in getattr(ent.node, "decorator_list", None) or []:
        last = decorator_name(d).rsplit(".", 1)[-1]
        if last.endswith("property") or last in ("setter", "getter", "deleter", "reify"):
            return True
    return False


def main():
    ap = argparse.ArgumentParser(description="Ground truth of who calls what in a Python tree.")
    ap.add_argument("repo")
    ap.add_argument("src")
    ap.add_argument("--jedi", metavar="CACHE_DIR", help="resolve method calls with jedi too, caching its answers here ('' for no cache)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="jedi processes (default: one per core)")
    args = ap.parse_args()
    truth = Truth(args.repo, args.src)
    truth.load()
    if args.jedi is not None:
        truth.jedi_sites, truth.member_calls = [], []
    truth.walk_all()
    if args.jedi is not None:
        truth.resolve_member_calls(args.jedi, max(1, args.jobs))
    json.dump(truth.dump(), sys.stdout)


if __name__ == "__main__":
    sys.setrecursionlimit(10000)
    main()
