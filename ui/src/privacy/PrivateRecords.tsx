// A private record of the drawer's list (why it is private, its masked preview) and its review:
// the unmasked text and image, with the private mark kept or removed.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Spin from 'antd/es/spin';
import Tag from 'antd/es/tag';
import theme from 'antd/es/theme';
import { useEffect, useState, type CSSProperties } from 'react';
import { useClient } from '../client/context';
import { PRIVATE_TAG, REDACTION_MARK, type PrivateRecordEntry, type RedactedSegment } from '../client/privacy';
import { useTexts, type TextKey } from '../i18n/catalog';
import { noticeText, type NoticeText } from '../views/noticeText';
import { useErrorDetail } from '../views/useErrorText';
import { privacyCategoryLabel, privacyRuleLabel } from './logic';

const KNOWN_REASONS: ReadonlySet<string> = new Set([
  'rules', 'model', 'combined', 'manual', 'dismissed', 'clear',
  'unreadable', 'model_pending', 'batch_pending', 'model_error', 'review_required', 'too_large',
]);

function useReasonText() {
  const { t, tf } = useTexts();
  return (reason: string) => (KNOWN_REASONS.has(reason) ? t(`privacy_reason_${reason}` as TextKey) : tf('privacy_reason_other', { reason }));
}

function formatDay(ms: number | null, undated: string): string {
  if (ms === null) return undated;
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A masked text: concealed pieces show as a mark of their own, never with their text.
export function MaskedPreview({ segments }: { segments: readonly RedactedSegment[] }) {
  const { t } = useTexts();
  const { token } = theme.useToken();
  const mask: CSSProperties = { background: token.colorFillSecondary, color: token.colorTextSecondary, borderRadius: 3, padding: '0 3px' };
  return (
    <div className="privacy-preview" style={{ whiteSpace: 'pre-wrap', wordBreak: 'break-word', maxHeight: 96, overflow: 'hidden' }}>
      {segments.map((s, i) => (s.concealed
        ? <span key={i} className="privacy-concealed" aria-label={t('privacy_concealed')} style={mask}>{REDACTION_MARK}</span>
        : <span key={i}>{s.text}</span>))}
    </div>
  );
}

type Preview = { phase: 'loading' } | { phase: 'ready'; segments: RedactedSegment[] | null } | { phase: 'error'; message: string };

export function PrivateRecordRow({ entry, onReview }: { entry: PrivateRecordEntry; onReview(): void }) {
  const client = useClient();
  const { t, tf } = useTexts();
  const detail = useErrorDetail();
  const reasonText = useReasonText();
  const { token } = theme.useToken();
  const [preview, setPreview] = useState<Preview>({ phase: 'loading' });
  useEffect(() => {
    let live = true;
    client.privacyTextPreview(entry.kind, entry.id).then(
      (segments) => live && setPreview({ phase: 'ready', segments }),
      (error) => live && setPreview({ phase: 'error', message: tf('privacy_preview_failed', { error: detail(error) }) }),
    );
    return () => {
      live = false;
    };
  }, [client, entry.kind, entry.id, detail, tf]);
  const muted: CSSProperties = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const rules = entry.matches?.rules ?? [];
  return (
    <li className="privacy-record" data-record={`${entry.kind}:${entry.id}`} style={{ border: `1px solid ${token.colorBorderSecondary}`, borderRadius: token.borderRadius, padding: token.paddingXS }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS, flexWrap: 'wrap' }}>
        <Tag>{t(`privacy_kind_${entry.kind}` as TextKey)}</Tag>
        <span style={muted}>{formatDay(entry.marked_at_ms, t('privacy_undated'))}</span>
        <Tag className="privacy-reason" color="processing">{reasonText(entry.reason)}</Tag>
        <span style={{ flex: 1 }} />
        <Button size="small" className="privacy-review-open" onClick={onReview}>{t('privacy_review')}</Button>
      </div>
      {entry.categories.length > 0 ? <div className="privacy-categories" style={muted}>{tf('privacy_categories', { categories: [...new Set(entry.categories.map((c) => privacyCategoryLabel(c, t as (key: string) => string)))].join(t('privacy_list_separator')) })}</div> : null}
      {rules.length > 0 ? <div className="privacy-rules" style={muted}>{tf('privacy_rules_matched', { rules: rules.map((r) => privacyRuleLabel(r, t as (key: string) => string)).join(t('privacy_list_separator')) })}</div> : null}
      {preview.phase === 'loading' ? <div style={muted}>{t('privacy_preview_loading')}</div> : null}
      {preview.phase === 'error' ? <div style={{ ...muted, color: token.colorError }}>{preview.message}</div> : null}
      {preview.phase === 'ready' ? (preview.segments === null
        ? <div className="privacy-preview-none" style={muted}>{t('privacy_preview_none')}</div>
        : <MaskedPreview segments={preview.segments} />) : null}
    </li>
  );
}

