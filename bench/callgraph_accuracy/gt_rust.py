#!/usr/bin/env python3
"""Ground truth of who calls what in a Rust crate, from a `use`-aware scanner of the crate's modules.

Usage: gt_rust.py REPO CRATE_ROOT_FILE > truth.json      (CRATE_ROOT_FILE relative to REPO, e.g. src/x/src/lib.rs)

No Rust toolchain is needed. The scanner follows `mod` declarations from the crate root (files and inline
modules), reads `use` trees (renames, groups, globs, `crate::`/`self::`/`super::`), `impl Type` and
`impl Trait for Type` blocks, trait default methods, struct field types, function signatures (parameter,
generic-bound and return types) and `let` bindings, and resolves:

  f(..)  path::f(..)  Type::f(..)  Self::f(..)  Trait::f(..)   through the module scopes,
  recv.f(..)   when recv's type follows from self, a field, a parameter, a typed or inferred `let`, a
               call's declared return type (`?`, unwrap and expect see through Option/Result), or a
               generic bound by a crate trait (then the trait's method is the callee).

A method call whose receiver type stays unknown is recorded as unresolved, by name. Calls inside macro
arguments are read like any other tokens. Closures are transparent: their calls belong to the enclosing
fn. Output: see compare.py.
"""
import collections
import json
import os
import re
import sys

TOKEN = re.compile(
    r"""
    (?P<ws>\s+)
  | (?P<line_comment>//[^\n]*)
  | (?P<block_open>/\*)
  | (?P<raw>b?r(?P<hashes>\#*)")
  | (?P<str>b?"(?:\\.|[^"\\])*")
  | (?P<char>b?'(?:\\(?:x[0-9a-fA-F]{2}|u\{[0-9a-fA-F]+\}|.)|[^\\'\n])')
  | (?P<lifetime>'[A-Za-z_][A-Za-z0-9_]*)
  | (?P<ident>(?:r\#)?[A-Za-z_][A-Za-z0-9_]*)
  | (?P<num>[0-9][0-9A-Za-z_]*(?:\.(?![.A-Za-z_])[0-9A-Za-z_]*)?)
  | (?P<punct>::|->|=>|\.\.=|\.\.\.|\.\.|&&|\|\||[=!<>]=|.)
    """,
    re.X | re.S,
)

WRAPPERS = {"Box", "Rc", "Arc", "RefCell", "Cell", "Cow", "Ref", "RefMut", "Mutex", "MutexGuard"}
WRAPPERS_WS = WRAPPERS | {"Pin", "ManuallyDrop", "RwLock", "RwLockReadGuard", "RwLockWriteGuard", "AssertUnwindSafe"}
UNWRAPPING = {"unwrap", "expect", "unwrap_or", "unwrap_or_default", "unwrap_or_else", "unwrap_unchecked"}
# Names a path may start with that are outside the tree: the standard library's crates, the prelude's
# types, traits, functions and variants, and the primitive types.
OUTSIDE_NAMES = {
    "std", "core", "alloc", "proc_macro", "test",
    "Option", "Some", "None", "Result", "Ok", "Err", "Vec", "String", "Box", "ToString", "ToOwned", "Default",
    "Clone", "Copy", "Send", "Sync", "Sized", "Unpin", "Drop", "Fn", "FnMut", "FnOnce", "Iterator", "IntoIterator",
    "DoubleEndedIterator", "ExactSizeIterator", "Extend", "FromIterator", "PartialEq", "Eq", "PartialOrd", "Ord",
    "AsRef", "AsMut", "Into", "From", "TryFrom", "TryInto", "drop", "Debug", "Hash",
    "u8", "u16", "u32", "u64", "u128", "usize", "i8", "i16", "i32", "i64", "i128", "isize", "f32", "f64", "bool",
    "char", "str",
}
PRIMITIVES = {"u8", "u16", "u32", "u64", "u128", "usize", "i8", "i16", "i32", "i64", "i128", "isize", "f32", "f64", "bool", "char", "str"}
# The methods a #[derive(X)] gives a type.
DERIVED = {
    "Clone": {"clone", "clone_from"}, "Debug": {"fmt"}, "Default": {"default"}, "PartialEq": {"eq", "ne"},
    "PartialOrd": {"partial_cmp", "lt", "le", "gt", "ge"}, "Ord": {"cmp", "max", "min", "clamp"}, "Hash": {"hash"},
}
KEYWORDS = {
    "as", "break", "const", "continue", "crate", "else", "enum", "extern", "false", "fn", "for", "if", "impl", "in",
    "let", "loop", "match", "mod", "move", "mut", "pub", "ref", "return", "self", "Self", "static", "struct", "super",
    "trait", "true", "type", "unsafe", "use", "where", "while", "async", "await", "dyn",
}


def tokenize(text):
    toks = []
    i, line, n = 0, 1, len(text)
    while i < n:
        m = TOKEN.match(text, i)
        kind = m.lastgroup if m.lastgroup != "hashes" else "raw"
        if m.group("raw") is not None:
            kind = "raw"
        s = m.group(0)
        if kind == "block_open":
            depth, j = 1, i + 2
            while j < n and depth:
                if text.startswith("/*", j):
                    depth, j = depth + 1, j + 2
                elif text.startswith("*/", j):
                    depth, j = depth - 1, j + 2
                else:
                    j += 1
            line += text.count("\n", i, j)
            i = j
            continue
        if kind == "raw":
            close = '"' + m.group("hashes")
            j = text.find(close, m.end())
            j = n if j < 0 else j + len(close)
            toks.append(("str", "", line))
            line += text.count("\n", i, j)
            i = j
            continue
        if kind not in ("ws", "line_comment"):
            if kind == "ident" and s.startswith("r#"):
                s = s[2:]
            toks.append((kind if kind != "char" else "str", s if kind != "str" else "", line))
        line += s.count("\n")
        i = m.end()
    return toks



