// The live-text panel of the LAN sync drawer: a text box sent to the chosen members while it is
// typed (only by "Send now" while the device-transfer settings switch realtime text off), and the
// last text another device sent here, with its source, time and copy. The box is the transfer
// editor AI clients fill: each newer AI-written input replaces its text and choice of devices, and
// once the person sends from it the input is acknowledged.
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import CopyOutlined from '@ant-design/icons/es/icons/CopyOutlined';
import { useCallback, useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import dayjs from 'dayjs';
import { useClient } from '../client/context';
import { CommandError } from '../client/errors';
import { useTexts } from '../i18n/catalog';
import InlineNotice, { errorDetailNotice, noticeText, useNotice } from '../views/InlineNotice';
import {
  liveTextBytes,
  liveTextMembers,
  liveTextProblem,
  liveTextSession,
  liveTextTargets,
  LiveTextSender,
  membersKey,
  nextReceived,
  type LiveTextSend,
  type ReceivedLiveText,
} from './logic/liveText';
import { LIVE_TEXT_INPUT_ID, useTransferInput, useTransferSettings } from './DeviceTransferSection';
import MemberPicker from './MemberPicker';
import type { LanSectionProps } from './sectionProps';
import './liveText.css';

// The codes that only say the room ended or changed under the panel: the drawer's status shows that.
const SESSION_GONE = new Set(['SYNC_NOT_RUNNING', 'SYNC_SESSION_EXPIRED', 'SYNC_STOPPED']);
const codeOf = (error: unknown) => (error instanceof CommandError && typeof error.value === 'string' ? error.value.trim() : '');

const MIB = 1024 * 1024;
const sizeText = (bytes: number) => `${(bytes / MIB).toFixed(1)} MiB`;

type SendState = { kind: 'idle' } | { kind: 'sending' } | { kind: 'sent'; count: number };

export default function LiveTextSection({ status, reread, compact }: LanSectionProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { notice, show, showError, closeNotice } = useNotice();
  // The device-transfer settings: the automation version each send hands back, and whether the
  // text goes as it is typed (only "Send now" sends it while realtime text is off).
  const { view: transfer, store: transferStore } = useTransferSettings();
  const { input: aiInput, store: inputStore } = useTransferInput();
  const manualOnly = transfer?.realtimeTextEnabled === false;
  const running = (status.state === 'hosting' || status.state === 'connected') && status.localPeerId !== null;
  const localPeerId = running ? status.localPeerId : null;

  const [text, setText] = useState('');
  // The members switched off; one who joins later is chosen until switched off.
  const [excluded, setExcluded] = useState<ReadonlySet<string>>(() => new Set());
  // Each status read brings a new peer list; the choices are drawn again only when it changed.
  const peersKey = membersKey(status.peers);
  const peersNow = useRef(status.peers);
  peersNow.current = status.peers;
  const members = useMemo(() => liveTextMembers(peersNow.current, localPeerId), [peersKey, localPeerId]);
  const targets = useMemo(() => liveTextTargets(members, excluded), [members, excluded]);
  const problem = liveTextProblem(text, targets);
  const [sendState, setSendState] = useState<SendState>({ kind: 'idle' });
  // The AI-written input the box was filled from: its version and text, and the sender's revision
  // then (a send that left before it is not the person sending it).
  const loaded = useRef<{ version: number; text: string; afterRevision: number } | null>(null);
  const [fromAi, setFromAi] = useState(false);

  // What the sender reads when a send leaves, and what it reports to: the panel as it is then.
  const latest = useRef({ localPeerId, targets, problem, text, texts, reread, show, showError, closeNotice, transfer, manualOnly, transferStore, inputStore, members });
  latest.current = { localPeerId, targets, problem, text, texts, reread, show, showError, closeNotice, transfer, manualOnly, transferStore, inputStore, members };
  const senderRef = useRef<LiveTextSender | null>(null);
  // One sender for the panel's life (one rising revision), made where it is stopped.
  useEffect(() => {
    let live = true;
    const sender = new LiveTextSender({
      session: () => {
        const now = latest.current;
        if (now.localPeerId === null || now.problem !== null) return null;
        return { localPeerId: now.localPeerId, targets: now.targets };
      },
      send: (update: LiveTextSend) => {
        if (live) setSendState({ kind: 'sending' });
        // Before the settings are read the version is left out (taken as 0).
        return client.updateLanLiveText({ ...update, automationVersion: latest.current.transfer?.automationVersion });
      },
      sent: (update) => {
        if (!live) return;
        setSendState({ kind: 'sent', count: update.targets.length });
        latest.current.closeNotice();
        const held = loaded.current;
        if (held !== null && update.revision > held.afterRevision) {
          loaded.current = null;
          setFromAi(false);
          latest.current.inputStore.acknowledge(held.version).catch((error: unknown) => {
            if (live) latest.current.showError(error);
          });
        }
      },
      failed: (_update, error) => {
        if (!live) return;
        setSendState({ kind: 'idle' });
        const now = latest.current;
        const code = codeOf(error);
        if (SESSION_GONE.has(code)) {
          now.reread();
          return;
        }
        if (code === 'TRANSFER_REALTIME_DISABLED' || code === 'TRANSFER_INPUT_CHANGED') {
          // The settings shown were older than the refusal: read them again. Sends the text as it
          // stands when the person asks, not the refused one.
          void now.transferStore.refresh();
          now.show('error', noticeText(code === 'TRANSFER_INPUT_CHANGED' ? 'device_transfer_live_changed' : 'lan_live_realtime_off'), {
            label: noticeText('lan_live_send'),
            run: () => sender.flush(latest.current.text, true),
          });
          return;
        }
        now.showError(error);
      },
    });
    senderRef.current = sender;
    return () => {
      live = false;
      sender.stop();
      if (senderRef.current === sender) senderRef.current = null;
    };
  }, [client]);

  // A newer AI-written input replaces the text (what waited to be sent goes) and, written for this
  // room, the choice of devices; it is not sent from here (the tool sent it when it should). Once
  // it is dismissed, a text still as the AI client wrote it leaves the box with it.
  useEffect(() => {
    const held = loaded.current;
    if (aiInput === null) {
      if (held === null) return;
      loaded.current = null;
      setFromAi(false);
      if (latest.current.text === held.text) setText('');
      return;
    }
    if (held !== null && held.version >= aiInput.version) return;
    senderRef.current?.discard();
    loaded.current = { version: aiInput.version, text: aiInput.text, afterRevision: senderRef.current?.revision ?? 0 };
    setText(aiInput.text);
    setFromAi(true);
    // "Sent" spoke of the text that was replaced.
    setSendState({ kind: 'idle' });
    const now = latest.current;
    if (now.localPeerId !== null && aiInput.localPeerId === now.localPeerId) {
      const chosen = new Set(aiInput.targets);
      setExcluded(new Set(now.members.filter((member) => !chosen.has(member.id)).map((member) => member.id)));
    }
  }, [aiInput]);

  const edit = (next: string) => {
    setText(next);
    if (!manualOnly) senderRef.current?.typed(next);
  };
  // A changed choice of devices sends the current text to the new choice (after the pause, when
  // the choice is in place), as typing would.
  const switchMembers = useCallback((next: ReadonlySet<string>) => {
    setExcluded(next);
    if (latest.current.text !== '' && !latest.current.manualOnly) senderRef.current?.typed(latest.current.text);
  }, []);
  const sendNow = () => {
    if (problem === null && localPeerId !== null) senderRef.current?.flush(text, true);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      sendNow();
    }
  };

  // The last text another device sent: read with each status the drawer reads (every 2 s while it
  // is open) while another member is in the room, and taken from the change event. Kept with the
  // room it came in, so a new room starts with nothing received; once the room ended it stays to
  // be copied.
  const session = running ? liveTextSession(status) : null;
  const [received, setReceived] = useState<{ session: string; text: ReceivedLiveText } | null>(null);
  const shown = received !== null && (session === null || received.session === session) ? received.text : null;
  const take = useCallback((next: ReceivedLiveText | null, session: string, peer: string) => {
    setReceived((before) => {
      const base = before?.session === session ? before.text : null;
      const after = nextReceived(base, next, peer);
      return after === base ? before : after === null ? null : { session, text: after };
    });
  }, []);
  // Alone in the room, nothing can have been sent here: no read.
  const alone = members.length === 0;
  useEffect(() => {
    if (localPeerId === null || session === null || alone) return undefined;
    let gone = false;
    client.getLanLiveText(localPeerId).then((next) => {
      if (!gone) take(next, session, localPeerId);
    }, (error: unknown) => {
      if (!gone && !SESSION_GONE.has(codeOf(error))) showError(error);
    });
    return () => {
      gone = true;
    };
  }, [client, status, localPeerId, session, alone, take, showError]);
  useEffect(() => {
    if (localPeerId === null || session === null) return undefined;
    return client.events.on('lan-live-text-changed', (next) => take(next, session, localPeerId));
  }, [client, localPeerId, session, take]);

  const [copyNote, setCopyNote] = useState<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  // "Copied" belongs to the text that was copied.
  const shownVersion = shown === null ? null : `${shown.sourcePeerId}:${shown.version}`;
  useEffect(() => setCopyNote(null), [shownVersion]);
  const copy = (value: string) => {
    setCopyNote(null);
    client.writeClipboardText(value).then(() => {
      if (mounted.current) setCopyNote(t('lan_live_copied'));
    }, (error: unknown) => {
      if (mounted.current) show('error', noticeText('lan_live_copy_failed', { error: errorDetailNotice(error) }));
    });
  };

  const titleId = useId();
  const receivedId = useId();
  const stateLine = problem === 'tooLong'
    ? tf('lan_live_too_long', { size: sizeText(liveTextBytes(text)) })
    : problem === 'noTargets' && members.length > 0
      ? t('lan_live_no_targets')
      : sendState.kind === 'sending'
        ? t('lan_live_sending')
        : sendState.kind === 'sent'
          ? tf('lan_live_sent', { count: sendState.count })
          : '';

  return (
    <section className="lan-live" aria-labelledby={titleId}>
      <h3 id={titleId} className="lan-section-title">{t('lan_live_title')}</h3>
      {localPeerId === null ? (
        <p className="lan-live-empty">{t('lan_live_not_running')}</p>
      ) : (
        <div className="lan-live-compose">
          {fromAi ? <p className="lan-live-hint" data-testid="live-text-from-ai">{t('device_transfer_live_from_ai')}</p> : null}
          {manualOnly ? (
            <p className="lan-live-hint" data-testid="live-text-manual">{t('device_transfer_live_manual')}</p>
          ) : compact ? null : <p className="lan-live-hint">{t('lan_live_intro')}</p>}
          <MemberPicker peers={status.peers} localPeerId={localPeerId} excluded={excluded} onChange={switchMembers} />
          <Input.TextArea
            id={LIVE_TEXT_INPUT_ID}
            value={text}
            aria-label={t('lan_live_input_label')}
            placeholder={t('lan_live_placeholder')}
            autoSize={{ minRows: compact ? 2 : 3, maxRows: 10 }}
            onChange={(event) => edit(event.target.value)}
            onKeyDown={onKeyDown}
          />
          <div className="lan-live-actions">
            <span className={`lan-live-state${problem === 'tooLong' ? ' lan-live-state-warn' : ''}`} role="status">{stateLine}</span>
            <Button size="small" title={t('lan_live_send_hint')} disabled={problem !== null} onClick={sendNow}>{t('lan_live_send')}</Button>
          </div>
        </div>
      )}
      <InlineNotice notice={notice} onClose={closeNotice} />
      <div className="lan-live-received" aria-labelledby={receivedId} role="region">
        <h4 id={receivedId} className="lan-live-label">{t('lan_live_received_title')}</h4>
        {shown === null ? (
          <p className="lan-live-hint">{t('lan_live_received_none')}</p>
        ) : (
          <>
            <div className="lan-live-received-text">{shown.text.trim() === '' ? t('lan_live_received_blank') : shown.text}</div>
            <div className="lan-live-received-meta">
              <span>{tf('lan_live_received_from', { name: shown.sourceName, time: dayjs(shown.receivedAt).format('YYYY-MM-DD HH:mm:ss') })}</span>
              {shown.historySaved ? <span className="lan-live-saved">{t('lan_live_history_saved')}</span> : null}
              <Button
                size="small"
                type="text"
                aria-label={t('lan_live_copy')}
                title={t('lan_live_copy')}
                icon={<CopyOutlined aria-hidden="true" />}
                onClick={() => copy(shown.text)}
              />
              {copyNote !== null ? <span role="status">{copyNote}</span> : null}
            </div>
          </>
        )}
      </div>
    </section>
  );
}