type Content = { phase: 'loading' } | { phase: 'ready'; text: string; imageUrl: string | null } | { phase: 'error'; message: string };

// The unmasked content of one private record, with the mark kept or removed: removing it sets the
// record's tags without the private tag (the person's own decision, which later checks respect).
export function ReviewPanel({ entry, onDone, onClose }: { entry: PrivateRecordEntry; onDone(message: NoticeText): void; onClose(): void }) {
  const client = useClient();
  const { t, tf } = useTexts();
  const detail = useErrorDetail();
  const { token } = theme.useToken();
  const [content, setContent] = useState<Content>({ phase: 'loading' });
  const [saving, setSaving] = useState<'keep' | 'remove' | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    let url: string | null = null;
    (async () => {
      try {
        const found = await client.privacyRecordContent(entry.kind, entry.id);
        let imageUrl: string | null = null;
        if (found.image_asset_file_pk !== undefined) {
          const bytes = await client.readImageAsset(found.image_asset_file_pk);
          if (!live) return;
          url = URL.createObjectURL(new Blob([bytes as BlobPart]));
          imageUrl = url;
        }
        if (live) setContent({ phase: 'ready', text: found.text, imageUrl });
      } catch (error) {
        if (live) setContent({ phase: 'error', message: tf('privacy_review_failed', { error: detail(error) }) });
      }
    })();
    return () => {
      live = false;
      if (url !== null) URL.revokeObjectURL(url);
    };
  }, [client, entry.kind, entry.id, detail, tf]);

  const decide = async (keep: boolean) => {
    if (saving !== null) return;
    setSaving(keep ? 'keep' : 'remove');
    setFailure(null);
    try {
      // The tags as stored now: the list does not carry them, and another change may have come.
      const states = await client.privacyRecordStates(entry.kind, [entry.id]);
      const stored = Object.hasOwn(states, entry.id) ? states[entry.id]?.tagIds ?? [] : [];
      const others = stored.filter((id) => id !== PRIVATE_TAG);
      // A record still marked is kept as it is; one unmarked meanwhile is marked again.
      if (!keep || !stored.includes(PRIVATE_TAG)) await client.setRecordTags(entry.kind, entry.id, keep ? [...others, PRIVATE_TAG] : others);
      onDone(noticeText(keep ? 'privacy_review_kept' : 'privacy_review_removed'));
    } catch (error) {
      setFailure(tf('privacy_review_save_failed', { error: detail(error) }));
      setSaving(null);
    }
  };

  return (
    <section className="privacy-review" aria-label={t('privacy_review_title')} style={{ border: `1px solid ${token.colorPrimaryBorder}`, borderRadius: token.borderRadius, padding: token.paddingSM, display: 'flex', flexDirection: 'column', gap: token.marginXS }}>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
        <span style={{ fontWeight: 600 }}>{t('privacy_review_title')}</span>
        <Button size="small" type="text" onClick={onClose}>{t('privacy_review_close')}</Button>
      </div>
      <div style={{ color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>{t('privacy_review_hint')}</div>
      {content.phase === 'loading' ? <Spin size="small" /> : null}
      {content.phase === 'error' ? <Alert type="error" showIcon title={content.message} /> : null}
      {content.phase === 'ready' ? (
        <>
          {content.imageUrl !== null ? <img className="privacy-review-image" src={content.imageUrl} alt={t('privacy_review_image')} style={{ maxWidth: '100%', maxHeight: 240, objectFit: 'contain' }} /> : null}
          <pre className="privacy-review-text" style={{ whiteSpace: 'pre-wrap', wordBreak: 'break-word', margin: 0, maxHeight: 240, overflow: 'auto', fontFamily: 'inherit', background: token.colorFillQuaternary, padding: token.paddingXS, borderRadius: token.borderRadiusSM }}>{content.text}</pre>
        </>
      ) : null}
      {failure !== null ? <Alert type="error" showIcon title={failure} /> : null}
      <div style={{ display: 'flex', gap: token.marginXS }}>
        <Button size="small" type="primary" className="privacy-review-keep" loading={saving === 'keep'} disabled={saving !== null && saving !== 'keep'} onClick={() => void decide(true)}>{t('privacy_review_keep')}</Button>
        <Button size="small" danger className="privacy-review-remove" loading={saving === 'remove'} disabled={saving !== null && saving !== 'remove'} onClick={() => void decide(false)}>{t('privacy_review_remove')}</Button>
      </div>
    </section>
  );
}