def split_top_level(toks):
    """The token list cut at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for j, t in enumerate(toks):
        if t[1] in ("<", "(", "["):
            depth += 1
        elif t[1] in (">", ")", "]"):
            depth -= 1
        elif t[1] == "," and depth == 0:
            parts.append(toks[start:j])
            start = j + 1
    parts.append(toks[start:])
    return parts

class Module:
    def __init__(self, path, parent, name, file_path, root=None):
        self.path, self.parent, self.name, self.file_path = path, parent, name, file_path
        self.items = {}  # name -> ("mod", Module) | ("fn", idx) | ("type", key) | ("trait", key)
        self.uses = {}  # name -> path list
        self.globs = []  # path lists
        self.children = {}
        self.root = root or (parent.root if parent is not None else self)  # the crate's root module
        self.anon_uses = []  # `use path as _`: traits brought into scope without a name
        self.block_parent = None  # for the items declared in a fn body: the module around that fn
        self.externs = {}  # on a crate root: extern crate name -> root Module, or None for one outside the tree
        self.fn_items = {}  # the value namespace's functions (a fn and a module may share a name)


class Fn:
    def __init__(self):
        self.params = {}  # name -> type text tokens
        self.generics = {}  # generic name -> [trait path lists]
        self.ret = None  # tokens
        self.body = None  # (start, end) token indexes, inside braces
        self.tokens = None
        self.module = None
        self.self_type = None  # type key of the impl or trait
        self.trait = None
        self.nested = {}  # fn items declared in the body: name -> entity
        self.outer = None  # for such an item: the entity of the fn around it
        self.local_uses = None  # `use` declarations in the body, as a Module
        self.block = None  # types, traits and impls declared in the body, as a Module (workspace mode)
        self.is_async = False
        self.skip_spans = []  # token ranges of such items, not part of this fn's own code


class Scanner:
    def __init__(self, repo, root_file):
        self.repo, self.root_file = repo, root_file
        self.functions = []
        self.fns = []  # parallel to functions: Fn or None
        self.types = {}  # key -> {"fields": {name: tokens}, "module": Module, "kind"}
        self.methods = {}  # type key -> {name: [idx]}
        self.trait_methods = {}  # trait key -> {name: idx}
        self.impls_of = {}  # type key -> [trait paths resolved later]
        self.pending_impls = []
        self.calls, self.refs, self.unresolved = [], [], []
        self.alternates = {}
        self.loose_names = set()
        self.fn_names = set()
        self.modules = []
        self.file_tokens = {}
        # Workspace mode (--workspace): several crates, told apart from what is outside the tree, and
        # stricter: what the scanner cannot see (a name that no crate defines, a type it cannot follow) is
        # unknown, not taken for the standard library's.
        self.ws = False
        self.member_calls = []
        self.item_macros = set()  # macro_rules that pass items through unchanged (cfg_rt! { ... })
        self.macro_calls = []  # (module entity, name, line) of `name(` inside macro_rules bodies
        self.derives = {}  # type key -> names in its #[derive(...)]
        self.supertrait_tokens = {}  # trait key -> (token lists, module)
        self.supertraits = {}  # trait key -> [trait keys]
        self.blanket = {}  # trait key -> {name: idx}: methods of `impl<T: ..> Trait for T` blocks
        self.type_places = {}  # type or trait key -> (path, name, line) of its definition
        self.blanket_traits = set()
        self.path_attrs = {}  # (file, mod name) -> the file a #[path = ".."] attribute names
        self.scope_cache = {}
        self.crates = []  # (crate label, root file) per crate in the workspace
        self.outside_traits = {"Default", "From", "Into", "Clone", "Iterator", "Future", "Drop"}  # and those the tree implements

    # ------------------------------------------------------------ structure

    def load_workspace(self):
        """Every crate of the Cargo workspace at the repository's root: each member's library, binaries,
        tests, examples, benches and build script, with the workspace members they depend on (dependencies,
        dev-dependencies, renames) as extern crates."""
        self.ws = True
        self.item_macros, self.other_macros = set(), set()
        members = workspace_members(os.path.join(self.repo, "Cargo.toml"))
        packages = []
        for member in members:
            manifest = read_manifest(os.path.join(self.repo, member, "Cargo.toml"))
            if manifest is None:
                continue
            manifest["dir"] = member
            packages.append(manifest)
        for pkg in packages:
            for dirpath, dirs, files in os.walk(os.path.join(self.repo, pkg["dir"])):
                dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d not in ("target", "debian"))
                for name in sorted(files):
                    if name.endswith(".rs"):
                        self.scan_macro_defs(os.path.join(dirpath, name), self.macro_scope(os.path.relpath(os.path.join(dirpath, name), self.repo)))
        by_package = {pkg["name"]: pkg for pkg in packages}
        libs = {}
        for pkg in packages:
            lib = os.path.join(pkg["dir"], pkg.get("lib_path") or "src/lib.rs")
            if os.path.exists(os.path.join(self.repo, lib)):
                crate_name = pkg.get("lib_name") or pkg["name"].replace("-", "_")
                libs[pkg["name"]] = (crate_name, Module(crate_name, None, crate_name, lib), lib)
        targets = []
        for pkg in packages:
            d = pkg["dir"]
            own = libs.get(pkg["name"])

            def externs(kinds, with_own):
                out = {}
                for kind in kinds:
                    for extern_name, package in pkg["deps"][kind].items():
                        out[extern_name] = libs[package][1] if package in libs else None
                if with_own and own is not None:
                    out[own[0]] = own[1]
                return out

            if own is not None:
                targets.append((own[1], own[2], externs(("normal", "dev"), False)))
            roots = []
            for sub in ("src/main.rs",):
                roots.append(sub)
            for sub in ("src/bin", "tests", "examples", "benches"):
                full = os.path.join(self.repo, d, sub)
                if not os.path.isdir(full):
                    continue
                for name in sorted(os.listdir(full)):
                    if name.endswith(".rs") and os.path.isfile(os.path.join(full, name)):
                        roots.append(f"{sub}/{name}")
                    elif os.path.isfile(os.path.join(full, name, "main.rs")):
                        roots.append(f"{sub}/{name}/main.rs")
            for sub in roots:
                rel = os.path.join(d, sub)
                if os.path.exists(os.path.join(self.repo, rel)):
                    label = f"{pkg['name']}/{os.path.splitext(sub)[0]}"
                    targets.append((Module(label, None, label, rel), rel, externs(("normal", "dev"), True)))
            build = os.path.join(d, pkg.get("build") or "build.rs")
            if os.path.exists(os.path.join(self.repo, build)):
                label = f"{pkg['name']}/build"
                targets.append((Module(label, None, label, build), build, externs(("build",), False)))
        self.crate = targets[0][0] if targets else None
        for root, rel, ext in targets:
            root.externs = ext
            self.crates.append((root.path, rel))
            self.load_file(root, rel, True)

    def macro_scope(self, rel):
        """Where a macro_rules defined in file rel is seen: a package's src/ is one crate (its library), any
        other file (a test, an example) is a crate of its own."""
        parts = rel.split(os.sep)
        return os.sep.join(parts[:2]) if len(parts) > 2 and parts[1] == "src" else rel

    def scan_macro_defs(self, full, scope):
        """Notes the macro_rules whose every arm takes items (and attributes) and gives them back: the items
        of an invocation of one are items of the module (or impl) it stands in, whatever cfg they carry."""
        try:
            with open(full, encoding="utf-8") as f:
                toks = tokenize(f.read())
        except (OSError, UnicodeDecodeError):
            return
        i = 0
        while i < len(toks):
            if toks[i][1] == "macro_rules" and i + 3 < len(toks) and toks[i + 1][1] == "!" and toks[i + 2][0] == "ident":
                name = toks[i + 2][1]
                k = i + 3
                if toks[k][1] not in ("{", "(", "["):
                    i += 1
                    continue
                close = self.skip_group(toks, k)
                j, specs, arms = k + 1, set(), 0
                while j < close - 1:
                    if toks[j][1] in ("{", "(", "["):
                        m_end = self.skip_group(toks, j)
                        for x in range(j, m_end - 2):
                            if toks[x][1] == "$" and toks[x + 1][0] == "ident" and toks[x + 2][1] == ":":
                                specs.add(toks[x + 3][1] if x + 3 < m_end else "")
                        arms += 1
                        j = m_end
                        if j < close - 1 and toks[j][1] == "=>":
                            j += 1
                            if toks[j][1] in ("{", "(", "["):
                                j = self.skip_group(toks, j)
                        continue
                    j += 1
                if arms and "item" in specs and specs <= {"item", "meta"} and (scope, name) not in self.other_macros:
                    self.item_macros.add((scope, name))
                else:
                    self.other_macros.add((scope, name))
                    self.item_macros.discard((scope, name))
                i = close
                continue
            i += 1

    def load(self):
        root = Module("crate", None, "crate", self.root_file)
        self.crate = root
        self.load_file(root, self.root_file, True)

    def load_file(self, module, rel_path, is_dir_owner):
        full = os.path.join(self.repo, rel_path)
        try:
            with open(full, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError):
            return
        toks = tokenize(text)
        self.file_tokens[rel_path] = toks
        if self.ws:
            for m in re.finditer(r'#\[\s*path\s*=\s*"([^"]+)"\s*\]\s*(?:#\[[^\]]*\]\s*)*(?:pub(?:\s*\([^)]*\))?\s+)?mod\s+(?:r#)?(\w+)\s*;', text):
                self.path_attrs.setdefault((rel_path, m.group(2)), []).append(m.group(1))
        mid = self.add_entity(rel_path, "<module>", module.path, "module", 1, text.count("\n") + 1)
        module.entity = mid
        self.modules.append(module)
        base = os.path.dirname(rel_path) if is_dir_owner else os.path.splitext(rel_path)[0]
        self.parse_items(toks, 0, len(toks), module, base, rel_path, None, [])

    def add_entity(self, path, name, qual, kind, start, end, **flags):
        self.functions.append(
            dict(path=path, name=name, qual=qual, kind=kind, start=start, end=end, entry=False, override=False, ctor=False, registered=False, **flags)
        )
        self.fns.append(None)
        return len(self.functions) - 1

    def skip_group(self, toks, i):
        """Index after the bracketed group that starts at i."""
        open_c = toks[i][1]
        close_c = {"(": ")", "[": "]", "{": "}", "<": ">"}[open_c]
        depth = 0
        while i < len(toks):
            t = toks[i][1]
            if t == open_c:
                depth += 1
            elif t == close_c:
                depth -= 1
                if depth == 0:
                    return i + 1
            elif open_c == "<" and t == "->":
                pass
            i += 1
        return i

    def parse_items(self, toks, i, end, module, base_dir, path, impl, attrs_carry):
        """Items between i and end; impl is None or (self_type_key, trait_path or None, is_trait_def)."""
        attrs = []
        while i < end:
            kind, t, line = toks[i]
            if t == "#":
                j = i + 1
                if j < end and toks[j][1] == "!":
                    j += 1
                if j < end and toks[j][1] == "[":
                    k = self.skip_group(toks, j)
                    attrs.append(" ".join(x[1] for x in toks[j + 1 : k - 1]))
                    i = k
                    continue
            if t in ("pub",):
                i += 1
                if i < end and toks[i][1] == "(":
                    i = self.skip_group(toks, i)
                continue
            if t in ("unsafe", "async", "extern", "default") and i + 1 < end and toks[i + 1][1] in ("fn", "impl", "trait", "{", "crate") or (t == "extern" and i + 1 < end and toks[i + 1][0] == "str"):
                i += 1
                if i < end and toks[i][0] == "str":
                    i += 1
                continue
            if t == "const" and i + 1 < end and toks[i + 1][1] in ("fn", "unsafe", "async", "extern"):
                i += 1
                continue
            if self.ws and t in ("const", "static") and i + 1 < end and (toks[i + 1][0] == "ident" or toks[i + 1][1] == "_"):
                # An initializer's calls belong to no fn: unresolved for the file.
                k, d = i + 1, 0
                while k < end and not (d == 0 and toks[k][1] == ";"):
                    d += toks[k][1] in ("(", "[", "{")
                    d -= toks[k][1] in (")", "]", "}")
                    if toks[k][0] == "ident" and k + 1 < end and toks[k + 1][1] == "(":
                        self.macro_calls.append((module.entity, toks[k][1], toks[k][2]))
                    k += 1
                i = k + 1
                attrs = []
                continue
            if t == "mod" and i + 1 < end:
                name = toks[i + 1][1]
                child = Module(f"{module.path}::{name}", module, name, path)
                if self.ws and name in module.children:
                    # Another `mod name` that cfg attributes choose between: one module of both files' items.
                    child = module.children[name]
                module.children[name] = child
                module.items[name] = ("mod", child)
                if toks[i + 2][1] == ";":
                    explicit = None
                    for a in attrs:
                        m = re.match(r'path = "(.*)"', a)
                        if m:
                            explicit = m.group(1)
                    candidates = [os.path.join(base_dir, f"{name}.rs"), os.path.join(base_dir, name, "mod.rs")]
                    explicit = None
                    if self.ws and self.path_attrs.get((path, name)) and any(a.startswith("path =") for a in attrs):
                        explicit = self.path_attrs[(path, name)].pop(0)
                    if explicit is not None:
                        # Beside the file, or below the inline modules around the declaration; the file
                        # it names owns its directory, as a mod.rs does.
                        where = base_dir if getattr(module, "inline", False) else os.path.dirname(path)
                        candidates = [os.path.normpath(os.path.join(where, explicit))]
                    for c in candidates:
                        if os.path.exists(os.path.join(self.repo, c)):
                            self.load_file(child, c, c.endswith("mod.rs") or explicit is not None)
                            break
                    i += 3
                else:
                    k = self.skip_group(toks, i + 2)
                    child.entity = module.entity
                    child.inline = True
                    self.modules.append(child)
                    self.parse_items(toks, i + 3, k - 1, child, os.path.join(base_dir, name), path, None, attrs)
                    i = k
                attrs = []
                continue
            if t == "use":
                k = i + 1
                while k < end and toks[k][1] != ";":
                    k += 1
                self.parse_use(toks[i + 1 : k], [], module)
                i = k + 1
                attrs = []
                continue
            if t == "fn" and self.ws and (i + 1 >= end or toks[i + 1][0] != "ident"):
                i += 1  # fn() as a type
                continue
            if t == "fn":
                i = self.parse_fn(toks, i, end, module, path, impl, attrs + attrs_carry)
                attrs = []
                continue
            if t == "impl":
                i = self.parse_impl(toks, i, end, module, base_dir, path)
                attrs = []
                continue
            if t == "trait" and i + 1 < end and toks[i + 1][0] == "ident":
                name = toks[i + 1][1]
                key = f"{module.path}::{name}"
                module.items[name] = ("trait", key)
                self.types.setdefault(key, {"fields": {}, "module": module, "kind": "trait"})
                self.type_places.setdefault(key, (path, name, toks[i + 1][2]))
                k = i + 2
                while k < end and toks[k][1] != "{":
                    k = self.skip_group(toks, k) if toks[k][1] == "<" else k + 1
                if self.ws:
                    head = toks[i + 2 : k]
                    if head and head[0][1] == "<":
                        head = head[self.skip_group(head, 0) :]
                    if head and head[0][1] == ":":
                        bounds = [x for x in head[1:]]
                        w = next((n for n, x in enumerate(bounds) if x[1] == "where"), len(bounds))
                        parts, cur = [], []
                        for x in bounds[:w]:
                            if x[1] == "+":
                                parts.append(cur)
                                cur = []
                            else:
                                cur.append(x)
                        parts.append(cur)
                        self.supertrait_tokens[key] = ([p for p in parts if p], module)
                close = self.skip_group(toks, k)
                self.parse_items(toks, k + 1, close - 1, module, base_dir, path, (key, None, True), [])
                i = close
                attrs = []
                continue
            if t in ("struct", "enum", "union") and i + 1 < end and toks[i + 1][0] == "ident":
                name = toks[i + 1][1]
                key = f"{module.path}::{name}"
                module.items[name] = ("type", key)
                info = self.types.setdefault(key, {"fields": {}, "module": module, "kind": t})
                self.type_places.setdefault(key, (path, name, toks[i + 1][2]))
                if self.ws:
                    for a in attrs + attrs_carry:
                        m = re.match(r"derive \( (.*) \)$", a)
                        if m:
                            self.derives.setdefault(key, set()).update(x.strip().split(" :: ")[-1] for x in m.group(1).split(","))
                k = i + 2
                if k < end and toks[k][1] == "<":
                    k = self.skip_group(toks, k)
                while k < end and toks[k][1] not in ("{", ";", "("):
                    k += 1
                if k < end and toks[k][1] == "{":
                    close = self.skip_group(toks, k)
                    if t == "struct":
                        self.parse_fields(toks, k + 1, close - 1, info)
                    k = close
                elif k < end and toks[k][1] == "(":
                    k = self.skip_group(toks, k)
                    while k < end and toks[k][1] != ";":
                        k += 1
                i = k + 1 if k < end and toks[k][1] == ";" else k
                attrs = []
                continue
            if t == "type" and i + 1 < end and toks[i + 1][0] == "ident":
                name = toks[i + 1][1]
                k = i + 2
                while k < end and toks[k][1] not in ("=", ";"):
                    k += 1
                if toks[k][1] == "=" and impl is None:
                    j = k + 1
                    while j < end and toks[j][1] != ";":
                        j += 1
                    module.items.setdefault(name, ("alias", toks[k + 1 : j], module))
                    k = j
                i = k + 1
                attrs = []
                continue
            if t == "macro_rules":
                k = i + 1
                while k < end and toks[k][1] not in ("{", "(", "["):
                    k += 1
                close = self.skip_group(toks, k)
                if self.ws:
                    for x in range(k, close - 1):
                        if toks[x][0] == "ident" and toks[x + 1][1] == "(" and toks[x - 1][1] != "$":
                            self.macro_calls.append((module.entity, toks[x][1], toks[x][2]))
                i = close
                attrs = []
                continue
            if (
                self.ws and kind == "ident" and i + 2 < end and toks[i + 1][1] == "!" and toks[i + 2][1] in ("{", "(", "[")
                and ((self.macro_scope(path), t) in self.item_macros or t == "pin_project")
            ):
                # cfg_rt! { pub mod runtime; }: the items stand in this module (or impl) as they are.
                # pin_project! { struct S { .. } } declares S as written (with projection methods).
                k = self.skip_group(toks, i + 2)
                self.parse_items(toks, i + 3, k - 1, module, base_dir, path, impl, attrs + attrs_carry)
                i = k + 1 if k < end and toks[k][1] == ";" else k
                attrs = []
                continue
            if self.ws and kind == "ident" and i + 2 < end and toks[i + 1][1] == "!" and toks[i + 2][1] in ("{", "(", "["):
                # Another macro in an item's place: what its expansion calls is not known, so a call of a
                # name in its arguments is unresolved (for the file).
                k = self.skip_group(toks, i + 2)
                for x in range(i + 3, k - 1):
                    if toks[x][0] == "ident" and toks[x + 1][1] == "(":
                        self.macro_calls.append((module.entity, toks[x][1], toks[x][2]))
                    if toks[x][1] == "fn" and toks[x + 1][0] == "ident":
                        self.fn_names.add(toks[x + 1][1])  # maybe declared by the expansion
                i = k + 1 if k < end and toks[k][1] == ";" else k
                attrs = []
                continue
            if t in ("{", "(", "["):
                i = self.skip_group(toks, i)
                continue
            if t == ";":
                attrs = []
            i += 1

    def parse_fields(self, toks, i, end, info):
        depth = 0
        while i < end:
            t = toks[i][1]
            if t == "#" and i + 1 < end and toks[i + 1][1] == "[":
                i = self.skip_group(toks, i + 1)
                continue
            if toks[i][0] == "ident" and i + 1 < end and toks[i + 1][1] == ":" and depth == 0:
                name = toks[i][1]
                j = i + 2
                d = 0
                while j < end:
                    if toks[j][1] in ("<", "(", "["):
                        d += 1
                    elif toks[j][1] in (">", ")", "]"):
                        d -= 1
                    elif toks[j][1] == "," and d == 0:
                        break
                    j += 1
                info["fields"][name] = toks[i + 2 : j]
                i = j + 1
                continue
            i += 1

    def parse_use(self, toks, prefix, module):
        """Binds the names a `use` tree brings in; prefix is the path so far."""
        i = 0
        path = list(prefix)
        while i < len(toks):
            t = toks[i][1]
            if t == "{":
                close = self.skip_group(toks, i)
                inner = toks[i + 1 : close - 1]
                parts, depth, start = [], 0, 0
                for j, tok in enumerate(inner):
                    if tok[1] == "{":
                        depth += 1
                    elif tok[1] == "}":
                        depth -= 1
                    elif tok[1] == "," and depth == 0:
                        parts.append(inner[start:j])
                        start = j + 1
                parts.append(inner[start:])
                for part in parts:
                    if part:
                        self.parse_use(part, path, module)
                return
            if t == "*":
                module.globs.append(path)
                return
            if t == "as":
                alias = toks[i + 1][1]
                if alias != "_":
                    module.uses[alias] = path
                else:
                    module.anon_uses.append(path)
                return
            if t == "::":
                i += 1
                continue
            path.append(t)
            i += 1
        if path:
            name = path[-1]
            if name == "self":
                path = path[:-1]
                name = path[-1] if path else None
            if name:
                module.uses[name] = path

    def parse_impl(self, toks, i, end, module, base_dir, path):
        k = i + 1
        generics = {}
        if toks[k][1] == "<":
            g_end = self.skip_group(toks, k)
            generics = self.parse_generics(toks[k + 1 : g_end - 1])
            k = g_end
        first_start = k
        while k < end and toks[k][1] not in ("for", "{", "where"):
            k = self.skip_group(toks, k) if toks[k][1] in ("<", "(") else k + 1
        first = toks[first_start:k]
        trait = None
        if toks[k][1] == "for":
            trait = first
            s = k + 1
            while k < end and toks[k][1] not in ("{", "where"):
                k = self.skip_group(toks, k) if toks[k][1] in ("<", "(") and k > s else k + 1
            self_tokens = toks[s:k]
        else:
            self_tokens = first
        while k < end and toks[k][1] != "{":
            k += 1
        close = self.skip_group(toks, k)
        self_key = ("lazy", self_tokens, module)
        self.pending_impls.append((self_key, trait, module))
        self.parse_items(toks, k + 1, close - 1, module, base_dir, path, (self_key, trait, False, generics), [])
        return close

    def parse_generics(self, toks):
        out = {}
        parts = split_top_level(toks)
        for p in parts:
            if len(p) >= 1 and p[0][0] == "ident":
                bounds = []
                if len(p) > 2 and p[1][1] == ":":
                    cur = []
                    for t in p[2:]:
                        if t[1] == "+":
                            bounds.append(cur)
                            cur = []
                        else:
                            cur.append(t)
                    bounds.append(cur)
                out[p[0][1]] = bounds
        return out

    def parse_fn(self, toks, i, end, module, path, impl, attrs):
        name = toks[i + 1][1]
        start_line = toks[i][2]
        fn = Fn()
        fn.module = module
        fn.tokens = toks
        k = i + 2
        if impl is not None and len(impl) > 3:
            fn.generics.update(impl[3])
        if toks[k][1] == "<":
            g_end = self.skip_group(toks, k)
            fn.generics.update(self.parse_generics(toks[k + 1 : g_end - 1]))
            k = g_end
        p_end = self.skip_group(toks, k)
        self.parse_params(toks[k + 1 : p_end - 1], fn)
        k = p_end
        if toks[k][1] == "->":
            r = k + 1
            while r < end and toks[r][1] not in ("{", ";", "where"):
                r = self.skip_group(toks, r) if toks[r][1] in ("<", "(", "[") else r + 1
            fn.ret = toks[k + 1 : r]
            k = r
        if toks[k][1] == "where":
            w = k + 1
            while w < end and toks[w][1] not in ("{", ";"):
                w = self.skip_group(toks, w) if toks[w][1] in ("<", "(") else w + 1
            fn.generics.update({n: b for n, b in self.parse_generics(toks[k + 1 : w]).items() if b})
            k = w
        has_body = toks[k][1] == "{"
        if has_body:
            close = self.skip_group(toks, k)
            fn.body = (k + 1, close - 1)
            end_line = toks[close - 1][2]
            next_i = close
        else:
            end_line = toks[k][2]
            next_i = k + 1
        in_impl = impl is not None
        kind = "method" if in_impl else "function"
        qual_owner = ""
        if in_impl:
            self_key = impl[0]
            fn.self_type = self_key
            fn.trait = impl[1]
            owner = self_key.split("::")[-1] if isinstance(self_key, str) else next((t[1] for t in self_key[1] if t[0] == "ident"), "?")
            qual_owner = "::" + owner
        idx = self.add_entity(
            path, name, f"{module.path}{qual_owner}::{name}", kind, start_line, end_line,
            abstract=not has_body,
        )
        f = self.functions[idx]
        f["entry"] = name == "main" or any(a in ("test", "bench") for a in attrs)
        if self.ws:
            # #[tokio::test], #[test], #[bench], and a proc-macro crate's entry points.
            f["entry"] = f["entry"] or any(
                re.match(r"^(?:\w+ :: )*(?:test|bench)(?: \(|$)", a) or re.match(r"^proc_macro(?:_attribute|_derive)?(?: \(|$)", a) for a in attrs
            )
            fn.is_async = any(toks[x][1] == "async" for x in range(max(0, i - 3), i))
        f["override"] = bool(in_impl and impl[1] is not None)
        f["trait_method"] = bool(in_impl and impl[2])
        self.fns[idx] = fn
        self.fn_names.add(name)
        if not in_impl:
            module.items.setdefault(name, ("fn", idx))
            if self.ws:
                module.fn_items.setdefault(name, idx)
        else:
            f["_impl"] = impl
        if has_body:
            self.scan_nested_items(toks, fn.body[0], fn.body[1], module, path, idx)
        return next_i

    def scan_nested_items(self, toks, i, end, module, path, owner):
        """fn items declared inside a body: entities of their own, visible in that body."""
        j = i
        while j < end:
            at_start = j == i or toks[j - 1][1] in (";", "{", "}", "]")
            if self.ws and at_start:
                k = self.body_item_end(toks, j, end)
                if k is not None:
                    # A type, trait or impl declared in a body: entities of its own (the methods), in a
                    # scope of the body's that falls through to the module's.
                    block = self.block_of(owner, module, path)
                    self.parse_items(toks, j, k, block, os.path.dirname(path), path, None, [])
                    self.fns[owner].skip_spans.append((j, k))
                    j = k
                    continue
            if toks[j][1] == "use" and (j == i or toks[j - 1][1] in (";", "{", "}", "]")):
                # A `use` inside a body binds names for that body (and the closures in it).
                k = j + 1
                while k < end and toks[k][1] != ";":
                    k += 1
                if self.ws:
                    self.parse_use(toks[j + 1 : k], [], self.block_of(owner, module, path))
                    j = k + 1
                    continue
                owner_fn = self.fns[owner]
                if owner_fn.local_uses is None:
                    owner_fn.local_uses = Module(module.path, module.parent, module.name, path)
                self.parse_use(toks[j + 1 : k], [], owner_fn.local_uses)
                j = k + 1
                continue
            fn_prev = (";", "{", "}", "]", "pub", "async", "unsafe", "const") if self.ws else (";", "{", "}", "]", "pub")
            if toks[j][1] == "fn" and j + 1 < end and toks[j + 1][0] == "ident" and (j == i or toks[j - 1][1] in fn_prev):
                before = len(self.functions)
                name = toks[j + 1][1]
                had = module.items.get(name)
                nxt = self.parse_fn(toks, j, end, module, path, None, [])
                nested_idx = before
                module.items.pop(self.functions[nested_idx]["name"], None)
                if self.ws and had is not None:
                    module.items[name] = had
                self.fns[owner].nested.setdefault(self.functions[nested_idx]["name"], nested_idx)
                self.fns[nested_idx].outer = owner
                j = nxt
                continue
            j += 1

    def block_of(self, owner, module, path):
        fn = self.fns[owner]
        if fn.block is None:
            fn.block = Module(f"{module.path}::{self.functions[owner]['name']}()", module, self.functions[owner]["name"], path, root=module.root)
            fn.block.block_parent = module
        return fn.block

    def body_item_end(self, toks, j, end):
        """The end of a struct, enum, union, trait or impl item that starts at j (attributes and `pub`
        first) inside a body, else None."""
        k = j
        while k < end and toks[k][1] == "#" and k + 1 < end and toks[k + 1][1] == "[":
            k = self.skip_group(toks, k + 1)
        if k < end and toks[k][1] == "pub":
            k += 1
            if k < end and toks[k][1] == "(":
                k = self.skip_group(toks, k)
        if k < end and toks[k][1] == "unsafe":
            k += 1
        if k >= end or toks[k][1] not in ("struct", "enum", "union", "trait", "impl"):
            return None
        if toks[k][1] != "impl" and (k + 1 >= end or toks[k + 1][0] != "ident"):
            return None
        k += 1
        while k < end:
            t = toks[k][1]
            if t == "{":
                return self.skip_group(toks, k)
            if t == ";":
                return k + 1
            k = self.skip_group(toks, k) if t in ("(", "[") else k + 1
        return None

    def parse_params(self, toks, fn):
        parts = split_top_level(toks)
        for p in parts:
            names = [t[1] for t in p]
            if "self" in names[:3] and ":" not in names[: names.index("self") + 1]:
                fn.params["self"] = "Self"
                continue
            if ":" in names:
                c = names.index(":")
                pat = [t for t in p[:c] if t[1] not in ("mut", "ref", "&")]
                if len(pat) == 1 and pat[0][0] == "ident":
                    fn.params[pat[0][1]] = p[c + 1 :]

    # ------------------------------------------------------------ resolution

    def finish_impls(self):
        for idx, (f, fn) in enumerate(zip(self.functions, self.fns)):
            impl = f.pop("_impl", None)
            if impl is not None:
                fn.self_type = self.impl_key(impl[0])
                if self.ws and not (isinstance(fn.self_type, str) and fn.self_type in self.types):
                    fn.self_type = None
                    lazy = impl[0]
                    if impl[1] is not None and not isinstance(lazy, str) and len(lazy[1]) == 1 and lazy[1][0][1] in (impl[3] if len(impl) > 3 else {}):
                        # impl<T: Bound> Trait for T { .. }: every type meeting the bound has these.
                        tkey = self.resolve_type_tokens(impl[1], lazy[2], None)
                        if isinstance(tkey, str) and tkey in self.types:
                            self.blanket.setdefault(tkey, {})[f["name"]] = idx
                            f["_blanket"] = tkey
        if self.ws:
            for self_key, trait, module in self.pending_impls:
                if trait is not None and self.resolve_type_tokens(trait, module, None) == "ext":
                    words = [x[1] for x in trait]
                    head = words[: words.index("<")] if "<" in words else words
                    if head:
                        self.outside_traits.add(head[-1])
            for self_key, trait, module in self.pending_impls:
                if trait is not None and not isinstance(self_key, str) and len(self_key[1]) == 1:
                    tkey = self.resolve_type_tokens(trait, module, None)
                    if isinstance(tkey, str) and tkey in self.types and self.resolve_type_tokens(self_key[1], module, None) is None:
                        self.blanket_traits.add(tkey)
            for key, (parts, module) in self.supertrait_tokens.items():
                keys = [self.resolve_type_tokens(p, module, None) for p in parts]
                self.supertraits[key] = [k for k in keys if isinstance(k, str) and k in self.types]
        # second pass with indexes
        for idx, (f, fn) in enumerate(zip(self.functions, self.fns)):
            if fn is None or fn.self_type is None:
                continue
            key = fn.self_type
            if f.get("trait_method"):
                self.trait_methods.setdefault(key, {})[f["name"]] = idx
            else:
                self.methods.setdefault(key, {}).setdefault(f["name"], []).append(idx)
        # Definitions of one name in one place that `#[cfg]` attributes choose between: a use of one
        # is a use of each, since which one is compiled depends on the build's features.
        groups = {}
        for idx, (f, fn) in enumerate(zip(self.functions, self.fns)):
            if fn is None:
                continue
            owner = fn.outer
            key = (fn.module.path, fn.self_type if isinstance(fn.self_type, str) else None, owner, bool(f.get("trait_method")), f["name"])
            if self.ws and f["kind"] == "method" and fn.self_type is None:
                key = (f.get("_blanket"), idx)  # an impl for a type outside the tree: no alternates
            elif self.ws and fn.trait is not None:
                key = key + (" ".join(x[1] for x in fn.trait),)
            groups.setdefault(key, []).append(idx)
        self.alternates = {i: g for g in groups.values() if len(g) > 1 for i in g}
        for self_key, trait, module in self.pending_impls:
            key = self.impl_key(self_key)
            if key is None or trait is None:
                continue
            tkey = self.resolve_type_tokens(trait, module, None)
            if self.ws and not (isinstance(key, str) and key in self.types):
                continue
            if tkey and tkey in self.types:
                self.impls_of.setdefault(key, []).append(tkey)

    def impl_key(self, self_key):
        if isinstance(self_key, str):
            return self_key
        _, toks, module = self_key
        return self.resolve_type_tokens(toks, module, None)

    def resolve_type_tokens(self, toks, module, fn):
        """A crate type key, ('wrap', key) for Option/Result of it, ('generic', [trait keys]) or None."""
        if self.ws:
            return self.resolve_type_ws(toks, module, fn, 0)
        t = [x for x in toks if x[1] not in ("&", "mut", "dyn", "impl", "*", "const") and x[0] != "lifetime"]
        if not t:
            return None
        if t[0][1] == "(" or t[0][1] == "[":
            return None
        segs, generic_args = self.path_segments(t)
        if not segs:
            return None
        last = segs[-1]
        if len(segs) == 1 and last == "Self" and fn is not None:
            return fn.self_type
        if len(segs) == 1 and fn is not None and last in fn.generics:
            bounds = [self.resolve_type_tokens(b, module, None) for b in fn.generics[last]]
            return ("generic", [b for b in bounds if isinstance(b, str)])
        if last in WRAPPERS and generic_args:
            return self.resolve_type_tokens(first_arg(generic_args), module, fn)
        if last in ("Option", "Result") and generic_args:
            inner = self.resolve_type_tokens(first_arg(generic_args), module, fn)
            return ("wrap", inner) if inner else None
        target = self.resolve_path(segs, module, fn)
        if target and target[0] in ("type", "trait"):
            return target[1]
        if target and target[0] == "alias":
            return self.resolve_type_tokens(target[1], target[2], None)
        return None

    def path_segments(self, t):
        """The names of a written path (`a::b::C<T>`) and the type arguments of its last name that has
        them, or None."""
        segs, j = [], 0
        generic_args = None
        while j < len(t) and t[j][0] == "ident":
            segs.append(t[j][1])
            j += 1
            if j < len(t) and t[j][1] == "<":
                close = self.skip_group(t, j)
                generic_args = t[j + 1 : close - 1]
                j = close
            if j < len(t) and t[j][1] == "::":
                j += 1
                continue
            break
        return segs, generic_args

    def resolve_type_ws(self, toks, module, fn, depth):
        """A type written in the tree's code: a key of the tree's types and traits, "ext" for a type from
        outside the tree (the standard library's, another crate's, primitives, tuples, slices, fn pointers),
        ('wrap', inner) for Option/Result, ('generic', [bound, ..]) for a generic parameter (each bound a
        key, "ext" or None), or None when the scanner cannot tell. Smart pointers and guards from outside
        the tree (Box, Arc, Pin, MutexGuard, ..) stand for what they point to."""
        if depth > 8:
            return None
        t = [x for x in toks if x[1] not in ("&", "mut", "dyn", "impl", "*", "const") and x[0] != "lifetime"]
        while t and t[0][1] in ("+",):
            t = t[1:]
        if not t:
            return None
        if t[0][1] in ("(", "[", "fn", "unsafe", "extern", "?", "!"):
            return "ext"
        if t[0][1] == "::":
            t = t[1:]
        segs, generic_args = self.path_segments(t)
        if not segs:
            return None
        last = segs[-1]
        if len(segs) == 1 and last == "Self" and fn is not None:
            return fn.self_type if isinstance(fn.self_type, str) else None
        if len(segs) == 1 and fn is not None and last in fn.generics:
            return ("generic", [self.resolve_type_ws(b, module, None, depth + 1) for b in fn.generics[last]])
        if len(segs) == 1 and last in ("Fn", "FnMut", "FnOnce") or last in PRIMITIVES and len(segs) == 1:
            return "ext"
        target = self.resolve_path(segs, module, fn)
        if target and target[0] in ("type", "trait"):
            return target[1]
        if target and target[0] == "alias":
            return self.resolve_type_ws(target[1], target[2], None, depth + 1)
        if target == ("ext",):
            if last in WRAPPERS_WS and generic_args:
                return self.resolve_type_ws(first_arg(generic_args), module, fn, depth + 1)
            if last in ("Option", "Result") and generic_args:
                inner = self.resolve_type_ws(first_arg(generic_args), module, fn, depth + 1)
                return ("wrap", inner) if inner is not None else None
            return "ext"
        return None

    def traits_in_scope(self, fn):
        """The tree's traits in scope in fn's body: declared or imported (by name, `as _` or a glob) in the
        body scopes around it and its module."""
        scopes, f = [], fn
        while f is not None:
            if f.block is not None:
                scopes.append(f.block)
            f = self.fns[f.outer] if f.outer is not None else None
        m = fn.module
        while m is not None:
            scopes.append(m)
            m = m.block_parent
        out = set()
        for m in scopes:
            out |= self.module_traits(m, True)
        return out

    def module_traits(self, m, globs):
        key = (id(m), globs)
        if key in self.scope_cache:
            return self.scope_cache[key]
        self.scope_cache[key] = set()
        out = {item[1] for item in m.items.values() if item[0] == "trait"}
        for path in list(m.uses.values()) + m.anon_uses:
            r = self.resolve_path(path, m, None)
            if r and r[0] == "trait":
                out.add(r[1])
        if globs:
            for g in m.globs:
                r = self.resolve_path(g, m, None)
                if r and r[0] == "mod":
                    out |= self.module_traits(r[1], False)
        self.scope_cache[key] = out
        return out

    def scope_candidates(self, fn, name):
        """{trait key: callee} for the tree's traits in scope that have a method `name` (a blanket impl's
        own method first, else the trait's)."""
        out = {}
        for tk in self.traits_in_scope(fn):
            m = self.method_of(tk, name)
            if m is not None:
                out[tk] = self.blanket.get(tk, {}).get(name, m)
        return out

    def derived(self, key, name):
        return any(name in DERIVED.get(d, ()) for d in self.derives.get(key, ()))

    def lookup(self, module, name, seen=None, local_only=False):
        """A name in a module's namespace: items, then `use` bindings, then glob imports."""
        seen = seen if seen is not None else set()
        if (module.path, name) in seen:
            return None
        seen.add((module.path, name))
        if name in module.items:
            return module.items[name]
        if name in module.uses:
            return self.resolve_path(module.uses[name], module, None, seen)
        for g in module.globs:
            target = self.resolve_path(g, module, None, seen)
            if target and target[0] == "mod":
                found = self.lookup(target[1], name, seen)
                if found:
                    return found
            elif target and target[0] == "type":
                pass
        if module.block_parent is not None and not local_only:
            return self.lookup(module.block_parent, name, seen)
        return None

    def extern_lookup(self, module, name):
        """A path's first segment that no scope in the tree binds: an extern crate of the module's crate
        (the root module of a workspace member, or ("ext",) for one outside the tree), the standard library's
        crates, the prelude's names and the primitive types; else None (unknown)."""
        root = module.root
        while root.block_parent is not None:
            root = root.block_parent.root
        if name in root.externs:
            target = root.externs[name]
            return ("mod", target) if target is not None else ("ext",)
        if name in OUTSIDE_NAMES:
            return ("ext",)
        return None

    def resolve_path(self, segs, module, fn, seen=None):
        """What a path names: ("mod", Module) | ("fn", idx) | ("type", key) | ("trait", key) | ("assoc", key,
        name) | ("ext",) | None."""
        if not segs:
            return None
        first = segs[0]
        base = module
        while base.block_parent is not None:
            base = base.block_parent
        if first == "crate":
            cur = ("mod", base.root if self.ws else self.crate)
        elif first == "self" and len(segs) > 1:
            cur = ("mod", base)
        elif first == "super":
            cur = ("mod", base.parent or base)
        elif first == "Self" and fn is not None:
            cur = ("type", fn.self_type) if isinstance(fn.self_type, str) else None
            if cur is None:
                return None
        else:
            cur = None
            if fn is not None:
                outer = fn
                while cur is None and outer is not None:
                    if first in outer.nested:
                        cur = ("fn", outer.nested[first])
                    outer = self.fns[outer.outer] if outer.outer is not None else None
            local = fn.local_uses if fn is not None else None
            if cur is None and local is not None:
                if first in local.uses:
                    cur = self.resolve_path(local.uses[first], module, None, seen)
                else:
                    for g in local.globs:
                        target = self.resolve_path(g, module, None, seen)
                        if target and target[0] == "mod":
                            cur = self.lookup(target[1], first, seen)
                            if cur:
                                break
            if cur is None and self.ws and fn is not None:
                outer = fn
                while cur is None and outer is not None:
                    if outer.block is not None:
                        cur = self.lookup(outer.block, first, seen, local_only=True)
                    outer = self.fns[outer.outer] if outer.outer is not None else None
            if cur is None:
                cur = self.lookup(module, first, seen)
            if cur is None:
                if self.ws:
                    cur = self.extern_lookup(module, first)
                    if cur is None:
                        return None
                else:
                    return ("ext",)
        for s in segs[1:]:
            if s == "super" and cur[0] == "mod":
                cur = ("mod", cur[1].parent or cur[1])
                continue
            if cur[0] == "mod":
                nxt = self.lookup(cur[1], s, seen)
                if nxt is None:
                    return None
                cur = nxt
            elif cur[0] in ("type", "trait"):
                cur = ("assoc", cur[1], s)
            elif cur[0] == "alias":
                key = self.resolve_type_tokens(cur[1], cur[2], None)
                if not isinstance(key, str):
                    return ("ext",)
                cur = ("assoc", key, s)
            else:
                return ("ext",) if cur[0] == "ext" else None
        return cur

    def method_of(self, key, name, seen=None):
        """The callee of `name` on a crate type or trait: inherent methods, then trait methods the type
        implements (with their default bodies), then the trait's own method for a trait key."""
        seen = seen or set()
        if key in seen:
            return None
        seen.add(key)
        if isinstance(key, str):
            found = self.methods.get(key, {}).get(name)
            if found and self.ws:
                inherent = [m for m in found if self.fns[m].trait is None]
                return (inherent or found)[0]
            if found:
                return found[0]
            if key in self.trait_methods and name in self.trait_methods[key]:
                return self.trait_methods[key][name]
            for tkey in self.impls_of.get(key, []):
                if tkey in self.trait_methods and name in self.trait_methods[tkey]:
                    return self.trait_methods[tkey][name]
            if self.ws:
                for skey in self.supertraits.get(key, []):
                    found = self.method_of(skey, name, seen)
                    if found is not None:
                        return found
                for tkey in self.impls_of.get(key, []):
                    for skey in self.supertraits.get(tkey, []):
                        found = self.method_of(skey, name, seen)
                        if found is not None:
                            return found
        return None

    # ------------------------------------------------------------ bodies

    def scan_bodies(self):
        for idx, fn in enumerate(self.fns):
            if fn is None or fn.body is None:
                continue
            if self.ws:
                self.scan_body_ws(idx, fn)
            else:
                self.scan_body(idx, fn)

    def binding_counts(self, toks, start, end, fn, spans):
        """How often each name is bound in a body (parameters, let and for patterns, closure parameters,
        match arms): a name bound more than once may stand for different values, whose types the scanner
        does not tell apart."""
        counts = collections.Counter(n for n in fn.params if n != "self")

        def names(a, b):
            for x in range(a, b):
                kind, t, _ = toks[x]
                if kind != "ident" or t in KEYWORDS or not (t[:1].islower() or t[:1] == "_"):
                    continue
                if x + 1 < end and toks[x + 1][1] in ("(", "{", "::", "!"):
                    continue
                if x > start and toks[x - 1][1] in ("::", "."):
                    continue
                counts[t] += 1

        j = start
        while j < end:
            skip = next((e for s_, e in spans if s_ <= j < e), None)
            if skip is not None:
                j = skip
                continue
            t = toks[j][1]
            if t in ("let", "for"):
                stop = ("=", ";", ":", "else") if t == "let" else ("in",)
                k, d = j + 1, 0
                while k < end and not (d == 0 and toks[k][1] in stop):
                    d += toks[k][1] in ("(", "[", "{")
                    d -= toks[k][1] in (")", "]", "}")
                    k += 1
                names(j + 1, k)
            elif t == "|" and (j == start or toks[j - 1][1] in ("(", ",", "=", "{", ";", "move", "=>", "return", ":", "async")):
                k = j + 1
                while k < end and toks[k][1] != "|":
                    k += 1
                names(j + 1, k)
            elif t == "=>":
                b, d, seen_any = j - 1, 0, False
                while b >= start:
                    tt = toks[b][1]
                    if tt in (")", "]"):
                        d += 1
                    elif tt in ("(", "["):
                        if d == 0:
                            break
                        d -= 1
                    elif tt == "}":
                        if d == 0 and seen_any:
                            break
                        d += 1
                    elif tt == "{":
                        if d == 0:
                            break
                        d -= 1
                    elif tt in (",", "=>", ";") and d == 0:
                        break
                    seen_any = True
                    b -= 1
                names(b + 1, j)
            j += 1
        return counts

    def scan_body_ws(self, idx, fn):
        toks = fn.tokens
        start, end = fn.body
        spans = list(fn.skip_spans)
        for n_idx in fn.nested.values():
            nf = self.fns[n_idx]
            if nf.body:
                spans.append((nf.body[0] - 1, nf.body[1] + 1))
        multi = {n for n, c in self.binding_counts(toks, start, end, fn, spans).items() if c > 1}
        locals_ = {name: (("type", None) if name in multi else ("tokens", ty)) for name, ty in fn.params.items() if name != "self"}
        j = start
        pending = []  # (token index, bindings): a let's name is bound once its initializer is read
        while j < end:
            while pending and pending[0][0] <= j:
                locals_.update(pending.pop(0)[1])
            skip = next((e for s_, e in spans if s_ <= j < e), None)
            if skip is not None:
                j = skip
                continue
            kind, t, line = toks[j]
            if t == "let":
                bound = dict(locals_)
                self.bind_let(toks, j, end, fn, bound)
                k = j + 2 if j + 1 < end and toks[j + 1][1] == "mut" else j + 1
                if k < end and toks[k][1] in multi:
                    bound[toks[k][1]] = ("type", None)
                bound = {n: v for n, v in bound.items() if locals_.get(n) is not v}
                e, d = j + 1, 0
                while e < end and not (d == 0 and toks[e][1] == ";"):
                    d += toks[e][1] in ("(", "[", "{")
                    d -= toks[e][1] in (")", "]", "}")
                    if d < 0:
                        break
                    e += 1
                pending.append((e, bound))
                pending.sort(key=lambda x: x[0])
            path_start = t in ("crate", "self", "super", "Self") and j + 1 < end and toks[j + 1][1] == "::"
            if kind == "ident" and (t not in KEYWORDS or path_start):
                nxt = toks[j + 1][1] if j + 1 < end else ""
                prev = toks[j - 1][1] if j > start else ""
                is_call = nxt == "(" or (nxt == "::" and j + 2 < end and toks[j + 2][1] == "<" and toks[self.skip_group(toks, j + 2)][1] == "(")
                if nxt == "!":
                    j += 1  # a macro's name: not a call of a function; its arguments are read on
                    continue
                if prev == "." and is_call:
                    self.method_call_ws(idx, fn, toks, j, locals_, line)
                elif prev == ".":
                    if t in self.fn_names:
                        self.loose_names.add(t)
                elif prev == "::" and is_call and j - 2 >= start and toks[j - 2][1] == ">":
                    self.qualified_call(idx, fn, toks, j, start, line)
                elif prev != "::":
                    segs, k = self.path_at(toks, j, end)
                    if segs and (toks[k][1] == "(" or is_call) and segs[-1] not in KEYWORDS:
                        self.path_call_ws(idx, fn, segs, locals_, line)
                    elif segs and any(s_ in self.fn_names for s_ in segs[-1:]):
                        if not (len(segs) == 1 and segs[0] in locals_):
                            target = self.resolve_call_path(segs, fn.module, fn)
                            target_idx = self.target_index(target)
                            if target_idx is not None:
                                self.refs.append([idx, target_idx, line, "value"])
                    j = max(j + 1, k)
                    continue
            j += 1

    def record_member(self, idx, name, line, callee, where, dispatch="static"):
        self.member_calls.append([idx, callee, line, name, where, dispatch])
        if where == "repo":
            self.calls.append([idx, callee, line])
        elif where == "unresolved":
            self.unresolved.append([idx, name, line])

    def method_call_ws(self, idx, fn, toks, j, locals_, line):
        """recv.name(..): the callee when the receiver's type tells it, else unresolved; calls on values of
        types from outside the tree are "stdlib" (the standard library's and other crates' alike)."""
        name = toks[j][1]
        recv = self.type_before(toks, j - 1, fn, locals_, 0)

        def from_scope(concrete):
            cands = self.scope_candidates(fn, name)
            if len(cands) == 1:
                tk, m = next(iter(cands.items()))
                if tk in self.blanket_traits or tk in self.blanket or tk in (concrete or ()):
                    body = not self.functions[m].get("abstract")
                    self.record_member(idx, name, line, m, "repo", "static" if body else "interface")
                    return True
            if cands:
                self.record_member(idx, name, line, -1, "unresolved")
                return True
            return False

        if isinstance(recv, tuple) and recv[0] == "generic":
            bounds = recv[1]
            for b in bounds:
                if isinstance(b, str) and b in self.types:
                    m = self.method_of(b, name)
                    if m is not None:
                        self.record_member(idx, name, line, m, "repo", "interface")
                        return
            if from_scope(None):
                return
            if bounds and all(b == "ext" for b in bounds):
                self.record_member(idx, name, line, -1, "stdlib", "interface")
            else:
                self.record_member(idx, name, line, -1, "unresolved")
            return
        if isinstance(recv, str) and recv in self.types:
            m = self.method_of(recv, name)
            is_trait = self.types[recv]["kind"] == "trait"
            if m is not None:
                self.record_member(idx, name, line, m, "repo", "interface" if is_trait else "static")
                return
            if not is_trait and self.derived(recv, name):
                self.record_member(idx, name, line, -1, "stdlib")
                return
            if from_scope(self.implemented(recv)):
                return
            if is_trait or name in self.fn_names:
                self.record_member(idx, name, line, -1, "unresolved")
            else:
                self.record_member(idx, name, line, -1, "stdlib")
            return
        if recv == "ext" or (isinstance(recv, tuple) and recv[0] == "wrap"):
            if self.scope_candidates(fn, name):
                self.record_member(idx, name, line, -1, "unresolved")
            else:
                self.record_member(idx, name, line, -1, "stdlib")
            return
        self.record_member(idx, name, line, -1, "unresolved")

    def implemented(self, key):
        """The tree's traits a tree type implements, with their supertraits."""
        out, todo = set(), list(self.impls_of.get(key, []))
        while todo:
            k = todo.pop()
            if k not in out:
                out.add(k)
                todo.extend(self.supertraits.get(k, []))
        return out

    def resolve_call_path(self, segs, module, fn):
        """resolve_path for the callee of a call: where the path's last name is a module (or nothing) in the
        type namespace, the function of that name in the value namespace."""
        target = self.resolve_path(segs, module, fn)
        if target is None or target[0] == "mod":
            value = self.resolve_value(segs, module, fn, set())
            if value is not None:
                return value
        return target

    def resolve_value(self, segs, module, fn, seen):
        if len(segs) == 1:
            f = fn
            while f is not None:
                if segs[0] in f.nested:
                    return ("fn", f.nested[segs[0]])
                if f.block is not None:
                    found = self.lookup_value(f.block, segs[0], seen, local_only=True)
                    if found:
                        return found
                f = self.fns[f.outer] if f.outer is not None else None
            return self.lookup_value(module, segs[0], seen)
        prefix = self.resolve_path(segs[:-1], module, fn)
        if prefix and prefix[0] == "mod":
            return self.lookup_value(prefix[1], segs[-1], seen)
        return None

    def lookup_value(self, module, name, seen, local_only=False):
        if (id(module), name) in seen:
            return None
        seen.add((id(module), name))
        if name in module.fn_items:
            return ("fn", module.fn_items[name])
        if name in module.uses:
            found = self.resolve_value(module.uses[name], module, None, seen)
            if found:
                return found
        for g in module.globs:
            target = self.resolve_path(g, module, None)
            if target and target[0] == "mod":
                found = self.lookup_value(target[1], name, seen)
                if found:
                    return found
        if module.block_parent is not None and not local_only:
            return self.lookup_value(module.block_parent, name, seen)
        return None

    def path_call_ws(self, idx, fn, segs, locals_, line):
        if len(segs) == 1 and segs[0] in locals_:
            return  # a closure or function value held in a local
        if segs[-1][:1].isupper() and len(segs) == 1:
            return  # a tuple struct or variant constructor
        target = self.resolve_call_path(segs, fn.module, fn)
        target_idx = self.target_index(target)
        if target_idx is not None:
            self.calls.append([idx, target_idx, line])
            return
        name = segs[-1]
        if target is None or (target == ("ext",) and len(segs) > 1 and segs[-2] in self.outside_traits):
            # Unknown, or Default::default() / From::from(x) / AsyncWrite::poll_close(x, ..) of a trait from
            # outside the tree that types of the tree implement.
            if name in self.fn_names:
                self.unresolved.append([idx, name, line])
            return
        if target[0] == "assoc":
            key = target[1]
            if name[:1].isupper() or self.derived(key, name):
                return  # an enum variant, or a derived trait's function
            cands = self.scope_candidates(fn, name)
            if len(cands) == 1 and key in self.types:
                tk, m = next(iter(cands.items()))
                if tk in self.implemented(key) or tk in self.blanket_traits or tk in self.blanket:
                    self.calls.append([idx, m, line])
                    return
            if name in self.fn_names:
                self.unresolved.append([idx, name, line])
        # else: outside the tree (std, another crate), or a tuple struct's constructor

    def qualified_call(self, idx, fn, toks, j, start, line):
        """<T as Trait>::name(..) and <T>::name(..)."""
        name = toks[j][1]
        d, o = 0, j - 2
        while o >= start:
            if toks[o][1] == ">":
                d += 1
            elif toks[o][1] == "<":
                d -= 1
                if d == 0:
                    break
            o -= 1
        if o < start or (o > start and toks[o - 1][1] == "::"):
            return
        inner = toks[o + 1 : j - 2]
        as_at = next((x for x, tok in enumerate(inner) if tok[1] == "as"), None)
        self_toks = inner if as_at is None else inner[:as_at]
        skey = self.resolve_type_tokens(self_toks, fn.module, fn)
        tkey = self.resolve_type_tokens(inner[as_at + 1 :], fn.module, fn) if as_at is not None else None
        m = None
        if isinstance(skey, str) and skey in self.types:
            m = self.method_of(skey, name)
        if m is None and isinstance(tkey, str) and tkey in self.types:
            m = self.method_of(tkey, name)
        if m is not None:
            self.calls.append([idx, m, line])
        elif (tkey if as_at is not None else skey) != "ext" and name in self.fn_names:
            self.unresolved.append([idx, name, line])

    def scan_body(self, idx, fn):
        toks = fn.tokens
        start, end = fn.body
        locals_ = {name: ("tokens", ty) for name, ty in fn.params.items() if name != "self"}
        nested_spans = []
        for n_idx in fn.nested.values():
            nf = self.fns[n_idx]
            if nf.body:
                nested_spans.append((nf.body[0] - 1, nf.body[1] + 1))
        j = start
        while j < end:
            skip = next((e for s, e in nested_spans if s <= j < e), None)
            if skip is not None:
                j = skip + 1
                continue
            kind, t, line = toks[j]
            if t == "let":
                self.bind_let(toks, j, end, fn, locals_)
            if kind == "ident" and t not in KEYWORDS:
                nxt = toks[j + 1][1] if j + 1 < end else ""
                prev = toks[j - 1][1] if j > start else ""
                is_call = nxt == "(" or (nxt == "::" and j + 2 < end and toks[j + 2][1] == "<" and toks[self.skip_group(toks, j + 2)][1] == "(")
                if nxt == "!":
                    j += 1
                    continue
                if prev == "." and is_call:
                    self.method_call(idx, fn, toks, j, locals_, line)
                elif prev == "." :
                    if t in self.fn_names:
                        self.loose_names.add(t)
                elif prev != "::":
                    segs, k = self.path_at(toks, j, end)
                    if segs and (toks[k][1] == "(" or is_call) and segs[-1] not in KEYWORDS:
                        self.path_call(idx, fn, segs, locals_, line)
                    elif segs and any(s in self.fn_names for s in segs[-1:]):
                        if not (len(segs) == 1 and segs[0] in locals_):
                            target = self.resolve_path(segs, fn.module, fn)
                            target_idx = self.target_index(target)
                            if target_idx is not None:
                                self.refs.append([idx, target_idx, line, "value"])
                    j = max(j + 1, k)
                    continue
            j += 1

    def path_at(self, toks, j, end):
        segs, k = [], j
        while k < end and toks[k][0] == "ident":
            segs.append(toks[k][1])
            k += 1
            if k < end and toks[k][1] == "::":
                k += 1
                if k < end and toks[k][1] == "<":
                    k = self.skip_group(toks, k)
                    if k < end and toks[k][1] == "::":
                        k += 1
                continue
            break
        return segs, k

    def target_index(self, target):
        if not target:
            return None
        if target[0] == "fn":
            return target[1]
        if target[0] == "assoc":
            return self.method_of(target[1], target[2])
        return None

    def path_call(self, idx, fn, segs, locals_, line):
        if len(segs) == 1 and segs[0] in locals_:
            return  # a closure or function value held in a local
        if segs[-1][:1].isupper() and len(segs) == 1:
            return  # a tuple struct or variant constructor
        target = self.resolve_path(segs, fn.module, fn)
        target_idx = self.target_index(target)
        if target_idx is not None:
            self.calls.append([idx, target_idx, line])
        # else: a standard item, or an associated fn of a derived or external trait (Default::default, ...)

    def method_call(self, idx, fn, toks, j, locals_, line):
        name = toks[j][1]
        recv = self.type_before(toks, j - 1, fn, locals_, 0)
        target = None
        if isinstance(recv, str):
            target = self.method_of(recv, name)
            if target is None:
                if recv in self.types and self.types[recv]["kind"] == "trait":
                    self.unresolved.append([idx, name, line])
                return  # a method of a derived or external trait, not the crate's
        elif isinstance(recv, tuple) and recv[0] == "generic":
            for tkey in recv[1]:
                target = self.method_of(tkey, name)
                if target is not None:
                    break
            if target is None and not recv[1]:
                self.unresolved.append([idx, name, line])
                return
        elif recv == "ext" or (isinstance(recv, tuple) and recv[0] == "wrap"):
            return  # a method of a standard type (Option, Result, str, Vec, ...)
        if target is not None:
            self.calls.append([idx, target, line])
        else:
            self.unresolved.append([idx, name, line])

    def type_before(self, toks, dot, fn, locals_, depth):
        """The type of the expression that ends just before toks[dot] (a '.' or the end of a `let`)."""
        if depth > 8:
            return None
        k = dot - 1
        if k < 0:
            return None
        t = toks[k][1]
        if t == "?":
            inner = self.type_before(toks, k, fn, locals_, depth + 1)
            return inner[1] if isinstance(inner, tuple) and inner[0] == "wrap" else None
        if self.ws and t == "await" and k > 0 and toks[k - 1][1] == ".":
            # The output of an async fn of the tree; of any other future, unknown.
            inner = self.type_before(toks, k - 1, fn, locals_, depth + 1)
            return inner[1] if isinstance(inner, tuple) and inner[0] == "future" else None
        if t == ")":
            # a call: find its callee
            d, o = 0, k
            while o >= 0:
                if toks[o][1] == ")":
                    d += 1
                elif toks[o][1] == "(":
                    d -= 1
                    if d == 0:
                        break
                o -= 1
            c = o - 1
            if c < 0:
                return None
            if toks[c][1] == ">":  # turbofish
                d2 = 0
                while c >= 0:
                    if toks[c][1] == ">":
                        d2 += 1
                    elif toks[c][1] == "<":
                        d2 -= 1
                        if d2 == 0:
                            break
                    c -= 1
                c -= 2
            if c < 0 or toks[c][0] != "ident":
                return None
            cname = toks[c][1]
            if c > 0 and toks[c - 1][1] == ".":
                recv = self.type_before(toks, c - 1, fn, locals_, depth + 1)
                if isinstance(recv, tuple) and recv[0] == "wrap" and cname in UNWRAPPING:
                    return recv[1]
                if self.ws:
                    return self.method_result_ws(recv, cname)
                if isinstance(recv, tuple) and recv[0] == "generic":
                    for tkey in recv[1]:
                        m = self.method_of(tkey, cname)
                        if m is not None:
                            return self.return_type(m)
                    return None
                if isinstance(recv, str):
                    m = self.method_of(recv, cname)
                    if m is not None:
                        return self.return_type(m)
                    if cname in ("clone", "to_owned", "borrow", "borrow_mut", "as_ref", "deref"):
                        return recv
                return None if recv != "ext" else "ext"
            # a path call: walk back over the path
            s = c
            while s >= 2 and toks[s - 1][1] == "::" and toks[s - 2][0] == "ident":
                s -= 2
            segs = [toks[x][1] for x in range(s, c + 1, 2)]
            if len(segs) == 1 and segs[0] in locals_:
                return None
            target = self.resolve_call_path(segs, fn.module, fn) if self.ws else self.resolve_path(segs, fn.module, fn)
            ti = self.target_index(target)
            if ti is not None:
                return self.return_type(ti)
            if self.ws:
                if target and target[0] == "type":
                    return target[1]  # a tuple struct's constructor
                if target and target[0] == "assoc" and target[2] in ("new", "default", "with_capacity") and target[1] in self.types:
                    return target[1] if target[2] == "default" and self.derived(target[1], "default") else None
                if target == ("ext",) and segs[-1] in ("new", "default", "with_capacity") and len(segs) > 1 and segs[-2] not in WRAPPERS_WS:
                    return "ext"
                return None
            if target and target[0] in ("type",):
                return target[1]  # a tuple struct's constructor
            if target and target[0] == "assoc" and target[2] in ("new", "default", "with_capacity"):
                return target[1]
            return "ext" if target == ("ext",) else None
        if toks[k][0] == "ident":
            name = t
            prev = toks[k - 1][1] if k > 0 else ""
            if prev == ".":
                base = self.type_before(toks, k - 1, fn, locals_, depth + 1)
                if isinstance(base, str) and base in self.types:
                    field = self.types[base]["fields"].get(name)
                    if field is not None:
                        if self.ws:
                            return self.resolve_type_tokens(field, self.types[base]["module"], None)
                        return self.resolve_type_tokens(field, self.types[base]["module"], None) or "ext"
                    return None
                if self.ws:
                    return None
                return "ext" if base == "ext" else None
            if prev == "::":
                return None
            if name == "self":
                return fn.self_type if fn.self_type is not None else None
            if name in locals_:
                kind, value = locals_[name]
                if kind == "tokens":
                    resolved = self.resolve_type_tokens(value, fn.module, fn)
                    if self.ws:
                        return resolved
                    return resolved if resolved is not None else "ext"
                return value
            return None
        if t == "]":
            return None
        if t == "}":
            return None
        return None

    def method_result_ws(self, recv, cname):
        """The type of recv.cname(..), for a method that is not the tree's Option/Result unwrapping."""
        if isinstance(recv, tuple) and recv[0] == "wrap":
            return recv if cname in ("as_ref", "as_mut", "take", "clone", "as_deref", "as_deref_mut") else None
        if isinstance(recv, tuple) and recv[0] == "generic":
            for tkey in recv[1]:
                if isinstance(tkey, str) and tkey in self.types:
                    m = self.method_of(tkey, cname)
                    if m is not None:
                        return self.return_type(m)
            return None
        if isinstance(recv, str) and recv in self.types:
            m = self.method_of(recv, cname)
            if m is not None:
                return self.return_type(m)
            if cname in ("clone", "to_owned") and self.derived(recv, "clone"):
                return recv
            return None
        if recv == "ext" and cname in ("clone", "to_owned", "to_string", "len", "is_empty"):
            return "ext"
        return None

    def return_type(self, idx):
        fn = self.fns[idx]
        if self.ws:
            if fn is None:
                return None
            ret = self.resolve_type_tokens(fn.ret, fn.module, fn) if fn.ret else "ext"
            return ("future", ret) if fn.is_async else ret
        if fn is None or not fn.ret:
            return "ext"
        resolved = self.resolve_type_tokens(fn.ret, fn.module, fn)
        return resolved if resolved is not None else "ext"

    def bind_let(self, toks, j, end, fn, locals_):
        k = j + 1
        if k < end and toks[k][1] == "mut":
            k += 1
        if k >= end or toks[k][0] != "ident":
            return
        name = toks[k][1]
        k += 1
        if k < end and toks[k][1] == ":":
            s = k + 1
            while k < end and toks[k][1] not in ("=", ";"):
                k = self.skip_group(toks, k) if toks[k][1] == "<" else k + 1
            locals_[name] = ("tokens", toks[s:k])
            return
        if k < end and toks[k][1] == "=":
            e, d = k + 1, 0
            while e < end:
                tt = toks[e][1]
                if tt in ("(", "[", "{"):
                    d += 1
                elif tt in (")", "]", "}"):
                    if d == 0:
                        break
                    d -= 1
                elif tt == ";" and d == 0:
                    break
                e += 1
            if e < end and toks[e][1] == ";" and toks[e - 1][1] not in ("}",):
                value = self.type_before(toks, e, fn, locals_, 0)
                locals_[name] = ("type", value)
            elif toks[k + 1][0] == "ident" and toks[k + 1][1][:1].isupper() and k + 2 < end and toks[k + 2][1] == "{":
                target = self.resolve_path([toks[k + 1][1]], fn.module, fn)
                locals_[name] = ("type", target[1] if target and target[0] == "type" else None)
            else:
                locals_[name] = ("type", None)

    def dump(self):
        if self.ws:
            return self.dump_ws()
        for f in self.functions:
            f.pop("_impl", None)
        self.calls = [[a, t, l] for a, b, l in self.calls for t in self.alternates.get(b, [b])]
        self.refs = [[a, t, l, k] for a, b, l, k in self.refs for t in self.alternates.get(b, [b])]
        return {
            "language": "rust",
            "functions": self.functions,
            "calls": self.calls,
            "refs": self.refs,
            "unresolved": self.unresolved,
            "loose_names": sorted(self.loose_names),
            "named_bases": self.named_bases(),
        }

    def named_bases(self):
        """`impl Trait for Type` of the tree's types and traits, each end by its place: Rust types are no
        entries of `functions`."""
        bases = set()
        for key, traits in self.impls_of.items():
            for tkey in traits:
                if key in self.type_places and tkey in self.type_places and key != tkey:
                    bases.add((*self.type_places[key], *self.type_places[tkey], "implements"))
        return [list(b) for b in sorted(bases)]

    def dump_ws(self):
        """The truth, with a file that several crates include (tests/support/x.rs) listed once: its
        definitions are one each, with the calls every inclusion makes."""
        canon, functions, remap = {}, [], {}
        for i, f in enumerate(self.functions):
            f.pop("_impl", None)
            f.pop("_blanket", None)
            key = (f["path"], f["name"], f["kind"], f["start"], f["end"])
            if key not in canon:
                canon[key] = len(functions)
                functions.append(f)
            remap[i] = canon[key]

        def targets(b):
            return sorted({remap[t] for t in self.alternates.get(b, [b])})

        calls = sorted({(remap[a], t, l) for a, b, l in self.calls for t in targets(b)})
        refs = sorted({(remap[a], t, l, k) for a, b, l, k in self.refs for t in targets(b)})
        unresolved = {(remap[a], n, l) for a, n, l in self.unresolved}
        unresolved |= {(remap[e], n, l) for e, n, l in self.macro_calls if n in self.fn_names}
        members = set()
        for a, b, l, n, where, dispatch in self.member_calls:
            for t in targets(b) if b >= 0 else [-1]:
                members.add((remap[a], t, l, n, where, dispatch))
        return {
            "language": "rust",
            "functions": functions,
            "calls": [list(x) for x in calls],
            "refs": [list(x) for x in refs],
            "unresolved": [list(x) for x in sorted(unresolved)],
            "loose_names": sorted(self.loose_names),
            "member_calls": [list(x) for x in sorted(members)],
            "crates": self.crates,
            "named_bases": self.named_bases(),
        }

    def import_refs(self):
        for module in self.modules:
            for name, path in module.uses.items():
                target = self.resolve_call_path(path, module, None) if self.ws else self.resolve_path(path, module, None)
                ti = self.target_index(target)
                if ti is not None:
                    self.refs.append([module.entity, ti, 0, "import"])


