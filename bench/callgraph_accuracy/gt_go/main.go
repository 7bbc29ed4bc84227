// Ground truth of who calls what in a Go tree, from go/types.
//
// Usage: GOPATH=REPO GO111MODULE=off go run main.go REPO IMPORT_ROOT [BASE] > truth.json
//
// REPO is a GOPATH directory; the paths in the truth are relative to BASE (default REPO), which may be
// REPO/src/IMPORT_ROOT when that directory is the repository.
//
// Every package directory below REPO/src/IMPORT_ROOT (GOPATH layout; directories starting with "_" or
// "." and testdata are left out, as the go tool does) is type-checked with its in-package test files, and
// its external test package on its own, importing with the "source" importer (no module proxy, no
// compiled export data). A call's callee is the object the checker records for the called identifier; the
// caller is the innermost function declaration (function literals are transparent). Output: see
// compare.py.
//
// A call through a selector on a value or a type (x.m(), T.m(x), promoted methods of embedded fields
// included) is also listed in member_calls, with the method go/types selects: a call on an interface
// value goes to the interface's method itself (marked "interface"), since which implementation runs is
// decided at run time; a method declared outside the tree is "builtin" (error's Error), "stdlib" (a
// GOROOT package) or "dependency" (another GOPATH package); a call of a func-typed field is
// "unresolved". GOPATH may list more than REPO (the packages the tree imports).
package main

import (
	"encoding/json"
	"fmt"
	"go/ast"
	"go/build"
	"go/importer"
	"go/parser"
	"go/token"
	"go/types"
	"os"
	"path/filepath"
	"sort"
	"strings"
)

type entity struct {
	Path       string `json:"path"`
	Name       string `json:"name"`
	Qual       string `json:"qual"`
	Kind       string `json:"kind"`
	Start      int    `json:"start"`
	End        int    `json:"end"`
	Entry      bool   `json:"entry"`
	Override   bool   `json:"override"`
	Ctor       bool   `json:"ctor"`
	Registered bool   `json:"registered"`
	Abstract   bool   `json:"abstract"`
}

type truth struct {
	Language   string         `json:"language"`
	Functions  []*entity      `json:"functions"`
	Calls      [][3]any       `json:"calls"`
	Refs       [][4]any       `json:"refs"`
	Unresolved [][3]any       `json:"unresolved"`
	LooseNames []string       `json:"loose_names"`
	Members    [][6]any       `json:"member_calls"`
	Bases      [][3]any       `json:"bases"`
	byPos      map[string]int // "file:line:name" -> entity
}

var (
	repo string
	base string // what the truth's paths are relative to
	fset = token.NewFileSet()
	out  = &truth{Language: "go", byPos: map[string]int{}}
)

func rel(filename string) string {
	r, err := filepath.Rel(base, filename)
	if err != nil {
		return filename
	}
	return r
}

func posKey(pos token.Pos, name string) string {
	p := fset.Position(pos)
	return fmt.Sprintf("%s:%d:%s", rel(p.Filename), p.Line, name)
}

func add(e *entity, keyPos token.Pos) int {
	out.Functions = append(out.Functions, e)
	idx := len(out.Functions) - 1
	if keyPos.IsValid() {
		out.byPos[posKey(keyPos, e.Name)] = idx
	}
	return idx
}

type pkgFiles struct {
	importPath string
	files      []*ast.File
}

