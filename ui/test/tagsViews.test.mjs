import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { manualIdlePrefetch } from '../testing/idleQueue.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/tagsEntry.ts', {
  // The confirmation popup looks for shadow roots.
  setup: (dom) => {
    globalThis.ShadowRoot ??= dom.window.ShadowRoot;
  },
});

const TAGS = () => [
  { id: 't2', name: 'Home', rowVersion: 1, usageCount: 1 },
  { id: 't1', name: 'Work', rowVersion: 1, usageCount: 3 },
  { id: 'system:private', name: 'Private', rowVersion: 1, usageCount: 0 },
  { id: 'system:note', name: 'Notes', rowVersion: 1, usageCount: 2 },
];

// A shell answering the tag and group commands; `answers` overrides or adds commands.
function fakeShell(answers = {}, store = new Map()) {
  const all = {
    list_tags: () => TAGS(),
    get_tag_usage_summary: () => ({ t1: { ocr: 2, paste: 1, path_ref: 0 }, t2: { ocr: 1, paste: 0, path_ref: 0 } }),
    // Records with their tags as the store holds them.
    mutate_records_tags: ({ recordIds, tagIds, action }) => recordIds.map((id) => {
      const now = new Set(store.get(id) ?? []);
      for (const tag of tagIds) if (action === 'add') now.add(tag); else now.delete(tag);
      store.set(id, [...now]);
      return { id, tagIds: [...now] };
    }),
    ...answers,
  };
  return scriptedShell(all);
}

const { render } = ui;

const checkbox = (view, name) => view.getByRole('checkbox', { name });

describe('tag picker', () => {
  it('adds a tag to the records lacking it and removes one every record carries', async () => {
    ui.tl.cleanup();
    const store = new Map([['r1', ['t1']], ['r2', ['t1', 't2', 'system:note']]]);
    const shell = fakeShell({}, store);
    const changed = [];
    const records = [{ id: 'r1', tagIds: ['t1'] }, { id: 'r2', tagIds: ['t1', 't2', 'system:note'] }];
    const view = render(shell, ui.React.createElement(ui.lib.TagPickerPanel, { kind: 'paste', records, onChanged: (r) => changed.push(r) }));
    await view.findByRole('checkbox', { name: 'Home' });
    assert.equal(checkbox(view, 'Work').checked, true);
    assert.equal(checkbox(view, 'Home').checked, false);
    // Derived system tags are shown with their state but cannot be set.
    assert.equal(checkbox(view, 'Notes').disabled, true);
    assert.equal(checkbox(view, 'Private').disabled, false);

    ui.tl.fireEvent.click(checkbox(view, 'Home'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('mutate_records_tags').length, 1));
    assert.deepEqual(shell.argsOf('mutate_records_tags')[0], { kind: 'paste', recordIds: ['r1'], tagIds: ['t2'], action: 'add' });
    await ui.tl.waitFor(() => assert.deepEqual(changed, [[{ id: 'r1', tagIds: ['t1', 't2'] }]]));
    await ui.tl.waitFor(() => assert.equal(checkbox(view, 'Home').checked, true));

    ui.tl.fireEvent.click(checkbox(view, 'Work'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('mutate_records_tags').length, 2));
    assert.deepEqual(shell.argsOf('mutate_records_tags')[1], { kind: 'paste', recordIds: ['r1', 'r2'], tagIds: ['t1'], action: 'remove' });
    view.unmount();
  });

  it('creates a tag from the typed name and gives it to the selection', async () => {
    ui.tl.cleanup();
    const shell = fakeShell({ create_tag: ({ name }) => ({ id: 't9', name: name.trim(), rowVersion: 1, usageCount: 0 }) });
    const records = [{ id: 'r1', tagIds: [] }, { id: 'r2', tagIds: [] }];
    const view = render(shell, ui.React.createElement(ui.lib.TagPickerPanel, { kind: 'ocr', records }));
    await view.findByRole('checkbox', { name: 'Work' });
    const search = view.getByRole('textbox', { name: 'Search or create a tag' });
    ui.tl.fireEvent.change(search, { target: { value: 'work' } });
    // An existing name offers no creation.
    assert.equal(view.queryByRole('button', { name: /Create tag/ }), null);
    ui.tl.fireEvent.change(search, { target: { value: ' Ideas ' } });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Create tag “Ideas”' }));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('mutate_records_tags').length, 1));
    assert.deepEqual(shell.argsOf('create_tag'), [{ name: ' Ideas ' }]);
    assert.deepEqual(shell.argsOf('mutate_records_tags')[0], { kind: 'ocr', recordIds: ['r1', 'r2'], tagIds: ['t9'], action: 'add' });
    view.unmount();
  });

  it('shows the catalogue\'s refusal of a rename as it is', async () => {
    ui.tl.cleanup();
    const refusal = '数据格式错误：标签名称已存在（冲突标签 ID：t2）';
    const shell = fakeShell({ rename_tag: () => { throw refusal; } });
    const view = render(shell, ui.React.createElement(ui.lib.TagPickerPanel, { kind: 'ocr', records: [{ id: 'r1', tagIds: [] }] }));
    await view.findByRole('checkbox', { name: 'Work' });
    // System tags cannot be renamed.
    assert.equal(view.queryByRole('button', { name: 'Rename tag “Private”' }), null);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Rename tag “Work”' }));
    const input = view.getByRole('textbox', { name: 'Rename tag “Work”' });
    ui.tl.fireEvent.change(input, { target: { value: 'home' } });
    ui.tl.fireEvent.keyDown(input, { key: 'Enter' });
    const alert = await view.findByRole('alert');
    assert.ok(alert.textContent.includes(refusal));
    assert.deepEqual(shell.argsOf('rename_tag'), [{ tagId: 't1', expectedRowVersion: 1, name: 'home' }]);
    view.unmount();
  });
});

