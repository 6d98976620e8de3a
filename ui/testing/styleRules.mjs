// Test support: a faster computed style in happy-dom, with the same results.
//
// To compute an element's style, happy-dom tests every style rule of the document's sheets against
// the element and each ancestor it has no style of yet. The component library puts a few thousand
// rules on the page, so the testing library's role queries, which read the style of each element
// they look at (is it hidden?), spent most of their time there, nearly all of it on rules that
// cannot match: a rule's selector names a class, an id or a tag the element does not have.
//
// `installRuleFilter` makes happy-dom test only the rules that may match: before its rule loop it
// drops the style rules none of whose selectors' last compounds can match any of the elements being
// computed, by the tag, id, class names and pseudo-element of that compound alone (the first checks
// happy-dom's own matching makes, and it stops at the first that fails), and by those of the
// arguments of a leading `:where()` or `:is()` (the component library scopes its rules so). Every rule it keeps is
// tested as before, in the same order, so the styles come out the same. What it keeps between two
// computations follows from a selector's text alone, so a change of the page or of a sheet is seen
// as happy-dom sees it.

// happy-dom's own modules (the package has no export map, so its lib/ files can be imported): the
// one copy the page environments load is the one changed.
import CSSComputedStyle from 'happy-dom/lib/css/declaration/computed-style/CSSComputedStyle.js';
import CSSRuleTypeEnum from 'happy-dom/lib/css/CSSRuleTypeEnum.js';
import * as PropertySymbol from 'happy-dom/lib/PropertySymbol.js';
import QuerySelector from 'happy-dom/lib/query-selector/QuerySelector.js';
import SelectorParser from 'happy-dom/lib/query-selector/SelectorParser.js';

const ELEMENT_NODE = 1;
const original = CSSComputedStyle.prototype.parseCSSRules;
let enabled = false;

// Per selector text: the last compound of each of its selectors, as what an element needs to match
// it; null where the text is left to happy-dom to judge (no selectors parsed, or a parse error).
const subjects = new Map();

function subjectsOf(selectorText, window, scope) {
  let found = subjects.get(selectorText);
  if (found !== undefined) return found;
  found = null;
  try {
    const groups = new SelectorParser({
      ignoreErrors: true, window, scope, globalMatchFunction: QuerySelector.globalMatchFunction,
    }).getSelectorGroups(selectorText);
    if (groups.length > 0 && groups.every((group) => group.length > 0)) {
      found = groups.map((group) => {
        const last = group[group.length - 1];
        const subject = compoundOf(last, true);
        // A subject met only below an element of the compound before it: that one's first checks
        // must pass for its parent (`>`) or for one of its ancestors (` `).
        if (group.length > 1 && ANCESTOR_COMBINATORS.has(last.combinator)) {
          subject.above = { child: last.combinator === 'child', compound: compoundOf(group[group.length - 2], true) };
        }
        return subject;
      });
    }
  } catch {
    found = null;
  }
  subjects.set(selectorText, found);
  return found;
}

const ANCESTOR_COMBINATORS = new Set(['child', 'descendant', 'none']);

// What a compound's own match checks first (its pseudo-element, tag, id and class names) and, with
// `leading`, what a leading `:where()` or `:is()` needs: it matches only an element that one of its
// arguments' compounds matches, and happy-dom checks it before anything else of the compound that
// could fail differently (the other pseudo-classes come after it).
function compoundOf(item, leading = false) {
  const first = leading ? item.pseudos?.[0] : null;
  return {
    pseudoElement: item.isPseudoElement,
    tagName: item.tagName && item.tagName !== '*' ? item.tagName : null,
    id: item.id || null,
    classNames: item.classNames?.length ? item.classNames : null,
    within: first && (first.name === 'where' || first.name === 'is')
      ? (first.selectorItems ?? []).map((argument) => compoundOf(argument))
      : null,
    above: null,
  };
}