func main() {
	if len(os.Args) != 3 && len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: gt_go REPO IMPORT_ROOT [BASE]")
		os.Exit(2)
	}
	repo, _ = filepath.Abs(os.Args[1])
	base = repo
	if len(os.Args) == 4 {
		base, _ = filepath.Abs(os.Args[3])
	}
	root := filepath.Join(repo, "src", os.Args[2])
	var groups []pkgFiles
	moduleOf := map[*ast.File]int{}
	err := filepath.Walk(root, func(path string, info os.FileInfo, err error) error {
		if err != nil || !info.IsDir() {
			return err
		}
		base := info.Name()
		if path != root && (strings.HasPrefix(base, "_") || strings.HasPrefix(base, ".") || base == "testdata") {
			return filepath.SkipDir
		}
		bp, err := build.Default.ImportDir(path, 0)
		if err != nil {
			return nil // no buildable Go files here
		}
		importPath := strings.TrimPrefix(filepath.ToSlash(strings.TrimPrefix(path, filepath.Join(repo, "src")+string(filepath.Separator))), "/")
		parse := func(names []string) []*ast.File {
			var files []*ast.File
			for _, n := range names {
				f, err := parser.ParseFile(fset, filepath.Join(path, n), nil, 0)
				if err != nil {
					fmt.Fprintln(os.Stderr, "gt_go:", err)
					continue
				}
				files = append(files, f)
			}
			return files
		}
		inPkg := parse(append(append([]string{}, bp.GoFiles...), bp.TestGoFiles...))
		groups = append(groups, pkgFiles{importPath, inPkg})
		if len(bp.XTestGoFiles) > 0 {
			groups = append(groups, pkgFiles{importPath + "_test", parse(bp.XTestGoFiles)})
		}
		return nil
	})
	if err != nil {
		fmt.Fprintln(os.Stderr, "gt_go:", err)
		os.Exit(1)
	}

	// Entities first, so that a call into a package checked later finds its callee.
	for _, g := range groups {
		for _, f := range g.files {
			tf := fset.File(f.Pos())
			moduleOf[f] = add(&entity{Path: rel(tf.Name()), Name: "<module>", Qual: rel(tf.Name()), Kind: "module", Start: 1, End: tf.LineCount()}, token.NoPos)
			isTest := strings.HasSuffix(tf.Name(), "_test.go")
			for _, d := range f.Decls {
				switch d := d.(type) {
				case *ast.FuncDecl:
					e := &entity{Path: rel(tf.Name()), Name: d.Name.Name, Kind: "function", Start: fset.Position(d.Pos()).Line, End: fset.Position(d.End()).Line}
					e.Qual = g.importPath + "." + d.Name.Name
					if d.Recv != nil && len(d.Recv.List) > 0 {
						e.Kind = "method"
						recv := recvName(d.Recv.List[0].Type)
						e.Qual = g.importPath + "." + recv + "." + d.Name.Name
					}
					e.Entry = (d.Recv == nil && (d.Name.Name == "main" || d.Name.Name == "init")) ||
						(isTest && d.Recv == nil && (strings.HasPrefix(d.Name.Name, "Test") || strings.HasPrefix(d.Name.Name, "Benchmark") || strings.HasPrefix(d.Name.Name, "Example") || strings.HasPrefix(d.Name.Name, "Fuzz")))
					e.Abstract = d.Body == nil
					add(e, d.Name.Pos())
				case *ast.GenDecl:
					for _, s := range d.Specs {
						ts, ok := s.(*ast.TypeSpec)
						if !ok {
							continue
						}
						add(&entity{Path: rel(tf.Name()), Name: ts.Name.Name, Qual: g.importPath + "." + ts.Name.Name, Kind: "class", Start: fset.Position(ts.Pos()).Line, End: fset.Position(ts.End()).Line}, ts.Name.Pos())
						if it, ok := ts.Type.(*ast.InterfaceType); ok {
							for _, m := range it.Methods.List {
								for _, n := range m.Names {
									add(&entity{Path: rel(tf.Name()), Name: n.Name, Qual: g.importPath + "." + ts.Name.Name + "." + n.Name, Kind: "method", Start: fset.Position(n.Pos()).Line, End: fset.Position(m.End()).Line, Abstract: true}, n.Pos())
								}
							}
						}
					}
				}
			}
		}
	}

	imp := importer.ForCompiler(fset, "source", nil)
	var interfaces []*types.Interface
	type checkedMethod struct {
		idx int
		obj *types.Func
	}
	var methods []checkedMethod
	seenPkgs := map[*types.Package]bool{}
	var collectIfaces func(p *types.Package)
	collectIfaces = func(p *types.Package) {
		if seenPkgs[p] {
			return
		}
		seenPkgs[p] = true
		for _, name := range p.Scope().Names() {
			if tn, ok := p.Scope().Lookup(name).(*types.TypeName); ok {
				if it, ok := tn.Type().Underlying().(*types.Interface); ok && it.NumMethods() > 0 {
					interfaces = append(interfaces, it)
				}
			}
		}
		for _, q := range p.Imports() {
			collectIfaces(q)
		}
	}
	interfaces = append(interfaces, types.Universe.Lookup("error").Type().Underlying().(*types.Interface))

	// The tree's named types as the checker sees them, for the inheritance: what each embeds, and which
	// interfaces of its own package or of a package it imports each non-interface type implements.
	type namedType struct {
		idx int
		obj *types.TypeName
		pkg *types.Package
	}
	var named []namedType
	typeIdx := map[*types.TypeName]int{}
	for _, g := range groups {
		info := &types.Info{Uses: map[*ast.Ident]types.Object{}, Defs: map[*ast.Ident]types.Object{}, Selections: map[*ast.SelectorExpr]*types.Selection{}}
		conf := types.Config{Importer: imp, Error: func(error) {}}
		pkg, _ := conf.Check(g.importPath, fset, g.files, info)
		if pkg != nil {
			collectIfaces(pkg)
		}
		for id, obj := range info.Defs {
			if tn, ok := obj.(*types.TypeName); ok && pkg != nil && tn.Parent() == pkg.Scope() {
				if idx, ok := out.byPos[posKey(id.Pos(), id.Name)]; ok && out.Functions[idx].Kind == "class" {
					named = append(named, namedType{idx, tn, pkg})
					typeIdx[tn] = idx
				}
			}
		}
		for id, obj := range info.Defs {
			if fn, ok := obj.(*types.Func); ok {
				if idx, ok := out.byPos[posKey(id.Pos(), id.Name)]; ok && out.Functions[idx].Kind == "method" {
					methods = append(methods, checkedMethod{idx, fn})
				}
			}
		}
		for _, f := range g.files {
			walkFile(f, info, moduleOf[f])
		}
	}

	// A method that some interface in reach (the repository's or an imported package's) asks for of its
	// receiver type implements that interface: it is used through it.
	for _, m := range methods {
		sig := m.obj.Type().(*types.Signature)
		if sig.Recv() == nil {
			continue
		}
		recv := sig.Recv().Type()
		if p, ok := recv.(*types.Pointer); ok {
			recv = p.Elem()
		}
		ptr := types.NewPointer(recv)
		for _, it := range interfaces {
			has := false
			for i := 0; i < it.NumMethods(); i++ {
				if it.Method(i).Name() == m.obj.Name() {
					has = true
					break
				}
			}
			if has && (types.Implements(recv, it) || types.Implements(ptr, it)) {
				out.Functions[m.idx].Override = true
				break
			}
		}
	}
	// A type of the tree that `t` names, through pointers; -1 for any other.
	indexOf := func(t types.Type) int {
		if p, ok := t.(*types.Pointer); ok {
			t = p.Elem()
		}
		if n, ok := t.(*types.Named); ok {
			if idx, ok := typeIdx[n.Origin().Obj()]; ok {
				return idx
			}
		}
		return -1
	}
	sort.Slice(named, func(i, j int) bool { return named[i].idx < named[j].idx })
	out.Bases = [][3]any{}
	for _, n := range named {
		switch u := n.obj.Type().Underlying().(type) {
		case *types.Struct:
			for i := 0; i < u.NumFields(); i++ {
				if f := u.Field(i); f.Embedded() {
					if b := indexOf(f.Type()); b >= 0 {
						out.Bases = append(out.Bases, [3]any{n.idx, b, "extends"})
					}
				}
			}
		case *types.Interface:
			for i := 0; i < u.NumEmbeddeds(); i++ {
				if b := indexOf(u.EmbeddedType(i)); b >= 0 {
					out.Bases = append(out.Bases, [3]any{n.idx, b, "extends"})
				}
			}
		}
		if types.IsInterface(n.obj.Type()) {
			continue
		}
		// An imported package is checked apart from the tree's own check of it: its interfaces are taken
		// as the importing package sees them, so that the types in their methods are the same objects.
		imported := map[string]*types.Package{}
		for _, q := range n.pkg.Imports() {
			imported[q.Path()] = q
		}
		ptr := types.NewPointer(n.obj.Type())
		for _, m := range named {
			var obj types.Object = m.obj
			if m.pkg.Path() != n.pkg.Path() {
				q, ok := imported[m.pkg.Path()]
				if !ok {
					continue
				}
				if obj = q.Scope().Lookup(m.obj.Name()); obj == nil {
					continue
				}
			}
			it, ok := obj.Type().Underlying().(*types.Interface)
			if !ok || it.NumMethods() == 0 {
				continue
			}
			if types.Implements(n.obj.Type(), it) || types.Implements(ptr, it) {
				out.Bases = append(out.Bases, [3]any{n.idx, m.idx, "implements"})
			}
		}
	}
	sort.Strings(out.LooseNames)
	if out.Calls == nil {
		out.Calls = [][3]any{}
	}
	if out.Refs == nil {
		out.Refs = [][4]any{}
	}
	out.Unresolved = [][3]any{}
	if out.LooseNames == nil {
		out.LooseNames = []string{}
	}
	if out.Members == nil {
		out.Members = [][6]any{}
	}
	if err := json.NewEncoder(os.Stdout).Encode(out); err != nil {
		fmt.Fprintln(os.Stderr, "gt_go:", err)
		os.Exit(1)
	}
}

