// The recording HUD's view of one snapshot: the session's phase and counts, the latest items when
// expanded, and the six actions.
import { Button } from '../chunks/components.js';
import {
  recordingText, resizeAction, visibleItems, vocabularyText,
} from './screenshotRecording.js';
import './screenshotRecording.css';

function ItemRow({ item, language }) {
  const text = typeof item.text === 'string' ? item.text : '';
  return (
    <li className="screenshot-recording-item" data-item-id={item.id} data-kind={item.kind} data-status={item.status}>
      {item.preview !== '' ? (
        <img className="screenshot-recording-item-preview" src={item.preview} alt="" draggable={false} />
      ) : (
        <span className="screenshot-recording-item-preview screenshot-recording-item-placeholder" aria-hidden="true" />
      )}
      <span className="screenshot-recording-item-body">
        <span className="screenshot-recording-item-meta">
          <span>{vocabularyText('recording_kind', item.kind, language)}</span>
          <span className="screenshot-recording-item-status">{vocabularyText('recording_status', item.status, language)}</span>
        </span>
        {text !== '' && <span className="screenshot-recording-item-text">{text}</span>}
      </span>
    </li>
  );
}

// onAction(action) sends an action; onGripPress() starts moving the window.
export default function RecordingHud({ snapshot, controlError, onAction, onGripPress }) {
  const { language } = snapshot;
  const say = (key, values) => recordingText(key, language, values);
  const hint = (key) => (snapshot.showTooltips ? say(key) : undefined);
  const resize = resizeAction(snapshot);
  // A session that is finishing waits for its pending items; it cannot be finished twice.
  const finishing = snapshot.phase === 'finishing';
  const actionButton = (action, props = {}) => (
    <Button
      key={action}
      size="small"
      data-recording-action={action}
      aria-label={say(`recording_action_${action}`)}
      title={hint(`recording_action_${action}`)}
      onClick={() => onAction(action)}
      {...props}
    >
      {say(`recording_action_${action}`)}
    </Button>
  );
  const items = snapshot.hudExpanded ? visibleItems(snapshot) : [];
  const summary = [
    say('recording_count', { count: snapshot.count }),
    say('recording_progress', { ready: snapshot.readyCount, pending: snapshot.pendingCount }),
  ];
  // The shortcut has a line of its own: at the summary's end it ran into the border.
  const shortcut = snapshot.shortcut !== '' && typeof snapshot.shortcut === 'string' ? say('recording_shortcut', { shortcut: snapshot.shortcut }) : null;

  return (
    <section
      className="screenshot-recording-hud"
      data-phase={snapshot.phase}
      data-expanded={snapshot.hudExpanded ? 'true' : 'false'}
      data-session-id={snapshot.sessionId ?? ''}
      data-epoch={snapshot.epoch}
      data-revision={snapshot.revision}
      data-count={snapshot.count}
      data-ready-count={snapshot.readyCount}
      data-pending-count={snapshot.pendingCount}
    >
      <header className="screenshot-recording-header">
        <span
          className="screenshot-recording-grip"
          aria-label={say('recording_drag')}
          title={hint('recording_drag')}
          onMouseDown={(event) => {
            if (event.button === 0) onGripPress();
          }}
        />
        <span className="screenshot-recording-dot" aria-hidden="true" />
        <span className="screenshot-recording-title">{say('recording_hud_title')}</span>
        <span className="screenshot-recording-phase">{vocabularyText('recording_phase', snapshot.phase, language)}</span>
        <span className="screenshot-recording-header-actions">
          {actionButton(resize, { type: 'text' })}
          {actionButton('dismiss', { type: 'text' })}
        </span>
      </header>
      <p className="screenshot-recording-summary">{summary.join(' · ')}</p>
      {shortcut !== null ? <p className="screenshot-recording-shortcut">{shortcut}</p> : null}
      {snapshot.hudExpanded && (items.length > 0 ? (
        <ul className="screenshot-recording-items">
          {items.map((item, index) => <ItemRow key={`${item.id}-${index}`} item={item} language={language} />)}
        </ul>
      ) : (
        <p className="screenshot-recording-empty">{say('recording_empty')}</p>
      ))}
      {controlError && <p className="screenshot-recording-error" role="alert">{say('recording_control_error')}</p>}
      <footer className="screenshot-recording-actions">
        {actionButton('settings', { type: 'text' })}
        <span className="screenshot-recording-actions-gap" />
        {actionButton('clear')}
        {actionButton('finish', { type: 'primary', disabled: finishing, loading: finishing })}
      </footer>
    </section>
  );
}
