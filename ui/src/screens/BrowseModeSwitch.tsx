// The main window's browse modes. Each mode's view is loaded when first chosen and then stays
// mounted (hidden while another mode is shown), so it keeps its place.
import Button from 'antd/es/button';
import { useCallback, useEffect, useRef, useState, type ComponentType, type KeyboardEvent } from 'react';
import { useTexts } from '../i18n/catalog';
import { ShownWhen } from '../views/visibility';
import { setViewingHistory } from '../capture/viewFacts';

import { BROWSE_MODES, type BrowseMode, type BrowseRequest, type BrowseViewProps, type ViewModule } from '../views/browseModes';

export { BROWSE_MODES, type BrowseMode, type BrowseRequest, type BrowseViewProps, type ViewModule } from '../views/browseModes';

export type ViewLoaders = Readonly<Record<BrowseMode, () => Promise<ViewModule>>>;

type Loaded = { state: 'loading' } | { state: 'ready'; View: ComponentType<BrowseViewProps> } | { state: 'failed'; error: unknown };

export interface BrowseModeSwitchProps {
  views: ViewLoaders;
  // Views that are part of the page already: shown in the first render, without a load.
  ready?: Partial<Record<BrowseMode, ComponentType<BrowseViewProps>>>;
  initialMode?: BrowseMode;
  request?: BrowseRequest | null;
  onLoadError?(error: unknown): void;
}

export default function BrowseModeSwitch({ views, ready, initialMode = 'history', request = null, onLoadError }: BrowseModeSwitchProps) {
  const { t } = useTexts();
  const [mode, setMode] = useState<BrowseMode>(initialMode);
  useEffect(() => {
    if (request !== null) setMode(request.mode);
  }, [request]);
  const [loaded, setLoaded] = useState<Partial<Record<BrowseMode, Loaded>>>(() => {
    const View = ready?.[initialMode];
    return View !== undefined ? { [initialMode]: { state: 'ready', View } } : {};
  });
  const tabs = useRef(new Map<BrowseMode, HTMLButtonElement>());

  const load = useCallback((which: BrowseMode) => {
    setLoaded((before) => ({ ...before, [which]: { state: 'loading' } }));
    views[which]().then(
      (module) => setLoaded((before) => ({ ...before, [which]: { state: 'ready', View: module.default } })),
      (error: unknown) => {
        onLoadError?.(error);
        setLoaded((before) => ({ ...before, [which]: { state: 'failed', error } }));
      },
    );
  }, [views, onLoadError]);

  useEffect(() => {
    if (loaded[mode] === undefined) load(mode);
  }, [mode, loaded, load]);
  // The capture log notes whether the history was the view on screen.
  useEffect(() => setViewingHistory(mode === 'history'), [mode]);

  // Arrow keys move between the tabs, as in any tab list.
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const index = BROWSE_MODES.findIndex((m) => m.mode === mode);
    let next = -1;
    if (event.key === 'ArrowRight') next = (index + 1) % BROWSE_MODES.length;
    else if (event.key === 'ArrowLeft') next = (index + BROWSE_MODES.length - 1) % BROWSE_MODES.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = BROWSE_MODES.length - 1;
    if (next < 0) return;
    event.preventDefault();
    const target = BROWSE_MODES[next]!.mode;
    setMode(target);
    tabs.current.get(target)?.focus();
  };

  return (
    <div className="browse">
      <div className="browse-tabs" role="tablist" aria-label={t('browse_modes')} onKeyDown={onKeyDown}>
        {BROWSE_MODES.map((m) => (
          <button
            key={m.mode}
            ref={(element) => {
              if (element) tabs.current.set(m.mode, element);
              else tabs.current.delete(m.mode);
            }}
            type="button"
            role="tab"
            id={`browse-tab-${m.mode}`}
            aria-controls={`browse-panel-${m.mode}`}
            aria-selected={m.mode === mode}
            tabIndex={m.mode === mode ? 0 : -1}
            className={`browse-tab${m.mode === mode ? ' browse-tab-active' : ''}`}
            data-browse-mode={m.mode}
            onClick={() => setMode(m.mode)}
          >
            {t(m.label)}
          </button>
        ))}
      </div>
      {BROWSE_MODES.filter((m) => loaded[m.mode] !== undefined).map((m) => {
        const entry = loaded[m.mode]!;
        return (
          <div
            key={m.mode}
            id={`browse-panel-${m.mode}`}
            role="tabpanel"
            aria-labelledby={`browse-tab-${m.mode}`}
            className="browse-panel"
            hidden={m.mode !== mode}
          >
            {entry.state === 'ready' ? <ShownWhen visible={m.mode === mode}><entry.View request={request !== null && request.mode === m.mode ? request : null} /></ShownWhen> : null}
            {entry.state === 'loading' ? <div className="browse-status" role="status">{t('view_loading')}</div> : null}
            {entry.state === 'failed' ? (
              <div className="browse-status" role="alert">
                <span>{t('view_load_failed')}</span>
                <Button size="small" onClick={() => load(m.mode)}>{t('retry')}</Button>
              </div>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}