function mayMatch(subject, element) {
  if (subject.pseudoElement) return false;
  if (subject.tagName !== null && subject.tagName !== element.tagName) return false;
  if (subject.id !== null && subject.id !== element.id) return false;
  const names = subject.classNames;
  if (names !== null) for (let i = 0; i < names.length; i++) if (!element.classes.has(names[i])) return false;
  const within = subject.within;
  if (within !== null) {
    let any = false;
    for (let i = 0; i < within.length && !any; i++) any = mayMatch(within[i], element);
    if (!any) return false;
  }
  const above = subject.above;
  if (above !== null) {
    const ancestors = element.ancestors();
    // Not every ancestor an element (a shadow root on the way): left to happy-dom.
    if (ancestors === null) return true;
    if (above.child) return ancestors.length > 0 && mayMatch(above.compound, ancestors[0]);
    for (let i = 0; i < ancestors.length; i++) if (mayMatch(above.compound, ancestors[i])) return true;
    return false;
  }
  return true;
}

function anyMayMatch(groups, elements) {
  for (let g = 0; g < groups.length; g++) {
    for (let e = 0; e < elements.length; e++) if (mayMatch(groups[g], elements[e])) return true;
  }
  return false;
}

// The selectors happy-dom rejects before parsing them; left to it, so that nothing parses a
// selector it would not have parsed.
const INVALID_SELECTOR = /^[.#\[]?\d|[.#]$/;
// A rule's subjects, with the selector text they were read from, should a rule's selector change.
const RULE_SUBJECTS = Symbol('subjects');

function filtered(cssRules, elements, window, scope) {
  const kept = [];
  for (const rule of cssRules) {
    if (rule.type === CSSRuleTypeEnum.styleRule) {
      const selectorText = rule.selectorText;
      // Empty, universal and unreadable selectors go to happy-dom as they are.
      if (selectorText && selectorText !== '*') {
        let known = rule[RULE_SUBJECTS];
        if (known === undefined || known.selectorText !== selectorText) {
          const groups = INVALID_SELECTOR.test(selectorText) ? null : subjectsOf(selectorText, window, scope);
          known = { selectorText, groups };
          rule[RULE_SUBJECTS] = known;
        }
        if (known.groups !== null && !anyMayMatch(known.groups, elements)) continue;
      }
    }
    kept.push(rule);
  }
  return kept;
}

// An element as happy-dom's own matching reads it, with its ancestors below the document as its
// matching walks them (`parentNode`), each described once per computation.
function describe(element, described) {
  let found = described.get(element);
  if (found !== undefined) return found;
  let ancestors;
  found = {
    tagName: element[PropertySymbol.tagName].toUpperCase(),
    id: element.id,
    classes: new Set(element.classList),
    ancestors() {
      if (ancestors !== undefined) return ancestors;
      ancestors = [];
      const document = element[PropertySymbol.ownerDocument];
      for (let node = element.parentNode; node && node !== document; node = node.parentNode) {
        if (node[PropertySymbol.nodeType] !== ELEMENT_NODE) {
          ancestors = null;
          break;
        }
        ancestors.push(describe(node, described));
      }
      return ancestors;
    },
  };
  described.set(element, found);
  return found;
}

function parseCSSRules(options) {
  if (!enabled || !options.elements?.length || !options.cssRules
    || options.elements.some(({ element }) => element?.[PropertySymbol.nodeType] !== ELEMENT_NODE)) {
    return original.call(this, options);
  }
  const described = new Map();
  const elements = options.elements.map(({ element }) => describe(element, described));
  const window = this.element[PropertySymbol.window];
  const cssRules = filtered(options.cssRules, elements, window, options.elements[0].element);
  return original.call(this, { ...options, cssRules });
}

CSSComputedStyle.prototype.parseCSSRules = parseCSSRules;

// Called by every page environment the tests set up; `false` restores happy-dom's own rule loop.
export function installRuleFilter(on = true) {
  enabled = on;
}
