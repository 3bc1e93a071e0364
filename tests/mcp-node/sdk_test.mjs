// Drives `mnemora mcp` with the official MCP TypeScript SDK client, the way a
// host does: it starts the program over stdio, shakes hands, lists the tools
// (the SDK checks their schemas) and calls them (the SDK checks every
// structured result against the tool's output schema). Every message is
// recorded, and any stdout line that is not a protocol message fails the run.
//
// Usage: node sdk_test.mjs <path to bin/mnemora>
// The program is copied into a scratch layout (bin/ beside models/ holding the
// tiny fixture model), so it runs in milliseconds and never touches a real
// memory root. Exits non-zero when any check fails.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EmptyResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const program = path.resolve(process.argv[2] ?? path.join(here, '../../bin/mnemora'));
const fixture = path.join(here, '../fixtures/tiny');

let failures = 0;
function check(ok, what, detail) {
  if (!ok) {
    failures += 1;
    console.log(`FAIL ${what}${detail === undefined ? '' : `: ${typeof detail === 'string' ? detail : JSON.stringify(detail)}`}`);
  }
  return ok;
}
function section(name) {
  console.log(`--- ${name}`);
}

// ---- A scratch layout the program finds its models in ----------------------
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'mnemora-mcp-sdk-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));
fs.mkdirSync(path.join(scratch, 'bin'));
fs.mkdirSync(path.join(scratch, 'models'));
fs.mkdirSync(path.join(scratch, 'home'));
const bin = path.join(scratch, 'bin', 'mnemora');
try {
  fs.linkSync(program, bin);
} catch {
  fs.copyFileSync(program, bin);
  fs.chmodSync(bin, 0o755);
}
fs.symlinkSync(fs.realpathSync(path.join(path.dirname(program), 'libonnxruntime.so.1')),
  path.join(scratch, 'bin', 'libonnxruntime.so.1'));
fs.symlinkSync(path.join(fixture, 'tokenizer.json'), path.join(scratch, 'models', 'tokenizer.json'));
fs.symlinkSync(path.join(fixture, 'model.onnx'), path.join(scratch, 'models', 'model_quantized.onnx'));

// A transport that records both directions and can make the client ask for
// another protocol version than its own newest.
class RecordingTransport {
  constructor(inner, version) {
    this.inner = inner;
    this.version = version;
    this.sent = [];
    this.received = [];
    this.errors = [];
  }
  async start() {
    this.inner.onmessage = (m) => {
      this.received.push(m);
      this.onmessage?.(m);
    };
    this.inner.onerror = (e) => {
      this.errors.push(e);
      this.onerror?.(e);
    };
    this.inner.onclose = () => this.onclose?.();
    await this.inner.start();
  }
  async send(message, options) {
    if (this.version && message.method === 'initialize') {
      message = { ...message, params: { ...message.params, protocolVersion: this.version } };
    }
    this.sent.push(message);
    return this.inner.send(message, options);
  }
  async close() {
    return this.inner.close();
  }
  reply(request) {
    return this.received.find((m) => m.id === request.id && ('result' in m || 'error' in m));
  }
  get pid() {
    return this.inner.pid;
  }
}

