#!/usr/bin/env node
// Ground truth of who calls what in a TypeScript tree, from the TypeScript compiler's type checker.
//
// Usage: NODE_PATH=<dir holding typescript> node gt_ts.js REPO SRC_SUBDIR [--packages] [--node-modules DIR] > truth.json
//
// One program over every .ts file under REPO/SRC_SUBDIR; each call and `new` expression's callee is resolved
// with getSymbolAtLocation (through import aliases) to its declaration. Overload signatures count as the
// one implementation they belong to. The caller is the innermost named definition around the call site
// (arrow functions and function expressions passed as values are transparent). Output: see compare.py.
//
// A call `recv.m()` on anything but a namespace is also listed in member_calls: the checker finds `m` on
// the receiver's type, so the callee is the method the static type declares; one declared by an interface
// or as abstract is marked as dispatched through it ("interface"); one declared outside the tree is
// "builtin" (the default lib), "stdlib" (Node's own typings) or "dependency" (another package).
//
// --packages: the tree is a monorepo; every package.json under SRC_SUBDIR names a package whose imports
// (`import {x} from '@scope/name'`) resolve to that package's src/, as its project references would.
// --node-modules DIR: bare imports that the tree does not hold resolve from DIR (the packages the tree
// depends on, and @types/node for Node's own modules).
'use strict';
const fs = require('fs');
const path = require('path');
let ts;
try {
  ts = require('typescript');
} catch (e) {
  console.error('gt_ts.js: the typescript package is missing (npm install typescript; set NODE_PATH)');
  process.exit(2);
}

const argv = process.argv.slice(2);
const [repo, src] = argv;
let mapPackages = false;
let nodeModules = null;
for (let i = 2; i < argv.length; i++) {
  if (argv[i] === '--packages') mapPackages = true;
  else if (argv[i] === '--node-modules' && i + 1 < argv.length) nodeModules = path.resolve(argv[++i]);
  else {
    console.error(`gt_ts.js: unknown argument ${argv[i]}`);
    process.exit(2);
  }
}
if (!repo || !src) {
  console.error('usage: gt_ts.js REPO SRC_SUBDIR [--packages] [--node-modules DIR]');
  process.exit(2);
}

function listFiles(dir, out) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'node_modules') listFiles(full, out);
    } else if (entry.name.endsWith('.ts') && !entry.name.endsWith('.d.ts')) {
      out.push(full);
    }
  }
  return out;
}

function listPackages(dir, out) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory() && entry.name !== 'node_modules') listPackages(full, out);
    else if (entry.name === 'package.json') {
      const name = JSON.parse(fs.readFileSync(full, 'utf8')).name;
      if (name && fs.existsSync(path.join(dir, 'src'))) out[name] = path.join(dir, 'src');
    }
  }
  return out;
}

const root = path.resolve(repo);
const files = listFiles(path.join(root, src), []);
const options = {
  target: ts.ScriptTarget.ES2020,
  module: ts.ModuleKind.ESNext,
  moduleResolution: ts.ModuleResolutionKind.NodeJs,
  lib: ['lib.es2020.d.ts', 'lib.dom.d.ts'],
  strict: true,
  noEmit: true,
  skipLibCheck: true,
  types: [],
  // What code written for legacy decorators and default imports of CommonJS packages is compiled with;
  // without them the checker leaves `import _ from 'lodash'` untyped.
  experimentalDecorators: true,
  esModuleInterop: true,
};
if (mapPackages) {
  options.baseUrl = root;
  options.paths = {};
  for (const [name, dir] of Object.entries(listPackages(path.join(root, src), {}))) {
    options.paths[name] = [path.join(dir, 'index.ts')];
    options.paths[`${name}/*`] = [path.join(dir, '*')];
  }
}
if (nodeModules) {
  options.typeRoots = [path.join(nodeModules, '@types')];
  if (fs.existsSync(path.join(nodeModules, '@types', 'node'))) options.types = ['node'];
}
const host = ts.createCompilerHost(options);
if (nodeModules) {
  // As if the tree's own node_modules held DIR's packages.
  const besideModules = path.join(path.dirname(nodeModules), 'index.ts');
  host.resolveModuleNames = (names, containingFile) =>
    names.map((name) => {
      const r = ts.resolveModuleName(name, containingFile, options, host).resolvedModule;
      if (r || name.startsWith('.')) return r;
      return ts.resolveModuleName(name, besideModules, options, host).resolvedModule;
    });
}
const program = ts.createProgram(files, options, host);
const checker = program.getTypeChecker();
const repoFiles = new Set(files.map((f) => path.resolve(f)));

