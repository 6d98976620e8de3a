// The main window's AI assistant mode: the conversations beside the open one, its messages (answers
// drawn as markdown while they stream, reasoning folded, tool calls traced, navigation buttons) and
// the composer. The view listens to the turns' stream for as long as it is mounted, so an answer
// goes on arriving while another mode is in front, and reads the stored conversation again once a
// step or the turn is stored.
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import Popconfirm from 'antd/es/popconfirm';
import Select from 'antd/es/select';
import Switch from 'antd/es/switch';
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useClient } from '../client/context';
import { CommandError, errorDetail, nativeText } from '../client/errors';
import {
  REASONING_EFFORTS,
  type AiAssistantSettingsView,
  type ConversationPage,
  type ConversationSummary,
  type ReasoningEffort,
  type StoredMessage,
  type StoredNavTarget,
  type StoredToolTrace,
} from '../client/aiAssistant';
import { useTexts, type TextKey, type Texts } from '../i18n/catalog';
import InlineNotice, { useNotice, type NoticeModel } from '../views/InlineNotice';
import type { BrowseViewProps } from '../views/browseModes';
import { AssistantMarkdown } from '../markdown/AssistantMarkdown';
import { TemplatePicker } from './TemplatePicker';
import { useAssistantNavigation, type AssistantNavigate } from './navigation';
import { navigationLabelText, toolNameText, traceSummaryText } from './traceTexts';
import {
  applyStreamEvent,
  EMPTY_STREAM,
  insertIntoPrompt,
  noteTurnStarted,
  pruneStored,
  retryableMessageId,
  shownMessages,
  turnLanguage,
  type StreamState,
} from './conversation';
import './assistant.css';

// The options of the next turn, as the composer shows them.
interface TurnOptions {
  model: string;
  thinkingEnabled: boolean;
  reasoningEffort: ReasoningEffort;
  guideOnly: boolean;
}

function optionsOf(source: AiAssistantSettingsView | ConversationSummary): TurnOptions {
  return {
    model: source.model,
    thinkingEnabled: source.thinkingEnabled,
    reasoningEffort: source.reasoningEffort,
    guideOnly: 'guideOnly' in source ? source.guideOnly : false,
  };
}

// A stored code or the provider's text, as the person reads it.
function useStoredErrorText(): (text: string) => string {
  const texts = useTexts();
  return useCallback((text: string) => errorDetail(new CommandError('', text), texts), [texts]);
}

const TOOL_STATUS_KEYS: Readonly<Record<string, TextKey>> = Object.freeze({
  running: 'assistant_tool_running',
  completed: 'assistant_tool_completed',
  failed: 'assistant_tool_failed',
  rejected: 'assistant_tool_rejected',
});

// The longest a notice that points at a missing setting stays: until it is closed.
const STAYS = 2 ** 31 - 1;

// Whether an assistant message follows the last user message: the answer, or the error it stored.
function answeredAfterLastUser(messages: readonly StoredMessage[]): boolean {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const role = messages[i]!.role;
    if (role === 'assistant') return true;
    if (role === 'user') return false;
  }
  return false;
}

// ---- the conversations --------------------------------------------------------------------------

interface SidebarProps {
  page: ConversationPage | null;
  archived: boolean;
  compact: boolean;
  selectedId: string | null;
  busy: boolean;
  // Why the assistant cannot be used now (no key, switched off); null while it can.
  unusable: string | null;
  onArchiveView(archived: boolean): void;
  onCompact(compact: boolean): void;
  onSelect(id: string | null): void;
  onRename(id: string, title: string): void;
  onPin(conversation: ConversationSummary): void;
  onArchive(conversation: ConversationSummary): void;
  onDelete(id: string): void;
}

