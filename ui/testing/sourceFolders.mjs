// The imports between the folders under src/, read from the sources as text: every static import
// and re-export (types too, as they tie the folders' code as much), every side-effect import and
// every dynamic import with a literal path. A file directly under src/ is the root, named ".".
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

const SOURCE = /\.(?:[cm]?[jt]sx?)$/;
const STATEMENTS = [
  // import … from '…' / export … from '…', over several lines when the names are many.
  /^[ \t]*(?:import|export)\b[^;'"`]*?\bfrom[ \t]*(['"])([^'"\n]+)\1/gm,
  // import '…' (styles and other side effects).
  /^[ \t]*import[ \t]*(['"])([^'"\n]+)\1/gm,
  // import('…')
  /\bimport\([ \t]*(['"])([^'"\n]+)\1[ \t]*\)/g,
];

export function importSpecifiers(text) {
  const found = [];
  for (const pattern of STATEMENTS) {
    for (const match of text.matchAll(pattern)) {
      found.push({ spec: match[2], line: text.slice(0, match.index).split('\n').length });
    }
  }
  return found;
}

function sourceFiles(dir) {
  const files = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) files.push(...sourceFiles(full));
    else if (SOURCE.test(entry.name) && !entry.name.endsWith('.d.ts')) files.push(full);
  }
  return files;
}

const folderOf = (srcDir, file) => {
  const parts = path.relative(srcDir, file).split(path.sep);
  return parts.length > 1 ? parts[0] : '.';
};

// from folder -> to folder -> the imports that make the edge ("file:line → spec").
export function folderGraph(srcDir) {
  const graph = new Map();
  for (const file of sourceFiles(srcDir)) {
    const from = folderOf(srcDir, file);
    if (!graph.has(from)) graph.set(from, new Map());
    for (const { spec, line } of importSpecifiers(readFileSync(file, 'utf8'))) {
      if (!spec.startsWith('.')) continue;
      const target = path.resolve(path.dirname(file), spec);
      const rel = path.relative(srcDir, target);
      if (rel.startsWith('..')) continue;
      const to = folderOf(srcDir, target);
      if (to === from) continue;
      const edges = graph.get(from);
      if (!edges.has(to)) edges.set(to, []);
      edges.get(to).push(`${path.relative(srcDir, file).split(path.sep).join('/')}:${line} → ${spec}`);
    }
  }
  return graph;
}

// The folders that import each other round, as the strongly connected groups of more than one
// folder, each with one way round it.
export function folderCycles(graph) {
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const groups = [];
  let next = 0;
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next);
    next += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v)?.keys() ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) === index.get(v)) {
      const group = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        group.push(w);
      } while (w !== v);
      if (group.length > 1) groups.push(group.sort());
    }
  };
  for (const v of [...graph.keys()].sort()) if (!index.has(v)) visit(v);
  return groups.map((group) => ({ folders: group, round: roundTrip(graph, group) }));
}

// A shortest way from the group's first folder back to itself, each step with one import that makes it.
function roundTrip(graph, group) {
  const members = new Set(group);
  const start = group[0];
  const previous = new Map();
  const queue = [start];
  while (queue.length > 0) {
    const v = queue.shift();
    for (const w of graph.get(v)?.keys() ?? []) {
      if (!members.has(w) || previous.has(w)) continue;
      previous.set(w, v);
      if (w === start) queue.length = 0;
      else queue.push(w);
    }
  }
  const steps = [];
  let w = start;
  do {
    const v = previous.get(w);
    steps.unshift(`${v} → ${w} (${graph.get(v).get(w)[0]})`);
    w = v;
  } while (w !== start);
  return steps;
}

// The imports that break `rules`: folder -> the only folders it may import ("*" for any), and
// `importedBy`: folder -> the only folders that may import it.
export function ruleBreaks(graph, { mayImport = {}, importedBy = {} }) {
  const breaks = [];
  for (const [from, edges] of graph) {
    for (const [to, imports] of edges) {
      const allowed = mayImport[from];
      if (allowed && !allowed.includes(to)) breaks.push(`${from} may not import ${to}: ${imports.join(', ')}`);
      const importers = importedBy[to];
      if (importers && !importers.includes(from)) breaks.push(`${to} is not for ${from}: ${imports.join(', ')}`);
    }
  }
  return breaks.sort();
}
