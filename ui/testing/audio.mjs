// Test support: a stand-in for the page's Audio constructor, installed for a test file's tests. It
// records every player made and what was done with it; `refuse` makes play() fail as a web view
// refusing autoplay does. `played()` lists the sources of the players that were played.
import { after, before, beforeEach } from 'node:test';

export class FakeAudio {
  static made = [];
  static refuse = false;
  constructor(url) {
    this.src = url;
    this.volume = 1;
    this.played = false;
    this.paused = false;
    FakeAudio.made.push(this);
  }
  play() {
    this.played = true;
    return FakeAudio.refuse ? Promise.reject(new Error('NotAllowedError')) : Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  static played() {
    return FakeAudio.made.filter((a) => a.played).map((a) => a.src);
  }
}

// Registers the file's hooks: the fake in place of Audio for its tests, emptied before each.
export function useFakeAudio() {
  let saved;
  before(() => {
    saved = Object.getOwnPropertyDescriptor(globalThis, 'Audio');
    Object.defineProperty(globalThis, 'Audio', { value: FakeAudio, configurable: true, writable: true });
  });
  after(() => {
    if (saved) Object.defineProperty(globalThis, 'Audio', saved);
    else delete globalThis.Audio;
  });
  beforeEach(() => {
    FakeAudio.made = [];
    FakeAudio.refuse = false;
  });
  return FakeAudio;
}