function ConversationItem({ conversation, selected, compact, busy, onSelect, onRename, onPin, onArchive, onDelete }: {
  conversation: ConversationSummary;
  selected: boolean;
  compact: boolean;
  busy: boolean;
  onSelect(): void;
  onRename(title: string): void;
  onPin(): void;
  onArchive(): void;
  onDelete(): void;
}) {
  const { t } = useTexts();
  const [renaming, setRenaming] = useState<string | null>(null);
  const title = conversation.title.trim() === '' ? t('assistant_untitled') : conversation.title;
  const pinned = conversation.pinnedAtMs !== null;
  const archived = conversation.archivedAtMs !== null;
  const finishRename = (commit: boolean) => {
    const typed = renaming?.trim() ?? '';
    setRenaming(null);
    // A blank title is no title to save: the old one stays.
    if (commit && typed !== '' && typed !== conversation.title) onRename(typed);
  };
  return (
    <li className={`assistant-conversation${selected ? ' assistant-conversation-selected' : ''}`} data-conversation-id={conversation.id}>
      {renaming !== null ? (
        <Input
          size="small"
          autoFocus
          aria-label={t('assistant_rename_field')}
          value={renaming}
          onChange={(event) => setRenaming(event.target.value)}
          onPressEnter={() => finishRename(true)}
          onBlur={() => finishRename(true)}
          onKeyDown={(event) => {
            if (event.key === 'Escape') {
              event.stopPropagation();
              finishRename(false);
            }
          }}
        />
      ) : (
        <button type="button" className="assistant-conversation-open" aria-current={selected ? 'true' : undefined} onClick={onSelect}>
          <span className="assistant-conversation-title">
            {pinned ? <span className="assistant-pin-mark" title={t('assistant_pinned')} aria-label={t('assistant_pinned')}>📌</span> : null}
            {title}
          </span>
          {!compact && conversation.lastPreview !== '' ? <span className="assistant-conversation-preview">{conversation.lastPreview}</span> : null}
        </button>
      )}
      <span className="assistant-conversation-actions">
        <Button size="small" type="text" disabled={busy} onClick={() => setRenaming(conversation.title)} aria-label={`${t('assistant_rename')}: ${title}`}>
          {t('assistant_rename')}
        </Button>
        {!archived ? (
          <Button size="small" type="text" disabled={busy} onClick={onPin} aria-label={`${t(pinned ? 'assistant_unpin' : 'assistant_pin')}: ${title}`}>
            {t(pinned ? 'assistant_unpin' : 'assistant_pin')}
          </Button>
        ) : null}
        <Button size="small" type="text" disabled={busy} onClick={onArchive} aria-label={`${t(archived ? 'assistant_unarchive' : 'assistant_archive')}: ${title}`}>
          {t(archived ? 'assistant_unarchive' : 'assistant_archive')}
        </Button>
        <Popconfirm
          title={t('assistant_delete_confirm')}
          okText={t('assistant_delete_ok')}
          cancelText={t('assistant_cancel')}
          okButtonProps={{ danger: true }}
          onConfirm={onDelete}
          disabled={busy}
        >
          <Button size="small" type="text" danger disabled={busy} aria-label={`${t('assistant_delete')}: ${title}`}>
            {t('assistant_delete')}
          </Button>
        </Popconfirm>
      </span>
    </li>
  );
}

