import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { useFakeAudio } from '../testing/audio.mjs';

const FakeAudio = useFakeAudio();

const ui = componentSuite('testing/soundsEntry.ts');

describe('sound names, paths and fallbacks', () => {
  it('gives each of the six sounds its file under /sounds/', () => {
    assert.deepEqual([...ui.lib.SOUND_NAMES], ['pluck', 'tap', 'tick', 'soft', 'chime', 'bright']);
    assert.deepEqual({ ...ui.lib.SOUND_PATHS }, {
      pluck: '/sounds/clipboard-pluck.wav',
      tap: '/sounds/clipboard-tap.wav',
      tick: '/sounds/clipboard-tick.wav',
      soft: '/sounds/receive-soft.wav',
      chime: '/sounds/receive-chime.wav',
      bright: '/sounds/receive-bright.wav',
    });
    assert.equal(ui.lib.SOUND_VOLUME, 0.65);
  });

  it('plays a known name as set and anything else as the feature’s fallback', () => {
    const cases = [
      ['notification', 'chime', 'chime'],
      ['notification', 'soft', 'soft'],
      ['notification', 'bell', 'pluck'],
      ['notification', 'Chime', 'pluck'],
      ['notification', ' tap', 'pluck'],
      ['notification', '', 'pluck'],
      ['notification', undefined, 'pluck'],
      ['notification', null, 'pluck'],
      ['notification', 3, 'pluck'],
      ['notification', 'toString', 'pluck'],
      ['lanReceive', 'pluck', 'pluck'],
      ['lanReceive', 'bright', 'bright'],
      ['lanReceive', 'bell', 'soft'],
      ['lanReceive', 'SOFT', 'soft'],
      ['lanReceive', '', 'soft'],
      ['lanReceive', undefined, 'soft'],
      ['lanReceive', ['tap'], 'soft'],
    ];
    for (const [feature, setting, expected] of cases) {
      assert.equal(ui.lib.soundFor(feature, setting), expected, `${feature} ${JSON.stringify(setting)}`);
    }
  });

  it('plays through an audio element at the shared volume and reports a refused playback', async () => {
    const played = ui.lib.playSound('tick');
    assert.equal(FakeAudio.made.length, 1);
    assert.equal(played.player, FakeAudio.made[0]);
    assert.equal(played.player.src, '/sounds/clipboard-tick.wav');
    assert.equal(played.player.volume, 0.65);
    assert.equal(played.player.played, true);
    assert.equal(await played.started, true);

    FakeAudio.refuse = true;
    assert.equal(await ui.lib.playSound('chime').started, false);
  });
});

describe('sound selector', () => {
  const render = (props) => ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: 'en_US' },
    ui.h(ui.lib.NotificationSoundSelect, props)));

  // Opens the list and gives each option's text.
  async function openOptions(view, name) {
    ui.tl.fireEvent.mouseDown(view.getByRole('combobox', { name }));
    await ui.tl.waitFor(() => assert.equal(document.querySelectorAll('.ant-select-item-option').length, 6));
    return [...document.querySelectorAll('.ant-select-item-option')];
  }

  it('lists the six sounds, marks the one LAN receive uses and reports the choice', async () => {
    ui.tl.cleanup();
    const chosen = [];
    const view = render({ feature: 'notification', value: 'chime', otherSound: 'tick', onChange: (n) => chosen.push(n) });
    const select = view.getByRole('combobox', { name: 'Sound for notifications' });
    assert.match(select.closest('.ant-select').textContent, /Chime/);
    const options = await openOptions(view, 'Sound for notifications');
    assert.deepEqual(options.map((o) => o.querySelector('.sound-option-name').textContent),
      ['Pluck', 'Tap', 'Tick', 'Soft', 'Chime', 'Bright']);
    const marked = options.filter((o) => o.textContent.includes('Used for LAN receive'));
    assert.deepEqual(marked.map((o) => o.querySelector('.sound-option-name').textContent), ['Tick']);
    assert.ok(!options.some((o) => o.textContent.includes('Used for notifications')));

    ui.tl.fireEvent.click(options.find((o) => o.textContent.startsWith('Bright')));
    assert.deepEqual(chosen, ['bright']);
    view.unmount();
  });

  it('shows the fallback for an unknown setting and marks the other feature’s fallback', async () => {
    ui.tl.cleanup();
    const view = render({ feature: 'lanReceive', value: 'bell', otherSound: 'whistle', onChange: () => {} });
    assert.match(view.getByRole('combobox', { name: 'Sound for LAN receive' }).closest('.ant-select').textContent, /Soft/);
    const options = await openOptions(view, 'Sound for LAN receive');
    const marked = options.filter((o) => o.textContent.includes('Used for notifications'));
    assert.deepEqual(marked.map((o) => o.querySelector('.sound-option-name').textContent), ['Pluck']);
    view.unmount();
  });

  it('marks nothing when the other feature’s sound is not given', async () => {
    ui.tl.cleanup();
    const view = render({ feature: 'notification', value: 'pluck', onChange: () => {} });
    const options = await openOptions(view, 'Sound for notifications');
    assert.equal(document.querySelectorAll('.sound-option-used').length, 0);
    assert.equal(options.length, 6);
    view.unmount();
  });

  it('previews the chosen sound at volume 0.65, stopping a preview still playing', async () => {
    ui.tl.cleanup();
    const props = { feature: 'lanReceive', value: 'bright', otherSound: 'pluck', onChange: () => {} };
    const view = render(props);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Preview “Bright”' }));
    assert.equal(FakeAudio.made.length, 1);
    assert.equal(FakeAudio.made[0].src, '/sounds/receive-bright.wav');
    assert.equal(FakeAudio.made[0].volume, 0.65);
    assert.equal(FakeAudio.made[0].played, true);

    view.rerender(ui.h(ui.lib.LanguageContext.Provider, { value: 'en_US' },
      ui.h(ui.lib.NotificationSoundSelect, { ...props, value: 'tap' })));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Preview “Tap”' }));
    assert.equal(FakeAudio.made.length, 2);
    assert.equal(FakeAudio.made[0].paused, true);
    assert.equal(FakeAudio.made[1].src, '/sounds/clipboard-tap.wav');
    assert.equal(FakeAudio.made[1].volume, 0.65);

    // Leaving the selector stops the preview.
    view.unmount();
    assert.equal(FakeAudio.made[1].paused, true);
  });

  it('says so when the sound cannot be played', async () => {
    ui.tl.cleanup();
    FakeAudio.refuse = true;
    const view = render({ feature: 'notification', value: 'soft', onChange: () => {} });
    assert.equal(view.queryByRole('alert'), null);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Preview “Soft”' }));
    assert.equal(FakeAudio.made[0].src, '/sounds/receive-soft.wav');
    assert.equal((await view.findByRole('alert')).textContent, 'The sound could not be played');
    view.unmount();
  });
});
