// The About settings: the running version and the update check with the notes of the newer
// versions. The notes are the update service's texts and are shown as plain text only.
import { useEffect, useState } from 'react';
import Button from 'antd/es/button';
import Typography from 'antd/es/typography';
import type { UpdateCheckResult, UpdateRelease } from '../client/appServices';
import { useClient } from '../client/context';
import { useTexts } from '../i18n/catalog';
import { useErrorDetail } from '../views/useErrorText';
import { checkForUpdate, OUTCOME_TEXTS, rememberUpdateResult, useLastUpdateResult, type UpdateOutcome } from './updateCheck';

function Release({ release }: { release: UpdateRelease }) {
  const { tf } = useTexts();
  return (
    <article className="about-release" data-version={release.version} style={{ padding: '6px 0' }}>
      <Typography.Title level={5} style={{ margin: 0 }}>{tf('about_release_heading', { version: release.version, date: release.dateLabel })}</Typography.Title>
      <Typography.Paragraph style={{ margin: '2px 0 4px' }}>{release.summary}</Typography.Paragraph>
      {release.notes.length > 0 ? (
        <ul style={{ margin: 0, paddingInlineStart: 20 }}>
          {release.notes.map((note, i) => (
            <li key={i}>
              <Typography.Text strong>{note.title}</Typography.Text>
              {note.text !== '' ? <Typography.Text>{` ${note.text}`}</Typography.Text> : null}
            </li>
          ))}
        </ul>
      ) : null}
    </article>
  );
}

function ResultView({ result }: { result: UpdateCheckResult }) {
  const { t, tf } = useTexts();
  if (!result.updateAvailable) return <Typography.Text type="success" role="status">{t('about_up_to_date')}</Typography.Text>;
  return (
    <div className="about-update">
      <Typography.Text strong role="status">{tf('about_update_available', { version: result.latestVersion ?? '' })}</Typography.Text>
      {result.releases.map((release) => <Release key={release.version} release={release} />)}
      {!result.notesComplete ? <Typography.Text type="secondary" style={{ display: 'block' }}>{t('about_notes_incomplete')}</Typography.Text> : null}
    </div>
  );
}

export default function AboutSection() {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const errorDetail = useErrorDetail();
  const [version, setVersion] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  // What this section's own check found; before one, what the window's last check found.
  const [outcome, setOutcome] = useState<UpdateOutcome | null>(null);
  const last = useLastUpdateResult(client);

  useEffect(() => {
    let live = true;
    client.appVersion().then((v) => live && typeof v === 'string' && setVersion(v), () => {});
    return () => {
      live = false;
    };
  }, [client]);

  const check = async () => {
    setChecking(true);
    const next = await checkForUpdate(client, texts.language);
    if (next.kind === 'result') rememberUpdateResult(client, next.result);
    setOutcome(next);
    setChecking(false);
  };

  const shown: UpdateOutcome | null = outcome ?? (last !== null ? { kind: 'result', result: last } : null);
  const shownVersion = version ?? (shown?.kind === 'result' ? shown.result.currentVersion : null);
  return (
    <section className="about-section" aria-label={t('about_title')} style={{ padding: '6px 0' }}>
      <Typography.Title level={5} style={{ marginTop: 8 }}>{t('about_title')}</Typography.Title>
      <Typography.Paragraph className="about-version">
        {shownVersion !== null ? tf('about_version', { version: shownVersion }) : t('about_version_unknown')}
      </Typography.Paragraph>
      <Button size="small" loading={checking} onClick={() => void check()}>{t('about_check')}</Button>
      <div className="about-outcome" style={{ marginTop: 8 }}>
        {shown === null || checking ? null
          : shown.kind === 'result' ? <ResultView result={shown.result} />
          : shown.kind === 'failed' ? <Typography.Text type="danger" role="alert">{tf('about_check_failed', { error: errorDetail(shown.error) })}</Typography.Text>
          : <Typography.Text type="warning" role="alert">{t(OUTCOME_TEXTS[shown.kind])}</Typography.Text>}
      </div>
    </section>
  );
}