const functions = [];
const declIndex = new Map(); // declaration node -> entity index
const calls = [];
const refs = [];
const unresolved = [];
const memberCalls = [];
const looseNames = new Set();

function lineOf(sf, pos) {
  return sf.getLineAndCharacterOfPosition(pos).line + 1;
}

function nameOf(node) {
  if (ts.isConstructorDeclaration(node)) return 'constructor';
  if (node.name && (ts.isIdentifier(node.name) || ts.isPrivateIdentifier(node.name) || ts.isStringLiteral(node.name))) return node.name.text;
  return null;
}

function isFunctionInit(init) {
  return init && (ts.isArrowFunction(init) || ts.isFunctionExpression(init));
}

// Named definitions, the entities of the truth.
function entityKind(node) {
  if (ts.isFunctionDeclaration(node) && node.name) return 'function';
  if (ts.isClassDeclaration(node) && node.name) return 'class';
  // Interfaces, type aliases and enums: not callable, but dead-code answers list them too.
  if ((ts.isInterfaceDeclaration(node) || ts.isTypeAliasDeclaration(node) || ts.isEnumDeclaration(node)) && node.name) return 'class';
  if (ts.isMethodDeclaration(node) || ts.isConstructorDeclaration(node) || ts.isGetAccessorDeclaration(node) || ts.isSetAccessorDeclaration(node))
    return nameOf(node) ? 'method' : null;
  if (ts.isMethodSignature(node)) return nameOf(node) ? 'method' : null;
  if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && isFunctionInit(node.initializer)) return 'function';
  if (ts.isPropertyDeclaration(node) && nameOf(node) && isFunctionInit(node.initializer)) return 'method';
  return null;
}

function qualOf(node, sf) {
  const parts = [];
  for (let n = node; n && !ts.isSourceFile(n); n = n.parent) {
    if (entityKind(n)) {
      const nm = nameOf(n);
      if (nm) parts.unshift(nm);
    }
  }
  const rel = path.relative(root, sf.fileName).replace(/\.ts$/, '').split(path.sep).join('.');
  return [rel, ...parts].join('.');
}

