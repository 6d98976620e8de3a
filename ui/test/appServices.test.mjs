import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/appServicesEntry.ts', {
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLTextAreaElement', 'HTMLAnchorElement', 'HTMLLIElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});
const { h } = ui;

const settle = () => new Promise((resolve) => setTimeout(resolve, 30));

const prefs = (extra = {}) => ({ completed: true, roles: [], tipsEnabled: true, dismissedTips: [], copyCount: 0, ...extra });
const snap = (revision, extra = {}) => ({ preferences: prefs(extra), revision });

class Refusal {
  constructor(text) {
    this.text = text;
  }
}
const refuse = (text) => new Refusal(text);

// A shell whose answers per command are taken in turn (the last one repeats); a function answers
// from the arguments, a Refusal is the command's error text.
function servicesShell(script) {
  const table = {};
  for (const [name, answers] of Object.entries(script)) {
    const queue = Array.isArray(answers) ? [...answers] : [answers];
    table[name] = (args) => {
      const next = queue.length > 1 ? queue.shift() : queue[0];
      if (next instanceof Refusal) throw next.text;
      return typeof next === 'function' ? next(args) : structuredClone(next);
    };
  }
  return scriptedShell(table);
}

// The stored state as the onboarding commands keep it: a save is checked against the revision and
// answered with the record it was given under a new one.
function onboardingStore(initial) {
  const store = { current: structuredClone(initial), serial: 1 };
  store.commands = {
    get_onboarding: () => structuredClone(store.current),
    save_onboarding: ({ preferences, revision }) => {
      if (revision !== store.current.revision) throw 'onboarding_changed';
      store.serial += 1;
      store.current = { preferences, revision: `r${store.serial}` };
      return structuredClone(store.current);
    },
    note_onboarding_copy: () => {
      const p = store.current.preferences;
      if (p.completed && p.tipsEnabled && !p.dismissedTips.includes('copy') && p.copyCount <= 2) {
        store.serial += 1;
        store.current = { preferences: { ...p, copyCount: p.copyCount + 1 }, revision: `r${store.serial}` };
      }
      return structuredClone(store.current);
    },
  };
  return store;
}

const inProvider = (...children) => h(ui.lib.OnboardingProvider, null, ...children);
// A closed dialog plays its leaving animation, which never ends without a layout engine; the
// animation's start is its closing.
const closes = (view) => ui.tl.waitFor(() => assert.ok(view.getByRole('dialog').classList.contains('ant-zoom-leave'), 'the dialog is closing'));
const button = (view, name) => view.getByRole('button', { name });

describe('tip rule', () => {
  it('shows a tip only after the introduction, while tips are on, until dismissed; the copy tip from three copies', () => {
    const cases = [
      [prefs(), 'organize', true],
      [prefs({ completed: false }), 'organize', false],
      [prefs({ tipsEnabled: false }), 'devices', false],
      [prefs({ dismissedTips: ['devices'] }), 'devices', false],
      [prefs({ dismissedTips: ['a_later_tip'] }), 'devices', true],
      [prefs({ copyCount: 2 }), 'copy', false],
      [prefs({ copyCount: 3 }), 'copy', true],
      [prefs({ copyCount: 3, dismissedTips: ['copy'] }), 'copy', false],
      [prefs({ copyCount: 3, tipsEnabled: false }), 'copy', false],
    ];
    for (const [p, id, shown] of cases) assert.equal(ui.lib.tipShown(p, id), shown, `${id} ${JSON.stringify(p)}`);
  });
});