describe('tag picker button', () => {
  it('opens the picker for the selection and closes it with Escape', async () => {
    ui.tl.cleanup();
    const shell = fakeShell();
    const view = render(shell, ui.React.createElement(ui.lib.TagPickerButton, { kind: 'ocr', records: [{ id: 'r1', tagIds: ['t1'] }] }));
    const button = view.getByRole('button', { name: 'Tags' });
    ui.tl.fireEvent.click(button);
    const work = await view.findByRole('checkbox', { name: 'Work' });
    assert.equal(work.checked, true);
    ui.tl.fireEvent.keyDown(work, { key: 'Escape' });
    await ui.tl.waitFor(() => assert.equal(button.getAttribute('aria-expanded'), 'false'));
    view.unmount();
    // Nothing selected: nothing to tag.
    const empty = render(fakeShell(), ui.React.createElement(ui.lib.TagPickerButton, { kind: 'ocr', records: [] }));
    assert.equal(empty.getByRole('button', { name: 'Tags' }).disabled, true);
    empty.unmount();
  });
});

describe('a record\'s tags', () => {
  it('takes off a tag by sending the stored tags without it', async () => {
    ui.tl.cleanup();
    const shell = fakeShell({ set_record_tags: ({ tagIds }) => tagIds });
    const changed = [];
    const view = render(shell, ui.React.createElement(ui.lib.RecordTagList, {
      kind: 'paste', recordId: 'p1', tagIds: ['system:private', 't1', 't2', 'system:note'], onChanged: (ids) => changed.push(ids),
    }));
    await view.findByText('Home');
    // The note tag follows the record: it cannot be taken off here.
    assert.equal(view.queryByRole('button', { name: 'Remove tag “Notes”' }), null);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Remove tag “Work”' }));
    await ui.tl.waitFor(() => assert.equal(changed.length, 1));
    assert.deepEqual(shell.argsOf('set_record_tags'), [{ kind: 'paste', recordId: 'p1', tagIds: ['system:private', 't2'] }]);
    view.unmount();
  });
});