function ConversationSidebar({ page, archived, compact, selectedId, busy, unusable, onArchiveView, onCompact, onSelect, onRename, onPin, onArchive, onDelete }: SidebarProps) {
  const { t, tf } = useTexts();
  const items = page?.items ?? [];
  return (
    <aside className={`assistant-sidebar${compact ? ' assistant-sidebar-compact' : ''}`} aria-label={t('assistant_conversations')}>
      <div className="assistant-sidebar-head">
        {archived ? (
          <Button size="small" onClick={() => onArchiveView(false)}>{t('assistant_show_active')}</Button>
        ) : (
          // Without a usable assistant a new conversation could not be started: shown so, with why.
          <span className="assistant-new-conversation" title={unusable ?? undefined}>
            <Button size="small" type="primary" disabled={unusable !== null} onClick={() => onSelect(null)}>{t('assistant_new_conversation')}</Button>
          </span>
        )}
        <Switch
          size="small"
          checked={compact}
          aria-label={t('assistant_compact')}
          title={t('assistant_compact')}
          onChange={(on) => onCompact(on)}
        />
      </div>
      {archived ? <div className="assistant-sidebar-heading">{t('assistant_archive_heading')}</div> : null}
      {page === null ? <div className="assistant-sidebar-empty">{t('assistant_loading')}</div> : null}
      {page !== null && items.length === 0 ? (
        <div className="assistant-sidebar-empty">{t(archived ? 'assistant_no_archived' : 'assistant_no_conversations')}</div>
      ) : null}
      <ul className="assistant-conversations" aria-label={t(archived ? 'assistant_archive_heading' : 'assistant_conversations')}>
        {items.map((c) => (
          <ConversationItem
            key={c.id}
            conversation={c}
            selected={c.id === selectedId}
            compact={compact}
            busy={busy}
            onSelect={() => onSelect(c.id)}
            onRename={(title) => onRename(c.id, title)}
            onPin={() => onPin(c)}
            onArchive={() => onArchive(c)}
            onDelete={() => onDelete(c.id)}
          />
        ))}
      </ul>
      {!archived ? (
        <div className="assistant-sidebar-foot">
          <Button size="small" type="link" onClick={() => onArchiveView(true)}>
            {page !== null ? tf('assistant_archived_count', { count: page.archivedTotal }) : t('assistant_show_archive')}
          </Button>
        </div>
      ) : null}
    </aside>
  );
}

// ---- the messages -------------------------------------------------------------------------------

function ToolTraces({ traces }: { traces: readonly StoredToolTrace[] }) {
  const texts = useTexts();
  const { t } = texts;
  if (traces.length === 0) return null;
  return (
    <ul className="assistant-tool-traces">
      {traces.map((trace) => (
        <li key={trace.callId} className={`assistant-tool-trace assistant-tool-${trace.status}`} data-call-id={trace.callId}>
          <span className="assistant-tool-name">{toolNameText(trace.toolName, texts)}</span>
          <span className="assistant-tool-status">{Object.hasOwn(TOOL_STATUS_KEYS, trace.status) ? t(TOOL_STATUS_KEYS[trace.status]!) : nativeText(trace.status, texts)}</span>
          {trace.summary !== undefined && trace.summary !== null ? <span className="assistant-tool-summary">{traceSummaryText(trace.summary, texts)}</span> : null}
        </li>
      ))}
    </ul>
  );
}

function Reasoning({ text }: { text: string }) {
  const { t } = useTexts();
  const [open, setOpen] = useState(false);
  return (
    <div className="assistant-reasoning">
      <button type="button" className="assistant-reasoning-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? '▾' : '▸'} {t('assistant_reasoning')}
      </button>
      {open ? <div className="assistant-reasoning-text">{text}</div> : null}
    </div>
  );
}

function NavigationButtons({ targets, navigate }: { targets: readonly StoredNavTarget[]; navigate: AssistantNavigate | null }) {
  const texts = useTexts();
  if (targets.length === 0) return null;
  return (
    <div className="assistant-nav-targets">
      {targets.map((target, index) => (
        <Button key={`${target.kind}/${target.tab ?? ''}/${target.subtab ?? ''}/${index}`} size="small" disabled={navigate === null} onClick={() => navigate?.(target)}>
          {navigationLabelText(target.label, texts)}
        </Button>
      ))}
    </div>
  );
}

