import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';

const ui = componentSuite('testing/typedTextEntry.ts', { windowGlobals: ['HTMLTextAreaElement', 'FocusEvent'] });
const { h } = ui;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Types `text` a key at a time, each key its own input event, as the engine sends them.
function typeInto(field, text, from = field.value) {
  let value = from;
  for (const c of text) {
    value += c;
    ui.tl.fireEvent.change(field, { target: { value } });
  }
}

// An owner that counts how often it is drawn and shows the text it holds. `onPressEnter` and
// `onBlur` note the owner's text as it is when the field's own handlers run.
function Owner({ start = '', seen, Field = null }) {
  const [text, setText] = ui.React.useState(start);
  seen.renders += 1;
  const current = ui.React.useRef(text);
  current.current = text;
  const F = Field ?? ui.lib.TypedInput;
  return h('div', null,
    h(F, { 'aria-label': 'Name', value: text, onValue: (next) => { current.current = next; setText(next); seen.reports.push(next); },
      onPressEnter: () => seen.atEnter.push(current.current) }),
    h('button', { type: 'button', onClick: () => setText('') }, 'Reset'),
    h('output', { 'aria-label': 'held' }, text));
}
const newSeen = () => ({ renders: 0, reports: [], atEnter: [] });
const held = () => ui.tl.screen.getByLabelText('held').textContent;

describe('a field that keeps its text to itself', () => {
  it('draws the field alone on each key and tells its owner a few times a second', async () => {
    ui.tl.cleanup();
    const seen = newSeen();
    ui.tl.render(h(Owner, { seen }));
    const field = ui.tl.screen.getByRole('textbox', { name: 'Name' });
    const before = seen.renders;
    typeInto(field, 'Inventory shots');
    // Every key is in the field; the owner heard the first key only (a spell of typing has begun).
    assert.equal(field.value, 'Inventory shots');
    assert.deepEqual(seen.reports, ['I']);
    assert.equal(seen.renders - before, 1);
    // Once the typing pauses the owner holds the whole text, drawn once more for it.
    await sleep(ui.lib.TYPED_REPORT_MS + 50);
    await ui.tl.waitFor(() => assert.equal(held(), 'Inventory shots'));
    assert.deepEqual(seen.reports, ['I', 'Inventory shots']);
    assert.equal(seen.renders - before, 2);
  });

  it('hands every key over at once when the field loses the focus or Enter is pressed', async () => {
    // [how the typing ends, what the owner holds at once]
    for (const end of ['blur', 'Enter']) {
      ui.tl.cleanup();
      const seen = newSeen();
      ui.tl.render(h(Owner, { seen }));
      const field = ui.tl.screen.getByRole('textbox', { name: 'Name' });
      typeInto(field, 'Ticket');
      if (end === 'blur') ui.tl.fireEvent.blur(field);
      else ui.tl.fireEvent.keyDown(field, { key: 'Enter', code: 'Enter', keyCode: 13 });
      // No wait: a save clicked right after reads the whole text.
      assert.equal(held(), 'Ticket', end);
      if (end === 'Enter') assert.deepEqual(seen.atEnter, ['Ticket']);
      // And the report still due later says nothing new.
      await sleep(ui.lib.TYPED_REPORT_MS + 50);
      assert.deepEqual(seen.reports, ['T', 'Ticket'], end);
    }
  });

  it('takes the owner’s own change of the text, and the text of a field the owner fills', async () => {
    ui.tl.cleanup();
    const seen = newSeen();
    ui.tl.render(h(Owner, { seen, start: 'Old name' }));
    const field = ui.tl.screen.getByRole('textbox', { name: 'Name' });
    assert.equal(field.value, 'Old name');
    typeInto(field, ' kept');
    ui.tl.fireEvent.blur(field);
    assert.equal(field.value, 'Old name kept');
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Reset' }));
    await ui.tl.waitFor(() => assert.equal(field.value, ''));
    typeInto(field, 'New');
    await sleep(ui.lib.TYPED_REPORT_MS + 50);
    assert.equal(held(), 'New');
    assert.equal(field.value, 'New');
  });

  it('hands over what was typed when the field is taken away before its report', async () => {
    ui.tl.cleanup();
    const reports = [];
    const view = ui.tl.render(h(ui.lib.TypedTextArea, { 'aria-label': 'Sample', value: '', onValue: (t) => reports.push(t) }));
    typeInto(ui.tl.screen.getByRole('textbox', { name: 'Sample' }), 'abc');
    view.unmount();
    assert.deepEqual(reports, ['a', 'abc']);
  });
});

describe('a list’s search box', () => {
  function Lister({ seen }) {
    const [search, setSearch] = ui.React.useState(null);
    seen.renders += 1;
    return h('div', null,
      h(ui.lib.SearchInput, { placeholder: 'Search', ariaLabel: 'Search', onSearch: (text) => { seen.reports.push(text); setSearch(text); } }),
      h('output', { 'aria-label': 'held' }, search ?? ''));
  }

  it('draws only itself while the person types and gives the list the whole text after the pause', async () => {
    ui.tl.cleanup();
    const seen = newSeen();
    ui.tl.render(h(Lister, { seen }));
    const field = ui.tl.screen.getByRole('textbox', { name: 'Search' });
    const before = seen.renders;
    typeInto(field, 'north wall');
    assert.equal(field.value, 'north wall');
    assert.equal(seen.renders, before);
    await sleep(ui.lib.SEARCH_DELAY_MS + 80);
    await ui.tl.waitFor(() => assert.equal(held(), 'north wall'));
    assert.deepEqual(seen.reports, ['north wall']);
    assert.equal(seen.renders - before, 1);
    // Emptied: the whole list again at once.
    ui.tl.fireEvent.change(field, { target: { value: '' } });
    await sleep(20);
    assert.deepEqual(seen.reports, ['north wall', '']);
  });
});