describe('first-run introduction', () => {
  const toChoices = async (view) => {
    await view.findByRole('dialog', { name: /Welcome to Tovaline/ });
    for (const step of ['Capture', 'History', 'Organise', 'Devices']) {
      await view.findByRole('region', { name: step });
      ui.tl.fireEvent.click(button(view, 'Next'));
    }
    await view.findByRole('region', { name: 'Make it yours' });
  };

  it('walks the tour, saves the choices with the revision shown and closes', async () => {
    ui.tl.cleanup();
    const store = onboardingStore(snap('r1', { completed: false, dismissedTips: ['a_later_tip'], copyCount: 1 }));
    const shell = servicesShell(store.commands);
    const view = ui.render(shell, inProvider(h(ui.lib.OnboardingDialog)));
    await toChoices(view);
    assert.ok(view.getByRole('dialog').querySelector('img.onboarding-icon'), 'the application icon in the title');
    ui.tl.fireEvent.click(view.getByRole('checkbox', { name: 'Research' }));
    ui.tl.fireEvent.click(view.getByRole('checkbox', { name: 'Writing' }));
    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Show tips on toolbars and panels' }));
    ui.tl.fireEvent.click(button(view, 'Finish'));
    await ui.tl.waitFor(() => assert.equal(store.current.revision, 'r2'));
    const [sent] = shell.argsOf('save_onboarding');
    assert.equal(sent.revision, 'r1');
    // The five keys in their order; the roles in their own order; what the dialog does not edit kept.
    assert.equal(JSON.stringify(sent.preferences),
      JSON.stringify({ completed: true, roles: ['writer', 'research'], tipsEnabled: false, dismissedTips: ['a_later_tip'], copyCount: 1 }));
    await closes(view);
  });

  it('reads the state again after a change elsewhere, shows it again and saves with the new revision', async () => {
    ui.tl.cleanup();
    const store = onboardingStore(snap('r1', { completed: false }));
    const shell = servicesShell(store.commands);
    const view = ui.render(shell, inProvider(h(ui.lib.OnboardingDialog)));
    await toChoices(view);
    // Another window counted or saved meanwhile.
    store.current = snap('r7', { completed: false, roles: ['office'] });
    ui.tl.fireEvent.click(button(view, 'Finish'));
    assert.match((await view.findByRole('alert')).textContent, /changed elsewhere and have been read again/);
    assert.equal(shell.argsOf('get_onboarding').length, 2);
    assert.ok(!view.getByRole('dialog').classList.contains('ant-zoom-leave'), 'still open: the state read again is not completed');
    ui.tl.fireEvent.click(await ui.idleButton('Finish'));
    await ui.tl.waitFor(() => assert.equal(store.current.preferences.completed, true));
    assert.deepEqual(shell.argsOf('save_onboarding').map((a) => a.revision), ['r1', 'r7']);
  });

  it('closes when the state read again was finished elsewhere', async () => {
    ui.tl.cleanup();
    const store = onboardingStore(snap('r1', { completed: false }));
    const view = ui.render(servicesShell(store.commands), inProvider(h(ui.lib.OnboardingDialog)));
    await toChoices(view);
    store.current = snap('r2');
    ui.tl.fireEvent.click(button(view, 'Finish'));
    await closes(view);
  });

  it('shows other refusals in its own words and stays open', async () => {
    const cases = [
      ['onboarding_invalid', 'These choices could not be saved: they are not valid onboarding settings.'],
      // The system's reason is worded by its number.
      ['No space left on device (os error 28)', 'Could not save: The disk is full; it was not done'],
      ['poisoned lock: another task failed inside', 'Could not save: Tovaline ran into an unexpected error, so the action did not finish.'],
    ];
    for (const [refusal, shown] of cases) {
      ui.tl.cleanup();
      const shell = servicesShell({ get_onboarding: snap('r1', { completed: false }), save_onboarding: refuse(refusal) });
      const view = ui.render(shell, inProvider(h(ui.lib.OnboardingDialog)));
      await toChoices(view);
      ui.tl.fireEvent.click(button(view, 'Finish'));
      assert.equal((await view.findByRole('alert')).textContent, shown);
      assert.equal(shell.argsOf('get_onboarding').length, 1, 'only a stale revision reads again');
      assert.ok(!view.getByRole('dialog').classList.contains('ant-zoom-leave'), 'still open');
    }
  });

  it('speaks the window’s language, and its skip ends the introduction with the stored choices', async () => {
    ui.tl.cleanup();
    const store = onboardingStore(snap('r1', { completed: false, roles: ['office'], tipsEnabled: false }));
    const shell = servicesShell(store.commands);
    const client = ui.lib.createClient(shell);
    const view = ui.tl.render(h(ui.lib.LanguageContext.Provider, { value: 'zh_CN' },
      h(ui.lib.ClientContext.Provider, { value: client }, inProvider(h(ui.lib.OnboardingDialog)))));
    await view.findByRole('dialog', { name: /欢迎使用 Tovaline/ });
    await view.findByRole('region', { name: '截图与识别' });
    ui.tl.fireEvent.click(button(view, '跳过介绍'));
    await closes(view);
    assert.equal(view.queryByRole('region', { name: '按你的习惯' }), null, 'not to the choices');
    assert.deepEqual(store.current.preferences, prefs({ completed: true, roles: ['office'], tipsEnabled: false }));
    assert.deepEqual(shell.argsOf('save_onboarding').map((a) => a.revision), ['r1']);
  });
});