let roots = 0;
async function connect({ version, idle = 0 } = {}) {
  const root = path.join(scratch, `root${roots++}`);
  const inner = new StdioClientTransport({
    command: bin,
    args: ['mcp', root, path.join(root, 'meta', 'index.db'), '1', String(idle)],
    env: { HOME: path.join(scratch, 'home') },
    cwd: scratch,
    stderr: 'pipe',
  });
  const transport = new RecordingTransport(inner, version);
  let stderr = '';
  inner.stderr?.on('data', (chunk) => {
    stderr += chunk.toString();
  });
  const client = new Client({ name: 'mnemora-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

const structured = (r) => r.structuredContent;
const text = (r) => r.content?.[0]?.text ?? '';

async function expectRpcError(promise, code, what) {
  try {
    await promise;
    check(false, what, 'no error');
  } catch (e) {
    check(e instanceof McpError && e.code === code, what, `${e.code} ${e.message}`);
  }
}

// ---- Handshake and tools/list for each protocol version ---------------------
const toolNames = ['memory_search', 'memory_write', 'memory_note', 'memory_get', 'memory_list', 'memory_update',
  'memory_delete'];
for (const [asked, expected] of [['2025-11-25', '2025-11-25'], ['2025-06-18', '2025-06-18'],
  ['2025-03-26', '2025-03-26'], ['2024-11-05', '2024-11-05'], ['2031-02-30', '2025-11-25']]) {
  section(`handshake ${asked}`);
  const { client, transport } = await connect({ version: asked });
  const init = transport.reply(transport.sent[0]);
  check(init?.result?.protocolVersion === expected, `${asked}: negotiated version`, init);
  check(client.getServerVersion()?.name === 'mnemora', `${asked}: server name`);
  check(client.getServerCapabilities()?.tools !== undefined, `${asked}: tools capability`);
  check(typeof client.getInstructions() === 'string', `${asked}: instructions`);
  const { tools } = await client.listTools();
  check(JSON.stringify(tools.map((t) => t.name)) === JSON.stringify(toolNames), `${asked}: tool names`);
  for (const t of tools) {
    check(/^[a-z_]{1,40}$/.test(t.name), `${asked}: name ${t.name}`);
    check(t.inputSchema.additionalProperties === false, `${asked}: ${t.name} closed input schema`);
    check((t.annotations !== undefined) === (expected >= '2025-03-26'), `${asked}: ${t.name} annotations`);
    check((t.outputSchema !== undefined) === (expected >= '2025-06-18'), `${asked}: ${t.name} outputSchema`);
    check((t.title !== undefined) === (expected >= '2025-06-18'), `${asked}: ${t.name} title`);
  }
  const readOnly = tools.filter((t) => t.annotations?.readOnlyHint).map((t) => t.name);
  const destructive = tools.filter((t) => t.annotations?.destructiveHint).map((t) => t.name);
  if (expected >= '2025-03-26') {
    check(JSON.stringify(readOnly) === '["memory_search","memory_get","memory_list"]', `${asked}: read-only`, readOnly);
    check(JSON.stringify(destructive) === '["memory_update","memory_delete"]', `${asked}: destructive`, destructive);
  }
  check(JSON.stringify(await client.ping()) === '{}', `${asked}: ping`);
  const r = await client.callTool({ name: 'memory_search', arguments: { query: 'anything' } });
  check(!r.isError && (r.structuredContent !== undefined) === (expected >= '2025-06-18'),
    `${asked}: structured content by version`, r);
  check(transport.errors.length === 0, `${asked}: stray output`, transport.errors.map(String));
  await client.close();
}

// ---- One working session ----------------------------------------------------
section('session');
{
  const { client, transport, stderr } = await connect({ idle: 1 });
  await client.listTools();  // the SDK then validates every structured result
  const call = (name, args) => client.callTool({ name, arguments: args });

  let r = await call('memory_search', { query: 'which port does the CI server use' });
  check(!r.isError && structured(r).matches.length === 0 && text(r).startsWith('No memories matched'),
    'empty search says so', r);

  r = await call('memory_write', { id: 'ci', domain: 'work', text: 'the CI server listens on port 8080' });
  check(structured(r)?.status === 'created' && structured(r).id === 'ci', 'write created', r);
  r = await call('memory_write', { id: 'ci2', domain: 'work', text: 'the CI server listens on port 8080' });
  check(structured(r)?.status === 'merged' && structured(r).merged_into === 'ci' && structured(r).similarity > 0.9,
    'write merged', r);
  r = await call('memory_write', { id: 'ci', text: 'my dog is a puppy' });
  check(structured(r)?.status === 'exists', 'write exists', r);
  r = await call('memory_write', { text: 'tom repaired the office printer', importance: 0.8 });
  const printerId = structured(r)?.id;
  check(structured(r)?.status === 'created' && /^[A-Za-z0-9._-]+$/.test(printerId ?? ''), 'write generates an id', r);

  r = await call('memory_search', { query: 'which port does the CI server use', k: 3 });
  check(structured(r)?.matches?.[0]?.id === 'ci', 'search finds the write', r);
  check(structured(r)?.matches?.[0]?.text === 'the CI server listens on port 8080', 'search quotes the text', r);

  r = await call('memory_get', { id: printerId });
  check(structured(r)?.text === 'tom repaired the office printer' && structured(r).importance === 0.8, 'get', r);

  r = await call('memory_update', { id: 'ci', text: 'the CI server listens on port 9090' });
  check(structured(r)?.action === 'corrected', 'update text', r);
  r = await call('memory_get', { id: 'ci', versions: true });
  check(structured(r)?.text === 'the CI server listens on port 9090', 'get after update', r);
  check((structured(r)?.versions ?? []).some((v) => v.text === 'the CI server listens on port 8080'),
    'versions hold the old text', r);
  r = await call('memory_update', { id: 'ci', pin: true });
  check(structured(r)?.action === 'pinned' && structured(r).importance >= 0.9, 'pin', r);

  // Another fact in the same words is kept beside the first, and the reply
  // shows the memories alike to it, dated, for the model to judge.
  const iso = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/;
  r = await call('memory_write', { id: 'stg', domain: 'work', text: 'the staging server listens on port 9090' });
  check(structured(r)?.status === 'created' && Array.isArray(structured(r).similar), 'a different fact is kept', r);
  check((structured(r)?.similar ?? []).every((m) => iso.test(m.created) && iso.test(m.updated) && m.id !== 'stg'),
    'similar memories are dated and exclude the new one', r);
  r = await call('memory_get', { id: 'ci' });
  check(structured(r)?.text === 'the CI server listens on port 9090', 'the first fact is still there', r);
  check(iso.test(structured(r)?.created ?? '') && iso.test(structured(r)?.updated ?? '') &&
    structured(r).earlier_versions >= 1 && structured(r).updated >= structured(r).created, 'get carries dates', r);
  // The model names the memory a text replaces.
  r = await call('memory_write', { id: 'ci-new', text: 'deploys go through the ci01 box', replaces: 'stg' });
  check(structured(r)?.status === 'merged' && structured(r).merged_into === 'stg' &&
    structured(r).previous_text === 'the staging server listens on port 9090', 'write replaces a named memory', r);
  r = await call('memory_write', { text: 'deploys go through the ci02 box', replaces: 'nope' });
  check(r.isError === true && text(r).includes('nope'), 'replacing an unknown id is a tool error', r);
  r = await call('memory_search', { query: 'which port does the CI server use', k: 5 });
  const scores = (structured(r)?.matches ?? []).map((m) => m.score);
  check(scores.length > 1 && scores.every((v, i) => i === 0 || v <= scores[i - 1]), 'scores follow the order', r);
  check((structured(r)?.matches ?? []).every((m) => iso.test(m.created) && iso.test(m.updated) &&
    typeof m.cosine === 'number'), 'search results carry dates and the cosine', r);
  await call('memory_delete', { id: 'stg' });

  // List paging: every memory once (texts of distinct topics of the fixture
  // model, so none merges into another).
  for (const [i, t] of ['my dog is a puppy', 'sunny warm weather and rain', 'pasta and pizza food'].entries()) {
    await call('memory_write', { id: `p${i}`, domain: 'home', text: t });
  }
  const seen = [];
  let cursor;
  for (let page = 0; page < 10; page++) {
    r = await call('memory_list', cursor ? { limit: 2, cursor } : { limit: 2 });
    if (!check(!r.isError, 'list page', r)) break;
    seen.push(...structured(r).entries.map((e) => e.id));
    cursor = structured(r).next_cursor;
    if (!cursor) break;
  }
  check(JSON.stringify(seen) === JSON.stringify([...seen].sort()) && new Set(seen).size === 5 && seen.length === 5,
    'list pages every memory once', seen);

  // Errors: a tool error the model can act on, an unknown tool, an unknown method.
  r = await call('memory_search', { query: '' });
  check(r.isError === true && text(r).includes("'query' must not be empty"), 'tool error', r);
  r = await call('memory_get', { id: 'nope' });
  check(r.isError === true && text(r).includes('No memory has the id'), 'unknown id is a tool error', r);
  r = await call('memory_write', { text: 'x', colour: 'red' });
  check(r.isError === true && text(r).includes('unknown argument'), 'extra argument is a tool error', r);
  await expectRpcError(call('memory_nope', {}), -32602, 'unknown tool');
  await expectRpcError(client.request({ method: 'resources/list', params: {} }, EmptyResultSchema), -32601,
    'unknown method');

  r = await call('memory_delete', { id: 'p0' });
  check(structured(r)?.deleted === true, 'delete', r);
  r = await call('memory_delete', { id: 'p0' });
  check(structured(r)?.deleted === false && !r.isError, 'delete again', r);

  // Notes, then an idle pause: the next call consolidates them first.
  const notes = ['deploy script lives in /srv/deploy.sh', 'build uses port 8080 on ci01',
    'release tag v2.1 goes out friday', 'backup job runs at 03:00 on db2', 'staging db is db2 on port 5432'];
  for (const n of notes) {
    r = await call('memory_note', { text: n, session: 'sdk' });
    check(structured(r)?.accepted === true, `note accepted: ${n}`, r);
  }
  // Notes that differ only in their numbers are five facts, five memories.
  const units = [0, 1, 2, 3, 4].map((n) => `remember the storage unit ${n} code is ${4000 + 37 * n}`);
  for (const n of units) {
    r = await call('memory_note', { text: n, session: 'units' });
    check(structured(r)?.accepted === true, `note accepted: ${n}`, r);
  }
  const before = structured(await call('memory_list', { limit: 50 })).total;
  await new Promise((resolve) => setTimeout(resolve, 2500));
  const listed = structured(await call('memory_list', { limit: 50 }));
  const after = listed.total;
  check(after > before, 'idle maintenance consolidated the notes', { before, after });
  const unitMemories = listed.entries.filter((e) => e.text.includes('storage unit'));
  check(unitMemories.length === 5 && units.every((u) => unitMemories.some((e) => e.text === u)),
    'five number-only notes became five memories', listed.entries);

  check(JSON.stringify(await client.ping()) === '{}', 'ping');
  check(transport.errors.length === 0, 'nothing but protocol lines on stdout', transport.errors.map(String));
  check(stderr().includes('[supersede] ci2 -> ci'), 'supersede progress went to stderr', stderr());
  check(stderr().includes('[stm] merged'), 'consolidation progress went to stderr', stderr());
  await client.close();
}

// ---- 1,000 mixed tool calls ---------------------------------------------------
section('1000 calls');
{
  const { client, transport } = await connect();
  await client.listTools();
  const rss = (field) => {
    const status = fs.readFileSync(`/proc/${transport.pid}/status`, 'utf8');
    return Number((status.match(new RegExp(`${field}:\\s+(\\d+)`)) ?? [0, 0])[1]);
  };
  const words = ['printer', 'garden', 'invoice', 'puppy', 'server', 'deploy', 'backup', 'release', 'bread', 'roses'];
  let answered = 0;
  let unexpected = 0;
  let rssAt100 = 0;
  for (let i = 0; i < 1000; i++) {
    const w = words[i % words.length];
    const id = `m${i % 97}`;
    const kind = i % 10;
    let r;
    if (kind < 3) r = await client.callTool({ name: 'memory_write', arguments: { id: `w${i}`, text: `${w} note ${i} about the ${words[(i * 7) % 10]}` } });
    else if (kind < 6) r = await client.callTool({ name: 'memory_search', arguments: { query: `${w} ${i}`, k: 5 } });
    else if (kind === 6) r = await client.callTool({ name: 'memory_get', arguments: { id: `w${i - 6}` } });
    else if (kind === 7) r = await client.callTool({ name: 'memory_list', arguments: { limit: 20 } });
    else if (kind === 8) r = await client.callTool({ name: 'memory_note', arguments: { text: `${w} job ${i} on port ${8000 + i}` } });
    else r = await client.callTool({ name: i % 20 === 9 ? 'memory_delete' : 'memory_update', arguments: i % 20 === 9 ? { id } : { id: `w${i - 9}`, pin: true } });
    answered += 1;
    // Writes of similar texts merge, so a later get or update may name an id
    // that never came to be; that is the one tool error expected here.
    if (r.isError && !text(r).includes('No memory has the id')) {
      unexpected += 1;
      if (unexpected <= 3) console.log(`unexpected tool error at call ${i}: ${text(r)}`);
    }
    if (i === 99) rssAt100 = rss('VmRSS');
  }
  const rssAt1000 = rss('VmRSS');
  const peak = rss('VmHWM');
  console.log(`1000 calls answered: ${answered}, tool errors: ${unexpected}; RSS after 100 calls ${rssAt100} kB, ` +
    `after 1000 ${rssAt1000} kB, peak ${peak} kB`);
  check(answered === 1000 && unexpected === 0, '1000 calls answered without a tool error', { answered, unexpected });
  check(transport.errors.length === 0, '1000 calls: nothing but protocol lines', transport.errors.map(String));
  await client.close();
}

console.log(failures === 0 ? 'mcp sdk test: all checks passed' : `mcp sdk test: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
