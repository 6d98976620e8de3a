// Chooses and mounts the one page of this window, by the window's label alone.
import { windowKind } from '../shell/labels.js';

// env: {label, container, createRoot, h (createElement), load: {recording, frozen, scroll, failure,
// app} (each resolves with a module namespace), Provider, providerProps, report, message(key),
// reload, failed (called when a failure page is drawn in place of the application page), mark (a
// step of the start, see marks.js; optional)}.
// Resolves once the page has rendered; rejects when a capture page cannot be loaded.
export async function mountPage(env) {
  const { label, h, load } = env;
  const root = env.createRoot(env.container);
  const kind = windowKind(label);
  const inProvider = (element) => h(env.Provider, env.providerProps, element);

  if (kind === 'recording') {
    const page = await load.recording();
    root.render(h(page.default));
    return kind;
  }
  if (kind === 'frozen') {
    const page = await load.frozen();
    root.render(inProvider(h(page.default)));
    return kind;
  }
  if (kind === 'selector' || kind === 'hud' || kind === 'frame') {
    const page = await load.scroll();
    root.render(kind === 'frame' ? h(page.default, { initialRole: 'frame' }) : inProvider(h(page.default)));
    return kind;
  }

  const [failure, app] = await Promise.allSettled([load.failure(), load.app()]);
  if (failure.status === 'rejected') {
    env.report('frontend_render', failure.reason);
    env.failed?.();
    root.render(
      h('main', { className: 'main-window-failure', role: 'alert' },
        h('p', null, env.message('main_window_failed')),
        h('button', { type: 'button', onClick: () => env.reload() }, env.message('reload_interface'))),
    );
    return 'inline-failure';
  }
  if (app.status === 'rejected') {
    env.report('frontend_render', app.reason);
    env.failed?.();
    root.render(h(failure.value.default));
    return 'failure';
  }
  env.mark?.('render');
  root.render(h(failure.value.MainWindowBoundary, null, h(app.value.default)));
  return kind;
}
