// Test support: a happy-dom window installed as the global DOM for component tests, with a list
// viewport of a real height (happy-dom lays nothing out) so the virtualised list draws rows.
import './devTimeline.mjs';
import { createRequire } from 'node:module';
import { Window } from 'happy-dom';
import { installRuleFilter } from './styleRules.mjs';
import { installValueMemo } from './styleValues.mjs';

class TimerPort {
  onmessage = null;
  peer = null;
  closed = false;
  postMessage(data) {
    setTimeout(() => {
      if (!this.peer.closed) this.peer.onmessage?.({ data });
    }, 0);
  }
  close() {
    this.closed = true;
  }
  start() {}
}

class TimerChannel {
  constructor() {
    this.port1 = new TimerPort();
    this.port2 = new TimerPort();
    this.port1.peer = this.port2;
    this.port2.peer = this.port1;
  }
}

export function installDom({ viewportHeight = 640 } = {}) {
  installRuleFilter();
  installValueMemo();
  const window = new Window({ url: 'http://localhost/', width: 1024, height: 768 });
  const names = ['window', 'document', 'navigator', 'HTMLElement', 'Element', 'Node', 'Event', 'KeyboardEvent',
    'MouseEvent', 'CustomEvent', 'MutationObserver', 'getComputedStyle', 'requestAnimationFrame',
    'cancelAnimationFrame', 'ResizeObserver', 'DocumentFragment', 'Text', 'HTMLInputElement', 'HTMLButtonElement',
    'SVGElement', 'DOMParser', 'matchMedia', 'location'];
  const saved = new Map();
  for (const name of names) {
    saved.set(name, Object.getOwnPropertyDescriptor(globalThis, name));
    const value = name === 'window' ? window : window[name];
    Object.defineProperty(globalThis, name, { value: typeof value === 'function' && name !== 'window' && /^[a-z]/.test(name) ? value.bind(window) : value, configurable: true, writable: true });
  }
  // Node's MessageChannel ports keep the process alive until closed, and the component library uses
  // one-shot channels it never closes; this one delivers through a timer and holds nothing open.
  saved.set('MessageChannel', Object.getOwnPropertyDescriptor(globalThis, 'MessageChannel'));
  Object.defineProperty(globalThis, 'MessageChannel', { value: TimerChannel, configurable: true, writable: true });
  globalThis.IS_REACT_ACT_ENVIRONMENT = true;
  // The suite runs its files side by side with the build, the type check and, under CTest, the
  // native tests with their web views, so the testing library's one-second wait for an element is
  // far too short on a busy machine; its queries and waits share this setting.
  createRequire(import.meta.url)('@testing-library/dom').configure({ asyncUtilTimeout: 20000 });
  const proto = window.HTMLElement.prototype;
  Object.defineProperty(proto, 'offsetHeight', { configurable: true, get() { return this.classList?.contains('record-list') ? viewportHeight : 0; } });
  Object.defineProperty(proto, 'offsetWidth', { configurable: true, get() { return this.classList?.contains('record-list') ? 800 : 0; } });
  Object.defineProperty(proto, 'clientHeight', { configurable: true, get() { return this.classList?.contains('record-list') ? viewportHeight : 0; } });
  return {
    window,
    async close() {
      // Let the component library's last timers (closing animations, deferred tasks) run first.
      await new Promise((resolve) => setTimeout(resolve, 200));
      await window.happyDOM.abort();
      window.close();
      for (const [name, descriptor] of saved) {
        if (descriptor) Object.defineProperty(globalThis, name, descriptor);
        else delete globalThis[name];
      }
    },
  };
}