describe('tag manager', () => {
  it('shows each tag\'s use and a stale rename\'s answer', async () => {
    ui.tl.cleanup();
    const conflict = '标签已被其他操作修改：id=t1, expected=1, actual=2';
    const shell = fakeShell({ rename_tag: () => { throw conflict; } });
    const view = render(shell, ui.React.createElement(ui.lib.TagManagerPanel));
    await view.findByText('2 images · 1 snippet · 0 files');
    const list = view.getByRole('list', { name: 'Tags' });
    assert.equal(ui.tl.within(list).getAllByRole('listitem').length, 4);
    assert.equal(view.queryByRole('button', { name: 'Delete tag “Private”' }), null);
    assert.equal(view.queryByRole('button', { name: 'Rename tag “Notes”' }), null);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Rename tag “Work”' }));
    const input = view.getByRole('textbox', { name: 'Rename tag “Work”' });
    ui.tl.fireEvent.change(input, { target: { value: 'Job' } });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Save' }));
    const alert = await view.findByRole('alert');
    assert.ok(alert.textContent.includes(conflict));
    view.unmount();
  });

  it('asks before deleting and deletes with the version it showed', async () => {
    ui.tl.cleanup();
    let tags = TAGS();
    const shell = fakeShell({
      list_tags: () => tags,
      delete_tag: ({ tagId }) => {
        tags = tags.filter((tag) => tag.id !== tagId);
        return null;
      },
    });
    const view = render(shell, ui.React.createElement(ui.lib.TagManagerPanel));
    await view.findByText('Work');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Delete tag “Work”' }));
    await view.findByText('Delete the tag “Work”? It is removed from 3 records, and this cannot be undone.');
    assert.deepEqual(shell.argsOf('delete_tag'), []);
    const confirm = view.getAllByRole('button', { name: 'Delete' }).at(-1);
    ui.tl.fireEvent.click(confirm);
    await view.findByText('Tag “Work” deleted');
    assert.deepEqual(shell.argsOf('delete_tag'), [{ tagId: 't1', expectedRowVersion: 1 }]);
    const list = view.getByRole('list', { name: 'Tags' });
    assert.equal(ui.tl.within(list).queryByText('Work'), null);
    view.unmount();
  });
});

describe('tag manager button', () => {
  it('fetches its drawer on the first press, says so when the fetch fails and fetches again on the next press', async () => {
    ui.tl.cleanup();
    const client = ui.lib.createClient(fakeShell());
    let fetches = 0;
    const load = async () => {
      fetches += 1;
      if (fetches === 1) throw new Error('offline');
      return { default: ui.lib.TagManagerDrawer };
    };
    // No idle fetch here: only the presses fetch.
    const prefetch = { add: () => () => {}, start: () => {} };
    const view = ui.tl.render(ui.inEnglish(client, ui.React.createElement(ui.lib.TagManagerButton, { load, prefetch })));
    assert.equal(fetches, 0);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Manage tags' }));
    await view.findByRole('alert');
    assert.equal(view.getByRole('alert').textContent, 'This view could not be loaded');
    assert.equal(view.queryByRole('list', { name: 'Tags' }), null);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Manage tags' }));
    await view.findByText('2 images · 1 snippet · 0 files');
    assert.equal(fetches, 2);
    assert.equal(view.queryByRole('alert'), null);
    view.unmount();
  });

  it('has its drawer fetched by the idle queue without running it, and runs it on the first press', async () => {
    ui.tl.cleanup();
    const client = ui.lib.createClient(fakeShell());
    const { prefetch, run } = manualIdlePrefetch(ui.lib.idlePrefetch);
    const calls = [];
    const fetch = async () => calls.push('fetch');
    const load = async () => {
      calls.push('load');
      return { default: ui.lib.TagManagerDrawer };
    };
    const view = ui.tl.render(ui.inEnglish(client, ui.React.createElement(ui.lib.TagManagerButton, { load, fetch, prefetch })));
    prefetch.start();
    for (let i = 0; i < 4; i += 1) await run();
    assert.deepEqual(calls, ['fetch']);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Manage tags' }));
    await view.findByText('2 images · 1 snippet · 0 files');
    assert.deepEqual(calls, ['fetch', 'load']);
    view.unmount();
  });

  it('opens the manager at each new request, as a click would', async () => {
    ui.tl.cleanup();
    const client = ui.lib.createClient(fakeShell());
    // The drawer's chunk, as the window's view loader gives it.
    const load = async () => ({ default: ui.lib.TagManagerDrawer });
    const at = (openRequest) => ui.inEnglish(client, ui.React.createElement(ui.lib.TagManagerButton, openRequest === undefined ? { load } : { load, openRequest }));
    const view = ui.tl.render(at(undefined));
    assert.equal(view.queryByRole('list', { name: 'Tags' }), null);
    view.rerender(at(1));
    await view.findByText('2 images · 1 snippet · 0 files');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Close' }));
    await ui.tl.waitFor(() => assert.equal(view.queryByRole('list', { name: 'Tags' }), null));
    view.rerender(at(1));
    assert.equal(view.queryByRole('list', { name: 'Tags' }), null, 'the same request does not open it again');
    view.rerender(at(2));
    await view.findByRole('list', { name: 'Tags' });
    view.unmount();
  });
});