function AssistantMessage({ message, retry, navigate }: { message: StoredMessage; retry: (() => void) | null; navigate: AssistantNavigate | null }) {
  const { t } = useTexts();
  const errorText = useStoredErrorText();
  const reasoning = message.reasoningContent ?? '';
  return (
    <article className={`assistant-message assistant-message-assistant assistant-status-${message.status}`} data-message-id={message.id} aria-label={t('assistant_answer')}>
      {reasoning !== '' ? <Reasoning text={reasoning} /> : null}
      {message.content !== '' ? <div className="assistant-answer"><AssistantMarkdown source={message.content} /></div> : null}
      <ToolTraces traces={message.toolTraces} />
      {message.status === 'streaming' ? <div className="assistant-streaming" role="status">{t('assistant_streaming')}</div> : null}
      {message.errorMessage !== null && message.status !== 'streaming' ? (
        <div className={`assistant-message-error${message.status === 'cancelled' ? ' assistant-message-stopped' : ''}`}>{errorText(message.errorMessage)}</div>
      ) : null}
      <NavigationButtons targets={message.navTargets} navigate={navigate} />
      {retry !== null ? (
        <div className="assistant-message-actions">
          <Button size="small" onClick={retry}>{t('assistant_retry')}</Button>
        </div>
      ) : null}
    </article>
  );
}

function MessageList({ messages, retryId, onRetry, navigate }: { messages: readonly StoredMessage[]; retryId: string | null; onRetry(id: string): void; navigate: AssistantNavigate | null }) {
  const { t } = useTexts();
  const end = useRef<HTMLDivElement | null>(null);
  const last = messages[messages.length - 1];
  const tail = last === undefined ? '' : `${last.id}:${last.content.length}:${last.toolTraces.length}`;
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [tail]);
  return (
    <div className="assistant-messages" role="log" aria-label={t('assistant_messages')}>
      {messages.length === 0 ? <div className="assistant-empty">{t('assistant_empty_conversation')}</div> : null}
      {messages.map((m) => {
        // A tool's result is shown as its call's trace on the answer that asked for it.
        if (m.role === 'tool') return null;
        if (m.role === 'user') {
          return (
            <article key={m.id} className="assistant-message assistant-message-user" data-message-id={m.id} aria-label={t('assistant_you')}>
              <div className="assistant-user-text">{m.content}</div>
            </article>
          );
        }
        return <AssistantMessage key={m.id} message={m} navigate={navigate} retry={m.id === retryId ? () => onRetry(m.id) : null} />;
      })}
      <div ref={end} />
    </div>
  );
}

// ---- the composer -------------------------------------------------------------------------------