def toml_sections(path):
    """A Cargo manifest as (section header, key, value text) triples: enough of TOML for the tables Cargo
    writes (keys, strings, inline tables and arrays, which may run over several lines)."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    out, section, i = [], "", 0
    while i < len(lines):
        line = lines[i].strip()
        i += 1
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line.strip("[]").strip()
            continue
        if "=" not in line:
            continue
        key, value = line.split("=", 1)
        value = value.strip()
        depth = value.count("[") + value.count("{") - value.count("]") - value.count("}")
        while depth > 0 and i < len(lines):
            more = lines[i].split("#", 1)[0] if '"' not in lines[i] else lines[i]
            value += " " + more.strip()
            depth += more.count("[") + more.count("{") - more.count("]") - more.count("}")
            i += 1
        out.append((section, key.strip().strip('"'), value))
    return out


def toml_strings(value):
    return re.findall(r'"((?:[^"\\]|\\.)*)"', value)


def workspace_members(path):
    for section, key, value in toml_sections(path) or []:
        if section == "workspace" and key == "members":
            return toml_strings(value)
    return []


def read_manifest(path):
    """A member's package name, its lib's name and path, build script, and the extern crate names of its
    dependencies by kind (normal, dev, build; target-specific ones included) mapped to package names."""
    sections = toml_sections(path)
    if sections is None:
        return None
    pkg = {"name": None, "deps": {"normal": {}, "dev": {}, "build": {}}}
    renamed = {}
    for section, key, value in sections:
        plain = re.sub(r'^target\.(?:"[^"]*"|\'[^\']*\'|[^.]+)\.', "", section)
        strings = toml_strings(value)
        if section == "package" and key == "name" and strings:
            pkg["name"] = strings[0]
        elif section == "package" and key == "build" and strings:
            pkg["build"] = strings[0]
        elif section == "lib" and key == "name" and strings:
            pkg["lib_name"] = strings[0]
        elif section == "lib" and key == "path" and strings:
            pkg["lib_path"] = strings[0]
        m = re.match(r"^(dependencies|dev-dependencies|build-dependencies)(?:\.(.+))?$", plain)
        if not m:
            continue
        kind = {"dependencies": "normal", "dev-dependencies": "dev", "build-dependencies": "build"}[m.group(1)]
        if m.group(2):
            dep = m.group(2).strip('"')
            pkg["deps"][kind].setdefault(dep.replace("-", "_"), dep)
            if key == "package" and strings:
                renamed[(kind, dep.replace("-", "_"))] = strings[0]
        else:
            target = key
            p = re.search(r'package\s*=\s*"([^"]+)"', value)
            pkg["deps"][kind][key.replace("-", "_")] = p.group(1) if p else target
    for (kind, extern_name), package in renamed.items():
        pkg["deps"][kind][extern_name] = package
    return pkg if pkg["name"] else None


def first_arg(toks):
    depth = 0
    for j, t in enumerate(toks):
        if t[1] in ("<", "(", "["):
            depth += 1
        elif t[1] in (">", ")", "]"):
            depth -= 1
        elif t[1] == "," and depth == 0:
            return toks[:j]
    return toks


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gt_rust.py REPO CRATE_ROOT_FILE | gt_rust.py --workspace REPO")
    sys.setrecursionlimit(10000)
    if sys.argv[1] == "--workspace":
        s = Scanner(sys.argv[2], None)
        s.load_workspace()
    else:
        s = Scanner(sys.argv[1], sys.argv[2])
        s.load()
    s.finish_impls()
    s.scan_bodies()
    s.import_refs()
    json.dump(s.dump(), sys.stdout)


if __name__ == "__main__":
    main()