describe('onboarding in the general settings', () => {
  it('switches the tips and brings the introduction back', async () => {
    ui.tl.cleanup();
    const store = onboardingStore(snap('r1'));
    const shell = servicesShell(store.commands);
    const view = ui.render(shell, inProvider(h(ui.lib.OnboardingSettings), h(ui.lib.OnboardingDialog), h(ui.lib.OnboardingTip, { id: 'organize' })));
    const tips = await view.findByRole('switch', { name: 'Show tips on toolbars and panels' });
    await ui.tl.waitFor(() => assert.equal(tips.getAttribute('aria-checked'), 'true'));
    await view.findByText(/this toolbar tags/);
    ui.tl.fireEvent.click(tips);
    await ui.tl.waitForElementToBeRemoved(() => view.queryByText(/this toolbar tags/));
    assert.equal(store.current.preferences.tipsEnabled, false);
    assert.equal(view.queryByRole('dialog'), null);
    ui.tl.fireEvent.click(button(view, 'Show the introduction again'));
    await view.findByRole('dialog', { name: /Welcome to Tovaline/ });
    assert.deepEqual(store.current.preferences, prefs({ completed: false, tipsEnabled: false }));
    // Skipped again from its first step: it closes, finished, rather than going on to its last.
    ui.tl.fireEvent.click(button(view, 'Skip the tour'));
    await closes(view);
    assert.equal(view.queryByRole('region', { name: 'Make it yours' }), null);
    assert.deepEqual(store.current.preferences, prefs({ completed: true, tipsEnabled: false }));
  });

  it('says when the state cannot be read', async () => {
    ui.tl.cleanup();
    const shell = servicesShell({ get_onboarding: refuse('expected value at line 1 column 1') });
    const view = ui.render(shell, inProvider(h(ui.lib.OnboardingSettings)));
    assert.equal((await view.findByRole('alert')).textContent, 'The onboarding settings could not be read: expected value at line 1 column 1');
    assert.equal(view.getByRole('switch', { name: 'Show tips on toolbars and panels' }).disabled, true);
  });
});

