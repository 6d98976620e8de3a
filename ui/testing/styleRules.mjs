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
// happy-dom's own matching makes, and it stops at the first that fails). Every rule it keeps is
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
        return {
          pseudoElement: last.isPseudoElement,
          tagName: last.tagName && last.tagName !== '*' ? last.tagName : null,
          id: last.id || null,
          classNames: last.classNames?.length ? last.classNames : null,
        };
      });
    }
  } catch {
    found = null;
  }
  subjects.set(selectorText, found);
  return found;
}

function mayMatch(subject, element) {
  if (subject.pseudoElement) return false;
  if (subject.tagName !== null && subject.tagName !== element.tagName) return false;
  if (subject.id !== null && subject.id !== element.id) return false;
  const names = subject.classNames;
  if (names !== null) for (let i = 0; i < names.length; i++) if (!element.classes.has(names[i])) return false;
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

function parseCSSRules(options) {
  if (!enabled || !options.elements?.length || !options.cssRules
    || options.elements.some(({ element }) => element?.[PropertySymbol.nodeType] !== ELEMENT_NODE)) {
    return original.call(this, options);
  }
  const elements = options.elements.map(({ element }) => ({
    // As happy-dom's own matching reads them.
    tagName: element[PropertySymbol.tagName].toUpperCase(),
    id: element.id,
    classes: new Set(element.classList),
  }));
  const window = this.element[PropertySymbol.window];
  const cssRules = filtered(options.cssRules, elements, window, options.elements[0].element);
  return original.call(this, { ...options, cssRules });
}

CSSComputedStyle.prototype.parseCSSRules = parseCSSRules;

// Called by every page environment the tests set up; `false` restores happy-dom's own rule loop.
export function installRuleFilter(on = true) {
  enabled = on;
}