func recvName(t ast.Expr) string {
	switch t := t.(type) {
	case *ast.StarExpr:
		return recvName(t.X)
	case *ast.IndexExpr:
		return recvName(t.X)
	case *ast.IndexListExpr:
		return recvName(t.X)
	case *ast.Ident:
		return t.Name
	}
	return "?"
}

func targetOf(obj types.Object) (int, bool) {
	if obj == nil || !obj.Pos().IsValid() {
		return 0, false
	}
	if fn, ok := obj.(*types.Func); ok {
		obj = fn.Origin()
	}
	idx, ok := out.byPos[posKey(obj.Pos(), obj.Name())]
	return idx, ok
}

func calleeIdent(e ast.Expr) *ast.Ident {
	for {
		switch x := e.(type) {
		case *ast.ParenExpr:
			e = x.X
		case *ast.IndexExpr:
			e = x.X
		case *ast.IndexListExpr:
			e = x.X
		case *ast.Ident:
			return x
		case *ast.SelectorExpr:
			return x.Sel
		default:
			return nil
		}
	}
}

var goroot = map[string]bool{}

// whereOutside tells where a method declared outside the tree comes from.
func whereOutside(fn *types.Func) string {
	if fn.Pkg() == nil {
		return "builtin"
	}
	path := fn.Pkg().Path()
	std, ok := goroot[path]
	if !ok {
		p, err := build.Default.Import(path, "", build.FindOnly)
		std = err == nil && p.Goroot
		goroot[path] = std
	}
	if std {
		return "stdlib"
	}
	return "dependency"
}