describe('desktop notifications section', () => {
  const state = (view) => view.container.querySelector('.notification-permission-state');

  it('shows what the desktop allows, or that it has no notification service', async () => {
    const cases = [
      [{ permission: 'granted', alertsEnabled: true }, 'Allowed'],
      [{ permission: 'granted', alertsEnabled: false }, 'Allowed, but banners are switched off'],
      [{ permission: 'denied', alertsEnabled: false }, 'Not allowed'],
      [{ permission: 'not_determined', alertsEnabled: false }, 'Not decided yet'],
      [refuse('No desktop notification service is running on the session bus'), 'This desktop has no notification service, so Tovaline cannot show desktop notifications.'],
      [refuse('The desktop notification service did not respond'), 'Desktop notifications cannot be used now: The notification service did not answer.'],
    ];
    for (const [answer, shown] of cases) {
      ui.tl.cleanup();
      const view = ui.render(servicesShell({ get_notification_permission: answer }), h(ui.lib.NotificationServiceSection));
      await ui.tl.waitFor(() => assert.equal(state(view).textContent, shown));
      // A test can go nowhere only without a service.
      const noService = answer instanceof Refusal && answer.text.includes('No desktop notification service');
      assert.equal(button(view, 'Send a test').disabled, noService, shown);
    }
  });

  it('sends a test and opens the desktop’s settings, saying what came of each', async () => {
    ui.tl.cleanup();
    const shell = servicesShell({
      get_notification_permission: { permission: 'granted', alertsEnabled: true },
      send_system_notification: [true, false, refuse('org.freedesktop.DBus.Error.ServiceUnknown: no server')],
      open_notification_settings: [refuse('Unable to open notification settings'), null],
    });
    const view = ui.render(shell, h(ui.lib.NotificationServiceSection));
    await ui.tl.waitFor(() => assert.equal(state(view).textContent, 'Allowed'));
    const outcomes = ['A test notification was sent', 'Not sent: notifications are not allowed',
      'The test notification could not be sent: org.freedesktop.DBus.Error.ServiceUnknown: no server'];
    for (const expected of outcomes) {
      ui.tl.fireEvent.click(await ui.idleButton('Send a test'));
      await view.findByText(expected);
    }
    assert.deepEqual(shell.argsOf('send_system_notification')[0], { title: 'Tovaline test notification', body: 'If you can read this, desktop notifications work.' });
    ui.tl.fireEvent.click(await ui.idleButton('Open notification settings'));
    await view.findByText('The notification settings could not be opened: No notification settings program was found on this desktop.');
    ui.tl.fireEvent.click(await ui.idleButton('Open notification settings'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('open_notification_settings').length, 2));
    await settle();
    assert.equal(view.queryByRole('alert'), null, 'an opened settings program leaves no error');
  });
});

const release = (version, extra = {}) => ({
  version, date: '2027-03-01', dateLabel: 'March 2027', summary: `What ${version} brings`, notes: [{ title: 'Capture', text: 'Faster.' }], ...extra,
});
const result = (extra = {}) => ({
  language: 'en', currentVersion: '6.33.0', latestVersion: '6.33.0', updateAvailable: false, releases: [], notesComplete: true, ...extra,
});

describe('About settings', () => {
  const renderAbout = (script, language = 'en_US') => {
    const shell = servicesShell({ 'plugin:app|version': '6.33.0', ...script });
    const client = ui.lib.createClient(shell);
    const view = ui.tl.render(h(ui.lib.LanguageContext.Provider, { value: language },
      h(ui.lib.ClientContext.Provider, { value: client }, h(ui.lib.AboutSection))));
    return { shell, view };
  };
  const check = async (view, name = 'Check for updates') => ui.tl.fireEvent.click(await ui.idleButton(name));

  it('shows the version and what each check answers', async () => {
    const cases = [
      [result(), 'You have the latest version.'],
      [refuse('update_check_unavailable'), 'Updates cannot be checked now: the update service is unavailable.'],
      [refuse('invalid_update_manifest'), 'The update service sent an answer that is not valid, so it is not known whether a new version exists.'],
      [refuse('check_app_update: invalid arguments: language'), 'Updates could not be checked: check_app_update: invalid arguments: language'],
    ];
    for (const [answer, shown] of cases) {
      ui.tl.cleanup();
      const { shell, view } = renderAbout({ check_app_update: answer });
      await view.findByText('Version 6.33.0');
      await check(view);
      await view.findByText(shown);
      assert.deepEqual(shell.argsOf('check_app_update'), [{ language: 'en' }]);
    }
  });

  it('lists the newer versions newest first, their notes as plain text', async () => {
    ui.tl.cleanup();
    const { view } = renderAbout({
      check_app_update: result({
        latestVersion: '6.35.0', updateAvailable: true, notesComplete: false,
        releases: [
          release('6.35.0', { summary: '<b>Bold</b> claims', notes: [{ title: '<img src=x onerror="window.hit=1">', text: 'a & b <i>c</i>' }] }),
          release('6.34.0', { dateLabel: 'February 2027' }),
        ],
      }),
    });
    await check(view);
    await view.findByText('A new version is available: 6.35.0');
    const articles = [...view.container.querySelectorAll('.about-release')];
    assert.deepEqual(articles.map((a) => a.querySelector('h5').textContent), ['6.35.0 (March 2027)', '6.34.0 (February 2027)']);
    assert.ok(view.getByText('<b>Bold</b> claims'));
    assert.ok(view.getByText('<img src=x onerror="window.hit=1">'));
    assert.match(articles[0].textContent, /a & b <i>c<\/i>/);
    // No markup of the service became an element.
    assert.equal(view.container.querySelector('.about-section b, .about-section img, .about-section i'), null);
    assert.ok(view.getByText('What 6.34.0 brings'));
    assert.ok(view.getByText('The notes of some versions could not be shown.'));
  });

  it('asks in the window’s language, and takes the version from the check when the shell does not tell it', async () => {
    ui.tl.cleanup();
    const { shell, view } = renderAbout({ 'plugin:app|version': refuse('unexpected'), check_app_update: result({ language: 'zh', currentVersion: '6.33.0-beta.2' }) }, 'zh_CN');
    await view.findByText('版本未知');
    await check(view, '检查更新');
    await view.findByText('已是最新版本。');
    await view.findByText('版本 6.33.0-beta.2');
    assert.deepEqual(shell.argsOf('check_app_update'), [{ language: 'zh' }]);
  });
});