const moduleEntity = new Map();
for (const sf of program.getSourceFiles()) {
  if (!repoFiles.has(path.resolve(sf.fileName))) continue;
  const rel = path.relative(root, sf.fileName);
  moduleEntity.set(sf, functions.length);
  functions.push({ path: rel, name: '<module>', qual: rel, kind: 'module', start: 1, end: lineOf(sf, sf.end), entry: false, override: false, ctor: false, registered: false });
  const visit = (node) => {
    const kind = entityKind(node);
    // Overload signatures without a body belong to the implementation that follows them.
    const overload = (ts.isFunctionDeclaration(node) || ts.isMethodDeclaration(node) || ts.isConstructorDeclaration(node)) && !node.body &&
      !(node.modifiers && node.modifiers.some((m) => m.kind === ts.SyntaxKind.AbstractKeyword));
    if (kind && !overload) {
      const name = nameOf(node);
      const start = lineOf(sf, node.getStart(sf));
      const inObjectLiteral = node.parent && ts.isObjectLiteralExpression(node.parent);
      declIndex.set(node, functions.length);
      functions.push({
        path: rel,
        name,
        qual: qualOf(node, sf),
        kind,
        start,
        end: lineOf(sf, node.end),
        entry: name === 'constructor' || name === 'main' || /^test/.test(name),
        override: ts.isMethodSignature(node) ? false : ts.isInterfaceDeclaration(node) ? augments(node) : overrides(node),
        ctor: ts.isConstructorDeclaration(node),
        abstract: ts.isMethodSignature(node) || !!(node.modifiers && node.modifiers.some((m) => m.kind === ts.SyntaxKind.AbstractKeyword)),
        registered: !!inObjectLiteral,
      });
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
}

// Whether a class member overrides or implements a member of a base class or interface (or the object
// literal method fills in a member of its contextual type).
function overrides(node) {
  const name = nameOf(node);
  const cls = node.parent;
  if (!name || !cls || !(ts.isClassDeclaration(cls) || ts.isClassExpression(cls))) return false;
  for (const clause of cls.heritageClauses || []) {
    for (const t of clause.types) {
      const type = checker.getTypeAtLocation(t);
      if (type && type.getProperty && type.getProperty(name)) return true;
    }
  }
  return false;
}

// Whether an interface merges into one declared elsewhere (a global augmentation of a library type).
function augments(node) {
  const symbol = checker.getSymbolAtLocation(node.name);
  return !!(symbol && (symbol.declarations || []).some((d) => !repoFiles.has(path.resolve(d.getSourceFile().fileName))));
}

function entityOfDeclarations(symbol) {
  if (!symbol) return null;
  if (symbol.flags & ts.SymbolFlags.Alias) {
    try {
      symbol = checker.getAliasedSymbol(symbol);
    } catch (e) {
      return null;
    }
  }
  const decls = symbol.declarations || [];
  // The implementation of an overloaded function, else its first declaration.
  let target = null;
  for (const d of decls) {
    if (declIndex.has(d) && d.body) return { idx: declIndex.get(d), symbol };
    if (declIndex.has(d) && target === null) target = declIndex.get(d);
    if (target === null && (ts.isFunctionDeclaration(d) || ts.isMethodDeclaration(d)) && !d.body) {
      const impl = decls.find((x) => x.kind === d.kind && x.body && declIndex.has(x));
      if (impl) return { idx: declIndex.get(impl), symbol };
    }
  }
  if (target !== null) return { idx: target, symbol };
  const external = decls.length > 0 && decls.every((d) => !repoFiles.has(path.resolve(d.getSourceFile().fileName)));
  return external ? { idx: -1, symbol } : { idx: null, symbol };
}

function constructorOf(classIdx, classSymbol) {
  // The class's own constructor, else the nearest base's.
  let decl = (classSymbol.declarations || []).find((d) => ts.isClassDeclaration(d) || ts.isClassExpression(d));
  while (decl) {
    const ctor = decl.members.find((m) => ts.isConstructorDeclaration(m) && m.body);
    if (ctor && declIndex.has(ctor)) return declIndex.get(ctor);
    const ext = (decl.heritageClauses || []).find((h) => h.token === ts.SyntaxKind.ExtendsKeyword);
    if (!ext) return null;
    const baseSym = checker.getSymbolAtLocation(ext.types[0].expression);
    const resolved = entityOfDeclarations(baseSym);
    if (!resolved || resolved.idx === null || resolved.idx < 0) return null;
    decl = (resolved.symbol.declarations || []).find((d) => ts.isClassDeclaration(d));
  }
  return null;
}

function calleeNameNode(expr) {
  while (ts.isParenthesizedExpression(expr) || ts.isNonNullExpression(expr) || ts.isAsExpression(expr)) expr = expr.expression;
  if (ts.isPropertyAccessExpression(expr)) return expr.name;
  if (ts.isIdentifier(expr)) return expr;
  return null;
}

// Whether `recv.m` reads a member of a value (not a function of a namespace or an imported module).
function isMemberAccess(access) {
  let sym = checker.getSymbolAtLocation(access.expression);
  if (sym && sym.flags & ts.SymbolFlags.Alias) {
    try {
      sym = checker.getAliasedSymbol(sym);
    } catch (e) {
      return true;
    }
  }
  if (!sym) return true;
  const moduleLike = ts.SymbolFlags.ValueModule | ts.SymbolFlags.NamespaceModule;
  const valueLike = ts.SymbolFlags.Class | ts.SymbolFlags.Enum | ts.SymbolFlags.Variable | ts.SymbolFlags.Property | ts.SymbolFlags.Function;
  return !(sym.flags & moduleLike) || !!(sym.flags & valueLike);
}

function isClassOrInterfaceMember(decl) {
  const p = decl.parent;
  return !!p && (ts.isClassLike(p) || ts.isInterfaceDeclaration(p) || ts.isTypeLiteralNode(p));
}

function isAbstractDecl(decl) {
  return ts.isMethodSignature(decl) || !!(decl.modifiers && decl.modifiers.some((m) => m.kind === ts.SyntaxKind.AbstractKeyword));
}

function whereOutside(decl) {
  const sf = decl.getSourceFile();
  if (program.isSourceFileDefaultLibrary(sf)) return 'builtin';
  if (sf.fileName.split(path.sep).join('/').includes('/node_modules/@types/node/')) return 'stdlib';
  return 'dependency';
}

// One member_calls record for a call `recv.name()`, from what entityOfDeclarations made of its callee.
function recordMemberCall(caller, nameNode, line, r) {
  if (!r || r.idx === null) {
    memberCalls.push([caller, -1, line, nameNode.text, 'unresolved', 'static']);
    return;
  }
  if (r.idx >= 0) {
    const target = functions[r.idx];
    if (target.kind !== 'method' || target.ctor) return; // `new ns.Foo()`, or a function under a namespace-like value
    const decl = (r.symbol.declarations || []).find((d) => declIndex.get(d) === r.idx) || (r.symbol.declarations || [])[0];
    memberCalls.push([caller, r.idx, line, nameNode.text, 'repo', decl && isAbstractDecl(decl) ? 'interface' : 'static']);
    return;
  }
  const decl = (r.symbol.declarations || []).find(isClassOrInterfaceMember);
  if (decl) memberCalls.push([caller, -1, line, nameNode.text, whereOutside(decl), 'static']);
}

for (const sf of program.getSourceFiles()) {
  if (!moduleEntity.has(sf)) continue;
  const walk = (node, caller) => {
    if (declIndex.has(node)) caller = declIndex.get(node);
    if (ts.isCallExpression(node) || ts.isNewExpression(node)) {
      const line = lineOf(sf, node.getStart(sf));
      if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.SuperKeyword) {
        const sym = checker.getSymbolAtLocation(node.expression);
        const t = sym ? checker.getTypeOfSymbolAtLocation(sym, node.expression) : null;
        const baseSym = t && t.symbol;
        const r = entityOfDeclarations(baseSym);
        if (r && r.idx !== null && r.idx >= 0) {
          const ctor = constructorOf(r.idx, r.symbol);
          if (ctor !== null) calls.push([caller, ctor, line]);
        }
      } else {
        const nameNode = calleeNameNode(node.expression);
        if (nameNode) {
          const r = entityOfDeclarations(checker.getSymbolAtLocation(nameNode));
          if (r && r.idx !== null && r.idx >= 0) {
            const target = functions[r.idx];
            if (target.kind === 'class') {
              refs.push([caller, r.idx, line, 'instantiate']);
              const ctor = constructorOf(r.idx, r.symbol);
              if (ctor !== null) calls.push([caller, ctor, line]);
            } else {
              calls.push([caller, r.idx, line]);
            }
          } else if (!r || r.idx === null) {
            if (ts.isPropertyAccessExpression(nameNode.parent)) unresolved.push([caller, nameNode.text, line]);
          }
          if (ts.isCallExpression(node) && ts.isPropertyAccessExpression(nameNode.parent) && nameNode.parent.name === nameNode && isMemberAccess(nameNode.parent))
            recordMemberCall(caller, nameNode, line, r);
          if (node.arguments) for (const a of node.arguments) walk(a, caller);
          if (ts.isPropertyAccessExpression(node.expression)) walk(node.expression.expression, caller);
          else if (!ts.isIdentifier(node.expression)) walk(node.expression, caller);
          return;
        }
      }
    } else if (ts.isIdentifier(node) || ts.isPrivateIdentifier(node)) {
      const parent = node.parent;
      const isDeclName = parent && parent.name === node && (entityKind(parent) || ts.isParameter(parent) || ts.isPropertyDeclaration(parent));
      if (!isDeclName) {
        const r = entityOfDeclarations(checker.getSymbolAtLocation(node));
        if (r && r.idx !== null && r.idx >= 0) {
          let inImport = false;
          for (let p = parent; p; p = p.parent) if (ts.isImportDeclaration(p) || ts.isExportDeclaration(p)) inImport = true;
          refs.push([caller, r.idx, lineOf(sf, node.getStart(sf)), inImport ? 'import' : 'value']);
        } else if (!r || r.idx === null) {
          if (parent && ts.isPropertyAccessExpression(parent) && parent.name === node) looseNames.add(node.text);
        }
      }
    }
    ts.forEachChild(node, (child) => walk(child, caller));
  };
  walk(sf, moduleEntity.get(sf));
}

// The heritage clauses of the tree's classes and interfaces, as the checker binds their names: the
// bases of the tree only.
const bases = [];
for (const [decl, idx] of declIndex) {
  if (!(ts.isClassDeclaration(decl) || ts.isInterfaceDeclaration(decl))) continue;
  for (const clause of decl.heritageClauses || []) {
    const kind = clause.token === ts.SyntaxKind.ExtendsKeyword ? 'extends' : 'implements';
    for (const t of clause.types) {
      const named = ts.isPropertyAccessExpression(t.expression) ? t.expression.name : t.expression;
      const resolved = entityOfDeclarations(checker.getSymbolAtLocation(named));
      if (resolved && resolved.idx !== null && resolved.idx >= 0 && functions[resolved.idx].kind === 'class')
        bases.push([idx, resolved.idx, kind]);
    }
  }
}

process.stdout.write(
  JSON.stringify({ language: 'typescript', functions, bases, calls, refs, unresolved, loose_names: [...looseNames].sort(), member_calls: memberCalls }),
);
