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
  | (?P<num>[0-9][0-9A-Za-z_.]*)
  | (?P<punct>::|->|=>|\.\.=|\.\.\.|\.\.|&&|\|\||[=!<>]=|.)
    """,
    re.X | re.S,
)

WRAPPERS = {"Box", "Rc", "Arc", "RefCell", "Cell", "Cow", "Ref", "RefMut", "Mutex", "MutexGuard"}
UNWRAPPING = {"unwrap", "expect", "unwrap_or", "unwrap_or_default", "unwrap_or_else", "unwrap_unchecked"}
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
    def __init__(self, path, parent, name, file_path):
        self.path, self.parent, self.name, self.file_path = path, parent, name, file_path
        self.items = {}  # name -> ("mod", Module) | ("fn", idx) | ("type", key) | ("trait", key)
        self.uses = {}  # name -> path list
        self.globs = []  # path lists
        self.children = {}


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

    # ------------------------------------------------------------ structure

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
            if t == "mod" and i + 1 < end:
                name = toks[i + 1][1]
                child = Module(f"{module.path}::{name}", module, name, path)
                module.children[name] = child
                module.items[name] = ("mod", child)
                if toks[i + 2][1] == ";":
                    explicit = None
                    for a in attrs:
                        m = re.match(r'path = "(.*)"', a)
                        if m:
                            explicit = m.group(1)
                    candidates = [os.path.join(base_dir, f"{name}.rs"), os.path.join(base_dir, name, "mod.rs")]
                    for c in candidates:
                        if os.path.exists(os.path.join(self.repo, c)):
                            self.load_file(child, c, c.endswith("mod.rs"))
                            break
                    i += 3
                else:
                    k = self.skip_group(toks, i + 2)
                    child.entity = module.entity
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
                k = i + 2
                while k < end and toks[k][1] != "{":
                    k = self.skip_group(toks, k) if toks[k][1] == "<" else k + 1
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
                i = self.skip_group(toks, k)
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
        f["override"] = bool(in_impl and impl[1] is not None)
        f["trait_method"] = bool(in_impl and impl[2])
        self.fns[idx] = fn
        self.fn_names.add(name)
        if not in_impl:
            module.items.setdefault(name, ("fn", idx))
        else:
            f["_impl"] = impl
        if has_body:
            self.scan_nested_items(toks, fn.body[0], fn.body[1], module, path, idx)
        return next_i

    def scan_nested_items(self, toks, i, end, module, path, owner):
        """fn items declared inside a body: entities of their own, visible in that body."""
        j = i
        while j < end:
            if toks[j][1] == "use" and (j == i or toks[j - 1][1] in (";", "{", "}", "]")):
                # A `use` inside a body binds names for that body (and the closures in it).
                k = j + 1
                while k < end and toks[k][1] != ";":
                    k += 1
                owner_fn = self.fns[owner]
                if owner_fn.local_uses is None:
                    owner_fn.local_uses = Module(module.path, module.parent, module.name, path)
                self.parse_use(toks[j + 1 : k], [], owner_fn.local_uses)
                j = k + 1
                continue
            if toks[j][1] == "fn" and j + 1 < end and toks[j + 1][0] == "ident" and (j == i or toks[j - 1][1] in (";", "{", "}", "]", "pub")):
                before = len(self.functions)
                nxt = self.parse_fn(toks, j, end, module, path, None, [])
                nested_idx = before
                module.items.pop(self.functions[nested_idx]["name"], None)
                self.fns[owner].nested.setdefault(self.functions[nested_idx]["name"], nested_idx)
                self.fns[nested_idx].outer = owner
                j = nxt
                continue
            j += 1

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
        for f, fn in zip(self.functions, self.fns):
            impl = f.pop("_impl", None)
            if impl is not None:
                fn.self_type = self.impl_key(impl[0])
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
            groups.setdefault(key, []).append(idx)
        self.alternates = {i: g for g in groups.values() if len(g) > 1 for i in g}
        for self_key, trait, module in self.pending_impls:
            key = self.impl_key(self_key)
            if key is None or trait is None:
                continue
            tkey = self.resolve_type_tokens(trait, module, None)
            if tkey and tkey in self.types:
                self.impls_of.setdefault(key, []).append(tkey)

    def impl_key(self, self_key):
        if isinstance(self_key, str):
            return self_key
        _, toks, module = self_key
        return self.resolve_type_tokens(toks, module, None)

    def resolve_type_tokens(self, toks, module, fn):
        """A crate type key, ('wrap', key) for Option/Result of it, ('generic', [trait keys]) or None."""
        t = [x for x in toks if x[1] not in ("&", "mut", "dyn", "impl", "*", "const") and x[0] != "lifetime"]
        if not t:
            return None
        if t[0][1] == "(" or t[0][1] == "[":
            return None
        segs, j = [], 0
        generic_args = None
        while j < len(t):
            if t[j][0] == "ident":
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
            else:
                break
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

    def lookup(self, module, name, seen=None):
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
        return None

    def resolve_path(self, segs, module, fn, seen=None):
        """What a path names: ("mod", Module) | ("fn", idx) | ("type", key) | ("trait", key) | ("assoc", key,
        name) | ("ext",) | None."""
        if not segs:
            return None
        first = segs[0]
        if first == "crate":
            cur = ("mod", self.crate)
        elif first == "self" and len(segs) > 1:
            cur = ("mod", module)
        elif first == "super":
            cur = ("mod", module.parent or module)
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
            if cur is None:
                cur = self.lookup(module, first, seen)
            if cur is None:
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
            if found:
                return found[0]
            if key in self.trait_methods and name in self.trait_methods[key]:
                return self.trait_methods[key][name]
            for tkey in self.impls_of.get(key, []):
                if tkey in self.trait_methods and name in self.trait_methods[tkey]:
                    return self.trait_methods[tkey][name]
        return None

    # ------------------------------------------------------------ bodies

    def scan_bodies(self):
        for idx, fn in enumerate(self.fns):
            if fn is None or fn.body is None:
                continue
            self.scan_body(idx, fn)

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
            target = self.resolve_path(segs, fn.module, fn)
            ti = self.target_index(target)
            if ti is not None:
                return self.return_type(ti)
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
                        return self.resolve_type_tokens(field, self.types[base]["module"], None) or "ext"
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
                    return resolved if resolved is not None else "ext"
                return value
            return None
        if t == "]":
            return None
        if t == "}":
            return None
        return None

    def return_type(self, idx):
        fn = self.fns[idx]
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
        }

    def import_refs(self):
        for module in self.modules:
            for name, path in module.uses.items():
                target = self.resolve_path(path, module, None)
                ti = self.target_index(target)
                if ti is not None:
                    self.refs.append([module.entity, ti, 0, "import"])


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
        sys.exit("usage: gt_rust.py REPO CRATE_ROOT_FILE")
    sys.setrecursionlimit(10000)
    s = Scanner(sys.argv[1], sys.argv[2])
    s.load()
    s.finish_impls()
    s.scan_bodies()
    s.import_refs()
    json.dump(s.dump(), sys.stdout)


if __name__ == "__main__":
    main()
