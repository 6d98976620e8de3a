import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/settingsAdminEntry.ts', {
  // The dialogs' popup code reads a few DOM classes the shared set-up leaves out.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLAnchorElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const CURRENT = '/home/me/.pelkaro';


const render = (shell) => ui.render(shell, ui.h(ui.lib.DataFolderSection));
const pathInput = (view) => view.getByRole('textbox', { name: 'New data folder' });
const moveButton = (view) => view.getByRole('button', { name: 'Move data…' });

async function typeAndCheck(view, path) {
  await view.findByText(CURRENT);
  ui.tl.fireEvent.change(pathInput(view), { target: { value: path } });
  ui.tl.fireEvent.click(view.getByRole('button', { name: 'Check' }));
}

describe('data folder check', () => {
  const cases = [
    {
      name: 'an empty or missing folder can take the data',
      preview: { path: '/mnt/data/tova', same: false, containsAppData: false },
      shown: 'The folder is empty or does not exist yet; the data can move there.',
      movable: true,
    },
    {
      name: 'Tovaline data already there is said to be set aside',
      preview: { path: '/mnt/data/tova', same: false, containsAppData: true },
      shown: /already holds Tovaline data\. The move sets it aside/,
      movable: true,
    },
    {
      name: 'the folder in use needs no move',
      preview: { path: CURRENT, same: true, containsAppData: false },
      shown: 'This is the data folder in use now; there is nothing to move.',
      movable: false,
    },
  ];
  for (const { name, preview, shown, movable } of cases) {
    it(name, async () => {
      ui.tl.cleanup();
      const shell = scriptedShell({ get_config_dir: () => CURRENT, preview_config_dir: () => preview });
      const view = render(shell);
      await typeAndCheck(view, '  /mnt/data/../data/tova ');
      await view.findByText(`The data would move to ${preview.path}`);
      view.getByText(shown);
      assert.deepEqual(shell.argsOf('preview_config_dir'), [{ path: '/mnt/data/../data/tova' }]);
      assert.equal(moveButton(view).disabled, !movable);
      // An edit makes the check old: nothing can move until the new text is checked.
      ui.tl.fireEvent.change(pathInput(view), { target: { value: '/mnt/other' } });
      assert.equal(view.queryByText(`The data would move to ${preview.path}`), null);
      assert.equal(moveButton(view).disabled, true);
      assert.deepEqual(shell.argsOf('set_config_dir'), []);
      view.unmount();
    });
  }

  it('shows a refused folder in plain words and offers no move', async () => {
    ui.tl.cleanup();
    const refusal = '目标目录不是空目录，并包含非 Tovaline 文件“notes.txt”；为避免覆盖，请选择空目录';
    const shell = scriptedShell({ get_config_dir: () => CURRENT, preview_config_dir: () => { throw refusal; } });
    const view = render(shell);
    await typeAndCheck(view, '/home/me/Documents');
    const alert = await view.findByRole('alert');
    await ui.tl.within(alert).findByText(refusal);
    ui.tl.within(alert).getByText('This folder cannot take the data');
    assert.equal(moveButton(view).disabled, true);
    assert.equal(view.getByRole('button', { name: 'Check' }).disabled, false, 'another folder can be checked');
    view.unmount();
  });
});

describe('data folder move', () => {
  it('moves to the folder chosen in the dialog after a confirmation, holding the quit risk meanwhile', async () => {
    ui.tl.cleanup();
    const moving = deferred();
    const shell = scriptedShell({
      get_config_dir: () => CURRENT,
      'plugin:dialog|open': () => '/mnt/big/tovaline',
      preview_config_dir: ({ path }) => ({ path, same: false, containsAppData: true }),
      set_config_dir: () => moving.promise,
    });
    const view = render(shell);
    await view.findByText(CURRENT);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Choose folder…' }));
    // The chosen folder is checked at once.
    await view.findByText('The data would move to /mnt/big/tovaline');
    assert.equal(pathInput(view).value, '/mnt/big/tovaline');
    const { options } = shell.argsOf('plugin:dialog|open')[0];
    assert.equal(options.directory, true);
    assert.equal(options.multiple, false);
    assert.equal(options.defaultPath, CURRENT);
    assert.deepEqual(shell.argsOf('preview_config_dir'), [{ path: '/mnt/big/tovaline' }]);

    ui.tl.fireEvent.click(moveButton(view));
    await view.findByText('Copy all data to /mnt/big/tovaline, check the copy and switch to that folder? The current folder is left as it is.');
    assert.deepEqual(shell.argsOf('set_config_dir'), [], 'nothing moves before the confirmation');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Move' }));

    await view.findByText('Moving the data; do not quit the application…');
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['data-folder-move']);
    assert.deepEqual(shell.argsOf('set_config_dir'), [{ path: '/mnt/big/tovaline', includeDetails: true }]);
    assert.equal(pathInput(view).disabled, true);
    assert.equal(view.getByRole('button', { name: 'Choose folder…' }).disabled, true);

    ui.tl.act(() => moving.resolve({ current: '/mnt/big/tovaline', previous: CURRENT, previousTarget: '/mnt/big/.tovaline.replaced-1700000000000' }));
    await view.findByText('The data folder is now /mnt/big/tovaline, and already in use.');
    view.getByText(`The previous folder ${CURRENT} is left as it was; once the new one works, you can delete it yourself.`);
    view.getByText('The Tovaline data that was in the new folder was set aside at /mnt/big/.tovaline.replaced-1700000000000.');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    // The folder in use is the new one; the form is ready for another choice.
    view.getByText('/mnt/big/tovaline', { selector: 'code' });
    assert.equal(pathInput(view).value, '');
    assert.equal(moveButton(view).disabled, true);
    view.unmount();
  });

  it('shows a failed move plainly, keeps the folder in use and lets the quit go', async () => {
    ui.tl.cleanup();
    const moving = deferred();
    const failure = '创建 SQLite 一致性快照失败：SQLite 错误：disk I/O error';
    const shell = scriptedShell({
      get_config_dir: () => CURRENT,
      preview_config_dir: ({ path }) => ({ path, same: false, containsAppData: false }),
      set_config_dir: () => moving.promise,
    });
    const view = render(shell);
    await typeAndCheck(view, '/mnt/usb/tova');
    await view.findByText('The data would move to /mnt/usb/tova');
    ui.tl.fireEvent.click(moveButton(view));
    ui.tl.fireEvent.click(await view.findByRole('button', { name: 'Move' }));
    await view.findByText('Moving the data; do not quit the application…');
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['data-folder-move']);

    ui.tl.act(() => moving.reject(failure));
    const alert = await view.findByRole('alert');
    await ui.tl.within(alert).findByText(failure);
    ui.tl.within(alert).getByText('The move did not finish; the data stays in the current folder');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    view.getByText(CURRENT, { selector: 'code' });
    assert.equal(view.queryByText(/The data folder is now/), null);
    assert.equal(shell.argsOf('set_config_dir').length, 1);
    // The checked folder stays chosen, so the move can be tried again.
    assert.equal(pathInput(view).value, '/mnt/usb/tova');
    assert.equal(moveButton(view).disabled, false);
    view.unmount();
  });

  it('shows why the folder in use could not be read', async () => {
    ui.tl.cleanup();
    const shell = scriptedShell({ get_config_dir: () => { throw '存储状态读锁已损坏'; } });
    const view = render(shell);
    await view.findByText('存储状态读锁已损坏');
    view.getByText('The data folder in use could not be read');
    view.unmount();
  });
});
