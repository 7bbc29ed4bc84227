// `halvet-mordane mcp` (or `shim`) driven by the official agent-protocol TypeScript SDK client, so that what
// an agent's client library accepts is checked, not only what our own tests send: initialisation and the
// negotiated protocol version, the tool list, one call of every tool on a small indexed repository,
// the refusal of bad arguments and of an unknown method, a clean exit once the client closes, and for
// the shim the reason that a client started outside any repository is given.
//
// Usage: node sdk_client_test.mjs BINARY NODE_MODULES [mcp|shim]
// Exits 0 when every check holds, 77 (skipped) when the SDK is not installed in NODE_MODULES, and 1
// with the failed check and the server's log otherwise.

import {spawnSync} from 'node:child_process';
import {existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';

const SKIPPED = 77;
const REQUEST_TIMEOUT_MS = 120_000;  // only bounds a hang: a sanitized build answers slowly
const TOOLS = [
  'status',
  'search',
  'symbol',
  'file',
  'files',
  'architecture',
  'git',
  'quality',
  'context',
  'tests',
  'explore',
  'remember',
  'wiki',
  'config',
];
const SDK_PACKAGE = '@modelcontextprotocol/sdk';

class CheckFailed extends Error {}

function check(condition, message, detail) {
  if (!condition) {
    throw new CheckFailed(detail === undefined ? message : `${message}: ${JSON.stringify(detail)}`);
  }
}

const FIXTURE = {
  'pkg/__init__.py': '',
  'pkg/geometry.py': `class Shape:
    def area(self):
        return 0


class Square(Shape):
    def __init__(self, side):
        self.side = side

    def area(self):
        return self.side * self.side


def total_area(shapes):
    return sum(shape.area() for shape in shapes)
`,
  'pkg/report.py': `from pkg.geometry import Square, total_area


def build_report(sides):
    squares = [Square(side) for side in sides]
    return "total: %d" % total_area(squares)
`,
  'tests/test_geometry.py': `from pkg.geometry import Square, total_area


def test_total_area():
    assert total_area([Square(2), Square(3)]) == 13
`,
  'web/sum.ts': `export function sumValues(values: number[]): number {
  return values.reduce((total, value) => total + value, 0);
}
`,
  'web/format.ts': `import { sumValues } from "./sum";

export interface Formatter {
  format(value: number): string;
}

export class FixedFormatter implements Formatter {
  format(value: number): string {
    return value.toFixed(2);
  }
}

export function formatTotal(values: number[]): string {
  return new FixedFormatter().format(sumValues(values));
}
`,
};

// A user-wide configuration of the machine running the test must not reach the binary, nor may a
// daemon of the user running the test: the shim's daemon and sockets are this test's own.
function isolatedEnv(home) {
  const env = {
    XDG_CONFIG_HOME: join(home, 'config-home'),
    XDG_STATE_HOME: join(home, 'state-home'),
    HOME: home,
    USER: `interop${process.pid}`,
  };
  // The client hands the server only a few safe variables; a sanitized build still needs its options.
  for (const name of ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

function run(command, args, options) {
  const result = spawnSync(command, args, {encoding: 'utf8', timeout: REQUEST_TIMEOUT_MS, ...options});
  const status = result.error ? String(result.error) : `exit ${result.status}`;
  check(result.status === 0, `${command} ${args.join(' ')} failed (${status})\n${result.stderr ?? ''}`);
  return result.stdout;
}

function makeFixture(root) {
  for (const [path, text] of Object.entries(FIXTURE)) {
    mkdirSync(dirname(join(root, path)), {recursive: true});
    writeFileSync(join(root, path), text);
  }
  const env = {
    ...process.env,
    GIT_CONFIG_GLOBAL: '/dev/null',
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_AUTHOR_NAME: 'Test Author',
    GIT_AUTHOR_EMAIL: 'author@example.com',
    GIT_COMMITTER_NAME: 'Test Author',
    GIT_COMMITTER_EMAIL: 'author@example.com',
  };
  run('git', ['init', '-q', '-b', 'main'], {cwd: root, env});
  run('git', ['add', '-A'], {cwd: root, env});
  run('git', ['commit', '-q', '-m', 'initial'], {cwd: root, env});
}

// Passes every message through while keeping the server's side of the conversation, so that the
// wire form (the negotiated version, the JSON-RPC envelope) can be checked as well as the SDK's view.
class RecordingTransport {
  constructor(inner) {
    this.inner = inner;
    this.received = [];
    this.errors = [];  // what the SDK could not read or parse, among others
  }

  async start() {
    this.inner.onmessage = (message, extra) => {
      this.received.push(message);
      this.onmessage?.(message, extra);
    };
    this.inner.onclose = () => this.onclose?.();
    this.inner.onerror = (error) => {
      this.errors.push(String(error));
      this.onerror?.(error);
    };
    await this.inner.start();
  }

  send(message, options) { return this.inner.send(message, options); }

  close() { return this.inner.close(); }
}

// The one text item of a tool result, decoded.
function resultJson(tool, result) {
  check(
      Array.isArray(result.content) && result.content.length === 1,
      `${tool}: the result must hold exactly one content item`, result);
  const [item] = result.content;
  check(
      item.type === 'text' && typeof item.text === 'string', `${tool}: the content item must be text`, item);
  let value;
  try {
    value = JSON.parse(item.text);
  } catch (error) {
    throw new CheckFailed(`${tool}: the text is not JSON (${error.message}): ${item.text}`);
  }
  check(
      value !== null && typeof value === 'object' && !Array.isArray(value),
      `${tool}: the text must hold a JSON object`, value);
  return value;
}

function names(items) { return (items ?? []).map((item) => item.name); }

function fqns(items) { return (items ?? []).map((item) => item.fqn); }

// Each call with its arguments and what its answer must show of the fixture.
const CALLS = [
  [
    'status', {action: 'check'},
    (r) => {
      check(r.status === 'ready', 'status: the index must be ready', r);
      check(r.branch === 'main', 'status: the branch must be main', r);
      check(r.files_indexed === Object.keys(FIXTURE).length, 'status: every fixture file must be indexed', r);
    }
  ],
  [
    'search', {action: 'symbols', query: 'total_area'},
    (r, found) => {
      const symbol = (r.symbols ?? []).find((s) => s.name === 'total_area');
      check(symbol?.fqn === 'pkg.geometry.total_area', 'search: pkg.geometry.total_area must be found', r);
      found.fqn = symbol.fqn;
    }
  ],
  [
    'symbol', (found) => ({action: 'detail', fqn: found.fqn}),
    (r, found) => {
      check(r.found === true && r.fqn === found.fqn, `symbol: ${found.fqn} must be found`, r);
      check(r.kind === 'function' && r.file === 'pkg/geometry.py', 'symbol: kind and file must be right', r);
    }
  ],
  [
    'file', {action: 'symbols', path: 'web/format.ts'},
    (r) => {
      const listed = fqns(r.symbols);
      for (const fqn of ['web.format.Formatter', 'web.format.FixedFormatter', 'web.format.formatTotal']) {
        check(listed.includes(fqn), `file: ${fqn} must be among the symbols of web/format.ts`, listed);
      }
    }
  ],
  [
    'files', {include_stats: true},
    (r) => {
      check(r.total_count === Object.keys(FIXTURE).length, 'files: every fixture file must be counted', r);
      check(JSON.stringify(r).includes('web/sum.ts'), 'files: web/sum.ts must be listed', r);
    }
  ],
  [
    'architecture', {action: 'components'},
    (r) => {
      check(names(r.components).includes('tests'), 'architecture: the tests folder must be a component', r);
    }
  ],
  [
    'git', {action: 'changes', since: '30d'},
    (r) => {
      check(r.commit_count === 1, 'git: the one commit must be counted', r);
      check(
          (r.files ?? []).some((f) => f.path === 'pkg/geometry.py'),
          'git: the commit\'s files must be listed', r);
    }
  ],
  [
    'quality', {action: 'impact', fqn: 'pkg.geometry.total_area'},
    (r) => {
      check(
          fqns(r.direct_callers).includes('pkg.report.build_report'),
          'quality: build_report must be a direct caller of total_area', r);
    }
  ],
  [
    'context', {action: 'task', task: 'change how total_area sums the area of shapes'},
    (r) => {
      check(
          fqns(r.symbols).includes('pkg.geometry.total_area'), 'context: the pack must include total_area',
          r);
    }
  ],
  [
    'tests', {action: 'for_file', path: 'pkg/geometry.py'},
    (r) => {
      check(
          (r.tests ?? []).some((t) => t.path === 'tests/test_geometry.py'),
          'tests: tests/test_geometry.py must cover pkg/geometry.py', r);
    }
  ],
  [
    'explore', {query: 'total area of squares', depth: 'quick'},
    (r) => {
      check(
          fqns(r.symbols).includes('pkg.geometry.total_area'), 'explore: the answer must reach total_area',
          r);
    }
  ],
  [
    'remember', {action: 'store', key: 'owner', value: 'the geometry team'},
    (r) => {
      check(r.stored === true && r.key === 'owner', 'remember: the memory must be stored', r);
    }
  ],
  [
    'wiki', {action: 'status'},
    (r) => {
      check(r.built === false && typeof r.total_sources === 'number', 'wiki: the status of an unbuilt page set', r);
    }
  ],
  [
    'config', {action: 'get', section: 'wiki', key: 'retrieval_top_k'},
    (r) => {
      check(r.value === 30 && r.scope === 'per-repo', 'config: the default of a per-repository key', r);
    }
  ],
];

async function callTool(client, name, args) {
  return client.callTool({name, arguments: args}, undefined, {timeout: REQUEST_TIMEOUT_MS});
}

async function checkEveryTool(client) {
  const found = {};
  for (const [name, given, expect] of CALLS) {
    const args = typeof given === 'function' ? given(found) : given;
    const result = await callTool(client, name, args);
    const value = resultJson(name, result);
    check(result.isError === false, `${name}: a successful call must not be flagged as an error`, result);
    check(!('error' in value), `${name}: the call must succeed`, value);
    expect(value, found);
    console.log(`ok   ${name}`);
  }
}

// The JSON-RPC error code of a request the server refuses, or what came back instead.
async function refusalCode(client, McpError, method, params) {
  try {
    const answer = await client.request({method, params}, undefined, {timeout: REQUEST_TIMEOUT_MS});
    return {answer};
  } catch (error) {
    return error instanceof McpError ? error.code : String(error);
  }
}

async function checkRefusals(client, McpError, ErrorCode) {
  // An argument of the wrong kind is the tool's refusal: an error result, flagged as such.
  const bad = await callTool(client, 'search', {action: 'symbols', query: 'total_area', limit: 'many'});
  const refused = resultJson('search', bad);
  check(bad.isError === true, 'search: an argument of the wrong kind must be flagged as an error', bad);
  check(
      typeof refused.error === 'string' && refused.error.includes('limit'),
      'search: the error must name the bad argument', refused);
  check(refused.tool === 'search', 'search: the error must name the tool', refused);
  console.log('ok   an argument of the wrong kind gets an error result');

  // A request the protocol itself cannot serve is a JSON-RPC error.
  const unnamed = await refusalCode(client, McpError, 'tools/call', {arguments: {}});
  check(
      unnamed === ErrorCode.InvalidParams, 'tools/call without a tool name must get "invalid params"',
      unnamed);
  const unknown = await refusalCode(client, McpError, 'resources/list', {});
  check(unknown === ErrorCode.MethodNotFound, 'an unknown method must get "method not found"', unknown);
  console.log('ok   malformed and unknown requests get JSON-RPC errors');
}

// A shim started where no repository is: the client's connect must fail with the reason as the
// server's own error, which is what an agent shows its user, rather than with a closed connection.
async function checkRefusalOutsideARepository(binary, home, Client, StdioClientTransport, McpError) {
  const plain = join(home, 'plain');
  mkdirSync(plain);
  const stdio = new StdioClientTransport({
    command: binary,
    args: ['shim', '--repo', plain],
    cwd: home,
    env: isolatedEnv(home),
    stderr: 'pipe',
  });
  let stderr = '';
  stdio.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const client = new Client({name: 'halvet-mordane-interop', version: '1.0.0'});
  let refusal = null;
  try {
    await client.connect(stdio, {timeout: REQUEST_TIMEOUT_MS});
  } catch (error) {
    refusal = error;
  } finally {
    await client.close().catch(() => {});
  }
  const reason = `Failed to start worker: Path is not a git repository: ${realpathSync(plain)}`;
  check(
      refusal instanceof McpError, 'outside a repository: initialize must get an error answer',
      String(refusal));
  check(
      refusal.message.includes(reason), `outside a repository: the error must say "${reason}"`,
      refusal.message);
  check(
      stderr.includes(`Error: ${reason}\n`), 'outside a repository: standard error must say it too', stderr);
  console.log('ok   outside a repository the client is told why at once');
}

async function main() {
  // ROLE: "mcp" serves from this process; "shim" goes through the per-user daemon and the
  // repository's worker, which the shim starts.
  const [given, nodeModules, role = 'mcp'] = process.argv.slice(2);
  if (!given || !nodeModules || !['mcp', 'shim'].includes(role)) {
    console.error('usage: node sdk_client_test.mjs BINARY NODE_MODULES [mcp|shim]');
    return 2;
  }
  if (!existsSync(join(nodeModules, SDK_PACKAGE, 'package.json'))) {
    console.log(`SKIPPED: ${SDK_PACKAGE} is not installed in ${nodeModules} (scripts/bootstrap installs it)`);
    return SKIPPED;
  }
  // The binary runs from the temporary directory, where a relative path would not find it.
  const binary = resolve(given);
  // Node resolves the SDK from this file's own folder, the package that NODE_MODULES belongs to.
  const here = dirname(fileURLToPath(import.meta.url));
  check(
      realpathSync(join(here, 'node_modules')) === realpathSync(nodeModules),
      `the SDK must be installed beside this script, in ${join(here, 'node_modules')}, not in ${
          nodeModules}`);
  const {Client} = await import(`${SDK_PACKAGE}/client/index.js`);
  const {StdioClientTransport} = await import(`${SDK_PACKAGE}/client/stdio.js`);
  const {ErrorCode, LATEST_PROTOCOL_VERSION, McpError} = await import(`${SDK_PACKAGE}/types.js`);

  const home = mkdtempSync(join(tmpdir(), 'hm-interop-'));
  let serverLog = '';
  let client = null;
  try {
    const repo = join(home, 'repo');
    mkdirSync(repo);
    makeFixture(repo);
    run(binary, ['rebuild', '--repo', repo], {cwd: home, env: {...process.env, ...isolatedEnv(home)}});
    const version = run(binary, ['--version'], {cwd: home}).trim();

    const stdio = new StdioClientTransport({
      command: binary,
      args: [role, '--repo', repo],
      cwd: home,
      env: isolatedEnv(home),
      stderr: 'pipe',
    });
    stdio.stderr.on('data', (chunk) => {
      serverLog = (serverLog + chunk).slice(-20_000);
    });
    const transport = new RecordingTransport(stdio);
    client = new Client({name: 'halvet-mordane-interop', version: '1.0.0'});
    await client.connect(transport, {timeout: REQUEST_TIMEOUT_MS});
    // Held before closing: the transport forgets its process once it is closed.
    const exited = new Promise((settle) => {
      stdio._process.once('exit', (code, signal) => settle({code, signal}));
    });

    const info = client.getServerVersion();
    check(info?.name === 'mordane', 'initialize: the server must call itself mordane', info);
    check(
        version === `halvet-mordane ${info.version}`,
        `initialize: the version must be the binary's (${version})`, info);
    const initialized = transport.received[0];
    check(
        initialized?.result?.protocolVersion === LATEST_PROTOCOL_VERSION,
        `initialize: the server must agree to the client's protocol version ${LATEST_PROTOCOL_VERSION}`,
        initialized);
    check(
        client.getServerCapabilities()?.tools !== undefined, 'initialize: the server must offer tools',
        client.getServerCapabilities());
    console.log(
        `ok   initialize (${info.name} ${info.version}, protocol ${initialized.result.protocolVersion})`);

    const {tools} = await client.listTools(undefined, {timeout: REQUEST_TIMEOUT_MS});
    check(
        JSON.stringify(names(tools).sort()) === JSON.stringify([...TOOLS].sort()),
        'tools/list: exactly the fourteen tools must be listed', names(tools));
    for (const tool of tools) {
      check(
          tool.inputSchema?.type === 'object' && typeof tool.inputSchema.properties === 'object',
          `tools/list: ${tool.name} must have an object input schema`, tool.inputSchema);
    }
    console.log('ok   tools/list');
    await client.ping({timeout: REQUEST_TIMEOUT_MS});
    console.log('ok   ping');

    await checkEveryTool(client);
    await checkRefusals(client, McpError, ErrorCode);

    for (const message of transport.received) {
      check(message.jsonrpc === '2.0', 'every message of the server must be JSON-RPC 2.0', message);
    }
    check(
        transport.errors.length === 0, 'the client must read every message of the server', transport.errors);
    await client.close();
    client = null;
    const {code, signal} = await exited;
    check(
        code === 0 && signal === null, 'the server must exit with status 0 once the client closes',
        {code, signal});
    console.log('ok   the server exits cleanly when the client closes');
    if (role === 'shim') {
      await checkRefusalOutsideARepository(binary, home, Client, StdioClientTransport, McpError);
      run(binary, ['daemon', 'stop'], {cwd: home, env: {...process.env, ...isolatedEnv(home)}});
      console.log('ok   the daemon the shim started stops');
    }
    return 0;
  } catch (error) {
    console.error(`FAIL: ${error instanceof CheckFailed ? error.message : error.stack}`);
    if (serverLog) console.error(`--- server log (last part) ---\n${serverLog}`);
    return 1;
  } finally {
    if (client) await client.close().catch(() => {});
    if (role === 'shim') {
      spawnSync(binary, ['daemon', 'stop'], {cwd: home, env: {...process.env, ...isolatedEnv(home)}});
    }
    rmSync(home, {recursive: true, force: true});
  }
}

process.exitCode = await main();