function Composer({ settings, options, running, canSend, unusable, onOptions, onSend, onStop }: {
  settings: AiAssistantSettingsView | null;
  options: TurnOptions | null;
  running: boolean;
  canSend: boolean;
  // Why nothing can be sent, shown in the disabled field.
  unusable: string | null;
  onOptions(change: Partial<TurnOptions>): void;
  onSend(prompt: string): Promise<boolean>;
  onStop(): void;
}) {
  const { t } = useTexts();
  const [prompt, setPrompt] = useState('');
  const [sending, setSending] = useState(false);
  const field = useRef<HTMLTextAreaElement | null>(null);
  // Not before the turn's options are read: a send then would be refused without a word.
  const sendable = canSend && options !== null && !running && !sending && prompt.trim() !== '';

  const send = async () => {
    if (!sendable) return;
    setSending(true);
    const sent = await onSend(prompt);
    setSending(false);
    // A refused message stays in the field to be sent again.
    if (sent) setPrompt('');
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    void send();
  };

  const insert = (text: string) => {
    const element = field.current;
    const next = insertIntoPrompt(prompt, text, element?.selectionStart ?? null, element?.selectionEnd ?? null);
    setPrompt(next.prompt);
    requestAnimationFrame(() => {
      const now = field.current;
      if (now === null) return;
      now.focus();
      now.setSelectionRange(next.caret, next.caret);
    });
  };

  const models = settings?.availableModels ?? [];
  const modelOptions = models.map((m) => ({ value: m.id, label: m.id }));
  if (options !== null && options.model !== '' && !models.some((m) => m.id === options.model)) modelOptions.push({ value: options.model, label: options.model });

  return (
    <div className="assistant-composer">
      <Input.TextArea
        ref={(instance) => {
          field.current = instance?.resizableTextArea?.textArea ?? null;
        }}
        className="assistant-prompt"
        aria-label={t('assistant_prompt')}
        placeholder={unusable ?? t('assistant_prompt_placeholder')}
        title={unusable ?? undefined}
        autoSize={{ minRows: 2, maxRows: 8 }}
        value={prompt}
        disabled={!canSend}
        onChange={(event) => setPrompt(event.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="assistant-composer-bar">
        <Select<string>
          size="small"
          className="assistant-model"
          aria-label={t('assistant_model')}
          value={options?.model}
          options={modelOptions}
          disabled={options === null}
          popupMatchSelectWidth={false}
          onChange={(model) => onOptions({ model })}
        />
        <span className="assistant-option">
          <Switch
            size="small"
            checked={options?.thinkingEnabled ?? false}
            disabled={options === null}
            aria-label={t('assistant_thinking')}
            onChange={(on) => onOptions({ thinkingEnabled: on })}
          />
          <span aria-hidden="true">{t('assistant_thinking')}</span>
        </span>
        <Select<ReasoningEffort>
          size="small"
          className="assistant-effort"
          aria-label={t('assistant_effort')}
          value={options?.reasoningEffort}
          disabled={options === null || !options.thinkingEnabled}
          options={REASONING_EFFORTS.map((effort) => ({ value: effort, label: t(`ai_assistant_effort_${effort}` as TextKey) }))}
          onChange={(effort) => onOptions({ reasoningEffort: effort })}
        />
        <span className="assistant-scope" role="group" aria-label={t('assistant_scope')}>
          <button type="button" className="assistant-scope-choice" aria-pressed={options?.guideOnly === false} disabled={options === null} onClick={() => onOptions({ guideOnly: false })}>
            {t('assistant_scope_permissions')}
          </button>
          <button type="button" className="assistant-scope-choice" aria-pressed={options?.guideOnly === true} disabled={options === null} onClick={() => onOptions({ guideOnly: true })}>
            {t('assistant_scope_guide')}
          </button>
        </span>
        <TemplatePicker onInsert={insert} disabled={!canSend} />
        <span className="assistant-composer-spacer" />
        {running ? (
          <Button key="stop" size="small" danger onClick={onStop}>{t('assistant_stop')}</Button>
        ) : (
          <Button key="send" size="small" type="primary" loading={sending} disabled={!sendable} onClick={() => void send()}>{t('assistant_send')}</Button>
        )}
      </div>
    </div>
  );
}

// ---- the view -----------------------------------------------------------------------------------

export default function AiAssistantView(_props: BrowseViewProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, language } = texts;
  const navigate = useAssistantNavigation();
  const { notice, show, showError, closeNotice } = useNotice();
  const [settings, setSettings] = useState<AiAssistantSettingsView | null>(null);
  const [archived, setArchived] = useState(false);
  const [page, setPage] = useState<ConversationPage | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [stored, setStored] = useState<StoredMessage[]>([]);
  const [stream, setStream] = useState<StreamState>(EMPTY_STREAM);
  const [options, setOptions] = useState<TurnOptions | null>(null);
  const [busy, setBusy] = useState(false);
  const [settingsDismissed, setSettingsDismissed] = useState(false);
  const live = useRef(true);
  // The conversation on screen and the newest read of it and of the list, so older answers are dropped.
  const selected = useRef<string | null>(null);
  const readSerial = useRef(0);
  const listSerial = useRef(0);
  const archivedRef = useRef(false);
  // Whether the composer's options were chosen by hand for the conversation on screen.
  const optionsTouched = useRef(false);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const readList = useCallback(() => {
    listSerial.current += 1;
    const serial = listSerial.current;
    client.listAiAssistantConversations({ archived: archivedRef.current }).then((next) => {
      if (live.current && serial === listSerial.current) setPage(next);
    }, (error: unknown) => {
      if (live.current && serial === listSerial.current) showError(error);
    });
  }, [client, showError]);

  // `turnError`: the error a turn ended with; shown when no stored answer carries it.
  const readConversation = useCallback((id: string, turnError?: string) => {
    readSerial.current += 1;
    const serial = readSerial.current;
    client.getAiAssistantConversation(id).then((detail) => {
      if (!live.current || serial !== readSerial.current || selected.current !== id) return;
      setStored(detail.messages);
      setStream((before) => pruneStored(before, detail.messages));
      if (!optionsTouched.current) setOptions(optionsOf(detail.conversation));
      if (turnError !== undefined && !answeredAfterLastUser(detail.messages)) show('error', (shown: Texts) => errorDetail(new CommandError('', turnError), shown));
    }, (error: unknown) => {
      if (live.current && serial === readSerial.current && selected.current === id) showError(error);
    });
  }, [client, show, showError]);

  // What the subscriptions call, current at each render, so that they never end and start again
  // (an event sent in between would be lost).
  const reactions = useRef({ readConversation, readList, showError });
  reactions.current = { readConversation, readList, showError };

  // The settings and their changes; the turns' stream from the view's first render on.
  useEffect(() => {
    client.getAiAssistantSettings().then((next) => {
      if (live.current) setSettings(next);
    }, (error: unknown) => {
      if (live.current) reactions.current.showError(error);
    });
    const offSettings = client.events.on('ai-assistant-settings-changed', (next) => {
      if (!live.current) return;
      setSettings(next);
      setSettingsDismissed(false);
    });
    const offStream = client.events.on('ai-assistant-stream', (event) => {
      if (!live.current) return;
      setStream((before) => applyStreamEvent(before, event));
      const open = selected.current === event.conversationId;
      const { readConversation: read, readList: list } = reactions.current;
      if (event.kind === 'step_persisted' && open) read(event.conversationId);
      if (event.kind === 'turn_completed') {
        if (open) read(event.conversationId, event.error);
        list();
      }
    });
    return () => {
      offSettings();
      offStream();
    };
  }, [client]);

  useEffect(() => {
    archivedRef.current = archived;
    readList();
  }, [archived, readList]);

  // New conversations start from the settings' defaults.
  useEffect(() => {
    if (selectedId === null && settings !== null && !optionsTouched.current) setOptions(optionsOf(settings));
  }, [selectedId, settings]);

  const select = useCallback((id: string | null) => {
    selected.current = id;
    optionsTouched.current = false;
    readSerial.current += 1;
    setSelectedId(id);
    setStored([]);
    if (id !== null) readConversation(id);
    else setOptions(settings !== null ? optionsOf(settings) : null);
  }, [readConversation, settings]);

  const messages = useMemo(() => shownMessages(stored, stream, selectedId), [stored, stream, selectedId]);
  const turn = selectedId !== null ? stream.turns[selectedId] : undefined;
  const last = messages[messages.length - 1];
  // A turn known to run, or an answer still streaming that this view did not see start.
  const running = turn?.running === true || (turn === undefined && last?.role === 'assistant' && last.status === 'streaming');
  const retryId = running ? null : retryableMessageId(stored);
  const usable = settings !== null && settings.enabled && settings.hasApiKey;

  const startTurn = async (prompt: string, retryMessageId?: string): Promise<boolean> => {
    if (options === null) return false;
    closeNotice();
    const from = selected.current;
    try {
      const result = await client.sendAiAssistantMessage({
        ...(selectedId !== null ? { conversationId: selectedId } : {}),
        prompt,
        ...(retryMessageId !== undefined ? { retryMessageId } : {}),
        model: options.model,
        thinkingEnabled: options.thinkingEnabled,
        reasoningEffort: options.reasoningEffort,
        guideOnly: options.guideOnly,
        lang: turnLanguage(language),
      });
      if (!live.current) return true;
      setStream((before) => noteTurnStarted(before, result.conversationId, result.turnId));
      // A new conversation is the one on screen now, unless the person has moved on meanwhile.
      if (from === null && selected.current === null) {
        selected.current = result.conversationId;
        setSelectedId(result.conversationId);
      }
      if (selected.current === result.conversationId) {
        optionsTouched.current = false;
        readConversation(result.conversationId);
      }
      readList();
      return true;
    } catch (error) {
      if (live.current) showError(error);
      return false;
    }
  };

  const stop = () => {
    if (selectedId === null) return;
    client.cancelAiAssistantMessage(selectedId).catch((error: unknown) => {
      if (live.current) showError(error);
    });
  };

  // One change of the list; the list is read again after it, whatever the answer.
  const change = async (work: () => Promise<unknown>) => {
    setBusy(true);
    closeNotice();
    try {
      await work();
    } catch (error) {
      if (live.current) showError(error);
    } finally {
      if (live.current) {
        setBusy(false);
        readList();
      }
    }
  };

  const saveCompact = (compact: boolean) => {
    client.updateAiAssistantSettings({ sidebarCompact: compact }).then((next) => {
      if (live.current) setSettings(next);
    }, (error: unknown) => {
      if (live.current) showError(error);
    });
  };

  // Why the assistant cannot be used now; null while it can (or its settings are not read yet).
  const unusable = settings === null || usable ? null : t(settings.keyStoreProblem !== undefined
    ? (settings.keyStoreProblem === 'locked' ? 'assistant_keyring_locked' : 'assistant_keyring_unavailable')
    : settings.hasApiKey ? 'assistant_disabled' : 'assistant_no_key');
  const settingsNotice: NoticeModel | null = unusable === null || settingsDismissed ? null : {
    serial: 0,
    tone: 'info',
    text: unusable,
    ...(navigate !== null ? {
      action: { label: t('assistant_open_settings'), run: () => navigate({ kind: 'settings', tab: 'ai_assistant', label: t('assistant_settings_label') }) },
    } : {}),
  };

  return (
    <div className="assistant-view">
      <ConversationSidebar
        page={page}
        archived={archived}
        compact={settings?.sidebarCompact ?? false}
        selectedId={selectedId}
        busy={busy}
        unusable={unusable}
        onArchiveView={setArchived}
        onCompact={saveCompact}
        onSelect={select}
        onRename={(id, title) => void change(() => client.updateAiAssistantConversation(id, { title }))}
        onPin={(c) => void change(() => client.updateAiAssistantConversation(c.id, { pinned: c.pinnedAtMs === null }))}
        onArchive={(c) => void change(() => client.updateAiAssistantConversation(c.id, { archived: c.archivedAtMs === null }))}
        onDelete={(id) => void change(async () => {
          await client.deleteAiAssistantConversation(id);
          if (selected.current === id) select(null);
        })}
      />
      <section className="assistant-main" aria-label={t('browse_assistant')}>
        <InlineNotice notice={settingsNotice} onClose={() => setSettingsDismissed(true)} timeoutMs={STAYS} />
        <MessageList messages={messages} retryId={retryId} onRetry={(id) => void startTurn('', id)} navigate={navigate} />
        <InlineNotice notice={notice} onClose={closeNotice} />
        <Composer
          settings={settings}
          options={options}
          running={running}
          canSend={usable}
          unusable={unusable}
          onOptions={(next) => {
            optionsTouched.current = true;
            setOptions((before) => (before === null ? before : { ...before, ...next }));
          }}
          onSend={(prompt) => startTurn(prompt)}
          onStop={stop}
        />
      </section>
    </div>
  );
}