describe('update check after the start', () => {
  const mount = (client, settings, onOpenAbout = () => {}) => ui.tl.render(ui.inEnglish(client, inProvider(h(ui.lib.AppServiceNotices, { settings, onOpenAbout }))));
  const on = { check_updates_on_startup: true };

  it('tells of a newer version once, and leads to the About group', async () => {
    ui.tl.cleanup();
    const shell = servicesShell({ get_onboarding: snap('r1'), check_app_update: result({ latestVersion: '6.40.0', updateAvailable: true, releases: [release('6.40.0')] }) });
    const client = ui.lib.createClient(shell);
    let opened = 0;
    const view = mount(client, on, () => { opened += 1; });
    assert.equal((await view.findByRole('status')).textContent.startsWith('Tovaline 6.40.0 is available.'), true);
    ui.tl.fireEvent.click(button(view, 'Details'));
    assert.equal(opened, 1);
    view.unmount();
    // The window mounted again (the page's views change) checks no more.
    mount(client, on);
    await settle();
    assert.equal(shell.argsOf('check_app_update').length, 1);
  });

  it('stays silent when the service is unavailable, the answer is invalid or there is nothing newer', async () => {
    for (const answer of [refuse('update_check_unavailable'), refuse('invalid_update_manifest'), result()]) {
      ui.tl.cleanup();
      const shell = servicesShell({ get_onboarding: snap('r1'), check_app_update: answer });
      const view = mount(ui.lib.createClient(shell), on);
      await ui.tl.waitFor(() => assert.equal(shell.argsOf('check_app_update').length, 1));
      await settle();
      assert.equal(view.container.textContent, '', JSON.stringify(answer));
    }
  });

  it('checks only when the settings the window started with ask for it', async () => {
    ui.tl.cleanup();
    const shell = servicesShell({ get_onboarding: snap('r1'), check_app_update: result({ latestVersion: '6.40.0', updateAvailable: true }) });
    const client = ui.lib.createClient(shell);
    const view = mount(client, null);
    await settle();
    view.rerender(ui.inEnglish(client, inProvider(h(ui.lib.AppServiceNotices, { settings: { check_updates_on_startup: false }, onOpenAbout: () => {} }))));
    await settle();
    // Switched on later: the next start checks.
    view.rerender(ui.inEnglish(client, inProvider(h(ui.lib.AppServiceNotices, { settings: on, onOpenAbout: () => {} }))));
    await settle();
    assert.equal(shell.argsOf('check_app_update').length, 0);
  });
});
