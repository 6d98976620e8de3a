// The number fields' up and down steppers name themselves for assistive tools in the component
// library's English ("Increase Value") whatever the window's language, and take no name from their
// field: they are named here, in the window's language, as they appear.
import { t } from '../i18n/texts.js';

const STEPPERS = '.ant-input-number-action-up, .ant-input-number-action-down';

function nameStepper(el) {
  const label = t(el.classList.contains('ant-input-number-action-up') ? 'number_step_up' : 'number_step_down');
  if (el.getAttribute('aria-label') !== label) el.setAttribute('aria-label', label);
}

function nameWithin(node) {
  if (node.nodeType !== 1) return;
  if (node.matches(STEPPERS)) nameStepper(node);
  for (const el of node.querySelectorAll(STEPPERS)) nameStepper(el);
}

// Names the steppers under `root` now and whenever they are drawn again; returns the stop.
export function nameNumberSteppers(root = globalThis.document?.body) {
  if (!root || typeof MutationObserver !== 'function') return () => {};
  nameWithin(root);
  const observer = new MutationObserver((changes) => {
    for (const change of changes) {
      if (change.type === 'attributes') nameWithin(change.target);
      else for (const node of change.addedNodes) nameWithin(node);
    }
  });
  observer.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ['aria-label'] });
  return () => observer.disconnect();
}
