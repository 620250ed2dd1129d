// After esbuild's code splitting: each start bundle takes in the chunks it imports, so that the
// window loads the start bundle alone instead of it and then, one request level later, its
// chunks. The bundles loaded later import that code from the start bundle, where it now lives:
// the same module instance, since the start bundle is loaded by then.
// usage: node merge-start-chunks.mjs <esbuild> <metafile> <bundle folder> <start bundle>...
// (start bundles as paths below the folder; esbuild's metafile paths are from the current folder)
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const [esbuild, metafile, folder, ...starts] = process.argv.slice(2);
const root = path.resolve(folder);
const fail = (message) => {
  console.error(`merge-start-chunks: ${message}`);
  process.exit(1);
};

// Every output by its path below the folder: its static imports, its exports, whether a chunk.
const outputs = new Map();
for (const [file, output] of Object.entries(JSON.parse(readFileSync(metafile, 'utf8')).outputs)) {
  if (!file.endsWith('.js')) continue;
  const name = path.relative(root, path.resolve(file));
  const imports = output.imports
    .filter((entry) => entry.kind === 'import-statement' && !entry.external)
    .map((entry) => path.relative(root, path.resolve(entry.path)));
  outputs.set(name, { imports, exports: output.exports, chunk: !output.entryPoint });
}

const closure = (name, into = new Set()) => {
  for (const imported of outputs.get(name)?.imports ?? []) {
    if (outputs.get(imported)?.chunk && !into.has(imported)) {
      into.add(imported);
      closure(imported, into);
    }
  }
  return into;
};

// A chunk that two start bundles need stays a chunk, with all it imports: neither page may
// run the other's start code.
const merged = new Map();
const claimed = new Map();
for (const start of starts) {
  if (!outputs.has(start)) fail(`${start} is no output of the bundler`);
  for (const chunk of closure(start)) claimed.set(chunk, claimed.has(chunk) ? null : start);
}
const shared = new Set();
for (const [chunk, start] of claimed) if (start === null) closure(chunk, shared.add(chunk));
for (const [chunk, start] of claimed) if (start !== null && !shared.has(chunk)) merged.set(chunk, start);

const sourceComment = /^\/\/ (\S+\.[cm]?[jt]sx?)$/gm;
const legalSourceComment = /^\/\/! (\S+\.[cm]?[jt]sx?)$/gm;
const alias = (chunk, name) => `${chunk.replace(/[^A-Za-z0-9_]/g, '_')}$${name}`;
const specifier = (from, to) => {
  const relative = path.relative(path.dirname(from), to).split(path.sep).join('/');
  return relative.startsWith('.') ? relative : `./${relative}`;
};

for (const start of starts) {
  const chunks = [...merged].filter(([, owner]) => owner === start).map(([chunk]) => chunk);
  if (chunks.length === 0) continue;
  // The start bundle's own exports, then each chunk's under a name of its own, in one bundle in
  // which only the merged chunks are bundled in.
  const entry = path.join(path.dirname(start), '.merge-entry.js');
  const lines = [`export * from ${JSON.stringify(specifier(entry, start))};`];
  if (outputs.get(start).exports.includes('default')) {
    lines.push(`export { default } from ${JSON.stringify(specifier(entry, start))};`);
  }
  for (const chunk of chunks) {
    const names = outputs.get(chunk).exports.map((name) => `${name} as ${alias(chunk, name)}`);
    lines.push(`export { ${names.join(', ')} } from ${JSON.stringify(specifier(entry, chunk))};`);
  }
  writeFileSync(path.join(root, entry), lines.join('\n') + '\n');
  // esbuild's comment naming each module's source is dropped by a second bundling; as a legal
  // comment it stays where it is, and is a plain comment again afterwards.
  for (const name of [start, ...chunks]) {
    const file = path.join(root, name);
    writeFileSync(file, readFileSync(file, 'utf8').replace(sourceComment, '//! $1'));
  }
  const externals = [...outputs.keys()]
    .filter((name) => name !== start && !chunks.includes(name))
    .map((name) => `--external:./${name.split(path.sep).join('/')}`);
  const out = `${start}.merged`;
  try {
    execFileSync(esbuild, [entry, '--bundle', '--format=esm', '--charset=utf8', '--log-level=warning',
      '--legal-comments=inline', ...externals, `--outfile=${out}`], { cwd: root, stdio: 'inherit' });
  } catch {
    fail(`bundling ${start} with its chunks failed`);
  } finally {
    rmSync(path.join(root, entry), { force: true });
  }
  const bundled = readFileSync(path.join(root, out), 'utf8').replace(legalSourceComment, '// $1');
  writeFileSync(path.join(root, start), bundled);
  rmSync(path.join(root, out));
}

// The other bundles and chunks import the merged chunks' code from the start bundle now.
const importClause = /^import\s*(\{[^}]*\})?\s*(?:from\s*)?("[^"\n]*");/gm;
for (const [name, output] of outputs) {
  if (starts.includes(name) || merged.has(name)) continue;
  if (!output.imports.some((imported) => merged.has(imported))) continue;
  const file = path.join(root, name);
  let text = readFileSync(file, 'utf8');
  text = text.replace(importClause, (statement, clause, quoted) => {
    const target = path.join(path.dirname(name), JSON.parse(quoted));
    const start = merged.get(path.normalize(target));
    if (!start) return statement;
    const to = JSON.stringify(specifier(name, start));
    if (!clause) return `import ${to};`;
    const names = clause
      .slice(1, -1)
      .split(',')
      .map((part) => part.trim())
      .filter(Boolean)
      .map((part) => {
        const [imported, local = imported] = part.split(/\s+as\s+/);
        return `${alias(path.normalize(target), imported)} as ${local}`;
      });
    return `import { ${names.join(', ')} } from ${to};`;
  });
  for (const chunk of merged.keys()) {
    if (text.includes(JSON.stringify(specifier(name, chunk)))) fail(`${name} still names ${chunk}`);
  }
  writeFileSync(file, text);
}
for (const chunk of merged.keys()) rmSync(path.join(root, chunk));