describe('group actions', () => {
  it('groups the selected images under the typed name', async () => {
    ui.tl.cleanup();
    const shell = fakeShell({
      query_image_groups: () => [],
      mutate_image_group: ({ mutation }) => ({ groups: [{ id: 'g1', name: mutation.name.trim(), recordIds: mutation.recordIds, favoriteCount: 0 }], deferredImageCount: null }),
    });
    const notices = [];
    const changed = [];
    const view = render(shell, ui.React.createElement(ui.lib.GroupActionsButton, {
      kind: 'ocr', recordIds: ['r1', 'r2'], onNotice: (tone, text) => notices.push([tone, ui.lib.shownNotice(text, ui.lib.textsFor('en_US'))]), onChanged: (r) => changed.push(r),
    }));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Group' }));
    ui.tl.fireEvent.click(await view.findByText('Group the selected records…'));
    const input = await view.findByRole('textbox', { name: 'Group name' });
    ui.tl.fireEvent.change(input, { target: { value: ' Trip ' } });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'OK' }));
    await ui.tl.waitFor(() => assert.deepEqual(notices, [['info', 'Group “Trip” created']]));
    assert.deepEqual(shell.argsOf('mutate_image_group'), [{ mutation: { action: 'create', name: ' Trip ', recordIds: ['r1', 'r2'] } }]);
    assert.deepEqual(changed[0].groups.map((g) => g.id), ['g1']);
    view.unmount();
  });

  it('renames with every key typed when Enter follows the last key at once', async () => {
    ui.tl.cleanup();
    const shell = fakeShell({
      query_record_groups: () => [{ id: 'g1', name: 'Old name', recordIds: ['a', 'b'], favoriteCount: 0 }],
      mutate_record_group: ({ mutation }) => ({ groups: [{ id: 'g1', name: mutation.name, recordIds: ['a', 'b'], favoriteCount: 0 }], deferredImageCount: null }),
    });
    const notices = [];
    const view = render(shell, ui.React.createElement(ui.lib.GroupActionsButton, {
      kind: 'paste', recordIds: ['a'], onNotice: (tone, text) => notices.push([tone, ui.lib.shownNotice(text, ui.lib.textsFor('en_US'))]),
    }));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Group' }));
    ui.tl.fireEvent.click(await view.findByText('Rename group…'));
    const input = await view.findByRole('textbox', { name: 'Group name' });
    // A key at a time, as a fast typist's keys come, and Enter before the dialog heard the last ones.
    let typed = '';
    for (const c of 'Inventory shots') ui.tl.fireEvent.change(input, { target: { value: (typed += c) } });
    ui.tl.fireEvent.keyDown(input, { key: 'Enter', code: 'Enter', keyCode: 13 });
    await ui.tl.waitFor(() => assert.deepEqual(notices, [['info', 'Group renamed to “Inventory shots”']]));
    assert.deepEqual(shell.argsOf('mutate_record_group'), [{ kind: 'paste', mutation: { action: 'rename', groupId: 'g1', name: 'Inventory shots' } }]);
    view.unmount();
  });

  it('takes a snippet out of its group and shows a refusal in words', async () => {
    ui.tl.cleanup();
    let refuse = false;
    const shell = fakeShell({
      query_record_groups: () => [{ id: 'g1', name: 'One', recordIds: ['a', 'b'], favoriteCount: 0 }],
      mutate_record_group: () => {
        if (refuse) throw '数据格式错误：image_group_members_changed';
        return { groups: [{ id: 'g1', name: 'One', recordIds: ['b'], favoriteCount: 0 }], deferredImageCount: null };
      },
    });
    const notices = [];
    const view = render(shell, ui.React.createElement(ui.lib.GroupActionsButton, {
      kind: 'paste', recordIds: ['a'], onNotice: (tone, text) => notices.push([tone, ui.lib.shownNotice(text, ui.lib.textsFor('en_US'))]),
    }));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Group' }));
    ui.tl.fireEvent.click(await view.findByText('Remove from group'));
    await ui.tl.waitFor(() => assert.equal(notices.length, 1));
    assert.deepEqual(shell.argsOf('mutate_record_group'), [{ kind: 'paste', mutation: { action: 'remove', groupId: 'g1', recordId: 'a' } }]);
    assert.deepEqual(notices[0], ['info', '1 record removed from its group']);
    refuse = true;
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Group' }));
    ui.tl.fireEvent.click(await view.findByText('Remove from group'));
    await ui.tl.waitFor(() => assert.equal(notices.length, 2));
    assert.deepEqual(notices[1], ['error', 'The group’s members changed meanwhile; open it again and retry']);
    view.unmount();
  });
});

