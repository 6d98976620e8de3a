// Test support: happy-dom's computed styles built from declarations read once, with the same results.
//
// Every computed style happy-dom builds for an element starts over from text: it splits the matched
// rules' declarations into names and values, expands each value (shorthands into their longhands,
// a colour or a font list checked and normalised), copies each inherited value down from every
// ancestor it reads and clones the whole set at each level. Each step depends on its text alone,
// yet the testing library's queries, which read the style of every element they look at, make it
// over and over for the same few hundred declarations of the component library.
//
// `installValueMemo` keeps, per text, what happy-dom's own step makes of it, and hands out fresh
// copies of it wherever happy-dom would have made fresh objects (the values are later changed in
// place, when lengths are turned into pixels), so the styles come out the same:
//   - the split of a declaration text (names, values, priorities, custom properties), which its
//     callers only read;
//   - the properties one declaration sets in a property list (`set`: one name, value and priority);
//   - the copy of a property list (`clone`), made entry by entry instead of by a structured clone:
//     an entry is a plain object of strings and booleans;
//   - and a value with no variable in it is not searched for variables to resolve.

import CSSPropertyManager from 'happy-dom/lib/css/declaration/property-manager/CSSPropertyManager.js';
import CSSVariableFormatter from 'happy-dom/lib/css/declaration/property-manager/utilities/CSSVariableFormatter.js';
import CSSTextParser from 'happy-dom/lib/css/declaration/utilities/CSSTextParser.js';

const originalParse = CSSTextParser.parse;
const originalSet = CSSPropertyManager.prototype.set;
const originalClone = CSSPropertyManager.prototype.clone;
const originalResolve = CSSVariableFormatter.resolveVariables;
let enabled = false;

// Bounded so that a long run's one-off texts (style attributes with changing numbers) cannot pile
// up: a full memo starts over, which only costs the next reads their parse.
const LIMIT = 20000;
const splits = new Map();
const expansions = new Map();

function remember(map, key, value) {
  if (map.size >= LIMIT) map.clear();
  map.set(key, value);
}

function parse(cssText) {
  if (!enabled || typeof cssText !== 'string') return originalParse.call(this, cssText);
  let split = splits.get(cssText);
  if (split === undefined) {
    split = originalParse.call(this, cssText);
    // Shared by every reader: none of happy-dom's changes what it is given here.
    Object.freeze(split.rules.map(Object.freeze));
    Object.freeze(split.rules);
    Object.freeze(split.variables);
    Object.freeze(split);
    remember(splits, cssText, split);
  }
  return split;
}

// What one declaration sets, as pairs of a property's name and entry; null when it sets nothing.
// Looked up by priority, then name, then value (the values are mostly the same string objects,
// read from the memo of splits, so their hashes are already known).
function expansionOf(name, value, important) {
  let byName = expansions.get(important);
  if (byName === undefined) {
    byName = new Map();
    expansions.set(important, byName);
  }
  let byValue = byName.get(name);
  if (byValue === undefined) {
    byValue = new Map();
    byName.set(name, byValue);
  }
  let found = byValue.get(value);
  if (found === undefined) {
    const scratch = new CSSPropertyManager();
    const keys = originalSet.call(scratch, name, value, important);
    found = keys.length > 0 ? keys.map((property) => [property, { ...scratch.properties[property] }]) : null;
    if (byValue.size >= LIMIT) byValue.clear();
    byValue.set(value, found);
  }
  return found;
}

// A value without a `var(` holds nothing to resolve, and happy-dom's resolver gives it back as it
// is; only the others go through it.
function resolveVariables(value, cssVariables) {
  if (enabled && typeof value === 'string' && !value.includes('var(')) return value;
  return originalResolve.call(this, value, cssVariables);
}

function set(name, value, important) {
  if (!enabled || typeof name !== 'string' || typeof value !== 'string') {
    return originalSet.call(this, name, value, important);
  }
  const found = expansionOf(name, value, important);
  if (found === null) return [];
  this.definedPropertyNames[name] = true;
  const properties = this.properties;
  const keys = new Array(found.length);
  for (let i = 0; i < found.length; i++) {
    const [property, entry] = found[i];
    properties[property] = { ...entry };
    keys[i] = property;
  }
  return keys;
}

function clone() {
  if (!enabled) return originalClone.call(this);
  const copy = new this.constructor();
  const properties = {};
  for (const name of Object.keys(this.properties)) properties[name] = { ...this.properties[name] };
  copy.properties = properties;
  copy.definedPropertyNames = Object.assign({}, this.definedPropertyNames);
  return copy;
}

CSSTextParser.parse = parse;
CSSPropertyManager.prototype.set = set;
CSSPropertyManager.prototype.clone = clone;
CSSVariableFormatter.resolveVariables = resolveVariables;

// Called by every page environment the tests set up; `false` restores happy-dom's own steps.
export function installValueMemo(on = true) {
  enabled = on;
}