// memberCall records the call n if it goes through a selector on a value or a type.
func memberCall(n *ast.CallExpr, info *types.Info, caller int) {
	fun := n.Fun
	for {
		p, ok := fun.(*ast.ParenExpr)
		if !ok {
			break
		}
		fun = p.X
	}
	sel, ok := fun.(*ast.SelectorExpr)
	if !ok {
		return
	}
	selection := info.Selections[sel]
	if selection == nil {
		return // a package's function or type
	}
	line := fset.Position(n.Pos()).Line
	name := sel.Sel.Name
	fn, ok := selection.Obj().(*types.Func)
	if selection.Kind() == types.FieldVal || !ok {
		out.Members = append(out.Members, [6]any{caller, -1, line, name, "unresolved", "static"})
		return
	}
	dispatch := "static"
	if recv := fn.Type().(*types.Signature).Recv(); recv != nil && types.IsInterface(recv.Type()) {
		dispatch = "interface"
	}
	if idx, ok := targetOf(fn); ok {
		out.Members = append(out.Members, [6]any{caller, idx, line, name, "repo", dispatch})
		return
	}
	out.Members = append(out.Members, [6]any{caller, -1, line, name, whereOutside(fn), dispatch})
}

func walkFile(f *ast.File, info *types.Info, module int) {
	for _, d := range f.Decls {
		caller := module
		if fd, ok := d.(*ast.FuncDecl); ok {
			if idx, ok := out.byPos[posKey(fd.Name.Pos(), fd.Name.Name)]; ok {
				caller = idx
			}
		}
		callees := map[*ast.Ident]bool{}
		ast.Inspect(d, func(n ast.Node) bool {
			switch n := n.(type) {
			case *ast.CallExpr:
				id := calleeIdent(n.Fun)
				if id == nil {
					return true
				}
				callees[id] = true
				memberCall(n, info, caller)
				obj := info.Uses[id]
				idx, ok := targetOf(obj)
				if !ok {
					return true
				}
				line := fset.Position(n.Pos()).Line
				switch obj.(type) {
				case *types.Func:
					out.Calls = append(out.Calls, [3]any{caller, idx, line})
				case *types.TypeName:
					out.Refs = append(out.Refs, [4]any{caller, idx, line, "conversion"})
				}
			case *ast.Ident:
				if callees[n] {
					return true
				}
				if idx, ok := targetOf(info.Uses[n]); ok {
					out.Refs = append(out.Refs, [4]any{caller, idx, fset.Position(n.Pos()).Line, "value"})
				}
			}
			return true
		})
	}
}