describe('one group', () => {
  const SNIPPETS = () => [{ id: 'g1', name: 'Notes', recordIds: ['a', 'b', 'c'], favoriteCount: 1 }];
  const snippet = (id, preview) => ({ reference: { kind: 'paste', id }, record: { id, kind: 'text', preview, path: `/d/${id}.txt`, filename: `${id}.txt`, tagIds: [], fileStatus: 'ready', modified: 5, createdAt: 5 }, createdAt: 5, restoredAt: null, groupId: 'g1', pins: [] });

  it('lists the members, opens one in the drawer over the members and takes one out', async () => {
    ui.tl.cleanup();
    let members = ['a', 'b', 'c'];
    const shell = fakeShell({
      query_record_groups: () => SNIPPETS(),
      get_record_group_records: () => members.map((id) => ({ id, clipboardCollected: false, tagIds: [], kind: 'text', path: `/d/${id}.txt`, favoritedAt: null })),
      // "c" cannot be read: it is listed by its file and cannot be opened.
      get_content_records: ({ references }) => references.filter((r) => r.id !== 'c').map((r) => snippet(r.id, `text ${r.id}`)),
      mutate_record_group: ({ mutation }) => {
        members = members.filter((id) => id !== mutation.recordId);
        return { groups: [{ ...SNIPPETS()[0], recordIds: members }], deferredImageCount: null };
      },
    });
    const opened = [];
    const notices = [];
    const view = render(shell, ui.React.createElement(ui.lib.RecordOpenerContext.Provider, { value: (request) => opened.push(request) },
      ui.React.createElement(ui.lib.GroupActionsButton, { kind: 'paste', recordIds: ['b'], onNotice: (tone, text) => notices.push([tone, ui.lib.shownNotice(text, ui.lib.textsFor('en_US'))]) })));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Group' }));
    ui.tl.fireEvent.click(await view.findByText('Show the group’s 3 records…'));
    const list = await view.findByRole('list', { name: 'Records of the group' });
    await ui.tl.waitFor(() => assert.equal(list.querySelectorAll('li').length, 3));
    assert.deepEqual([...list.querySelectorAll('li')].map((li) => li.querySelector('.group-member-text span').textContent), ['text a', 'text b', 'c.txt']);
    const rowOf = (id) => list.querySelector(`[data-record-id="${id}"]`);
    assert.equal(ui.tl.within(rowOf('c')).getByRole('button', { name: 'Open' }).disabled, true);

    ui.tl.fireEvent.click(ui.tl.within(rowOf('a')).getByRole('button', { name: 'Remove from group' }));
    await ui.tl.waitFor(() => assert.equal(list.isConnected && list.querySelectorAll('li').length, 2));
    assert.deepEqual(shell.argsOf('mutate_record_group'), [{ kind: 'paste', mutation: { action: 'remove', groupId: 'g1', recordId: 'a' } }]);
    assert.deepEqual(notices, [['info', '1 record removed from its group']]);

    ui.tl.fireEvent.click(ui.tl.within(await ui.tl.waitFor(() => rowOf('b'))).getByRole('button', { name: 'Open' }));
    assert.equal(opened.length, 1);
    assert.equal(opened[0].kind, 'paste');
    assert.deepEqual(opened[0].records.map((r) => r.id), ['b']);
    assert.equal(opened[0].index, 0);
    view.unmount();
  });

  it('favourites the whole group and gives every member a tag, guarded by the members it read', async () => {
    ui.tl.cleanup();
    const shell = fakeShell({
      query_image_groups: () => [{ id: 'g1', name: 'Trip', recordIds: ['r1', 'r2'], favoriteCount: 1 }],
      mutate_image_group: () => ({ groups: [{ id: 'g1', name: 'Trip', recordIds: ['r1', 'r2'], favoriteCount: 2 }], deferredImageCount: null }),
    });
    const notices = [];
    const view = render(shell, ui.React.createElement(ui.lib.GroupActionsButton, { kind: 'ocr', recordIds: ['r1'], onNotice: (tone, text) => notices.push([tone, ui.lib.shownNotice(text, ui.lib.textsFor('en_US'))]) }));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Group' }));
    ui.tl.fireEvent.click(await view.findByText('Favourite the group'));
    await ui.tl.waitFor(() => assert.deepEqual(notices, [['info', 'Group “Trip” favourited']]));

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Group' }));
    ui.tl.fireEvent.click(await view.findByText('Tags of the whole group…'));
    const add = await view.findByRole('combobox', { name: 'Add to every record' });
    // The select's popup measures against the page's body.
    globalThis.HTMLBodyElement ??= ui.dom.window.HTMLBodyElement;
    ui.tl.fireEvent.mouseDown(add);
    ui.tl.fireEvent.click(await ui.tl.waitFor(() => [...document.querySelectorAll('.ant-select-item-option')].find((o) => o.textContent === 'Work')));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'OK' }));
    await ui.tl.waitFor(() => assert.equal(notices.length, 2));
    assert.deepEqual(shell.argsOf('mutate_image_group'), [
      { mutation: { action: 'favorite', groupId: 'g1', favorite: true } },
      { mutation: { action: 'tags', groupId: 'g1', expectedRecordIds: ['r1', 'r2'], addTagIds: ['t1'], removeTagIds: [] } },
    ]);
    assert.deepEqual(notices[1], ['info', 'Tags changed on 2 records of group “Trip”']);
    view.unmount();
  });

  it('sends no tag change that changes nothing, and leaves a tag both added and removed alone', () => {
    const group = { id: 'g', name: 'G', recordIds: ['x', 'y'], favoriteCount: 0 };
    assert.equal(ui.lib.groupTagMutation(group, [], []), null);
    assert.equal(ui.lib.groupTagMutation(group, ['t1'], ['t1']), null);
    assert.deepEqual(ui.lib.groupTagMutation(group, ['t1', 't1', 't2'], ['t2', 't3']),
      { action: 'tags', groupId: 'g', expectedRecordIds: ['x', 'y'], addTagIds: ['t1'], removeTagIds: ['t3'] });
  });
});
