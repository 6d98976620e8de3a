// The try of a connection from the settings as they are typed: what it checks, its button, and
// the one line of its outcome (a status when it worked, an alert when it did not), each with the
// section's own class.
import Button from 'antd/es/button';
import Typography from 'antd/es/typography';
import theme from 'antd/es/theme';

export type TestOutcome = { ok: boolean; text: string };

export interface TestConnectionRowProps {
  classes: { button: string; ok: string; failed: string };
  hint: string;
  label: string;
  testing: boolean;
  outcome: TestOutcome | null;
  onTest(): void;
}

export default function TestConnectionRow({ classes, hint, label, testing, outcome, onTest }: TestConnectionRowProps) {
  const { token } = theme.useToken();
  return (
    <>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        <span style={{ color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>{hint}</span>
        <Button className={classes.button} size="small" loading={testing} onClick={onTest}>{label}</Button>
      </div>
      {outcome !== null ? (
        <Typography.Text
          className={outcome.ok ? classes.ok : classes.failed}
          type={outcome.ok ? 'success' : 'danger'}
          role={outcome.ok ? 'status' : 'alert'}
          style={{ display: 'block', fontSize: token.fontSizeSM }}
        >
          {outcome.text}
        </Typography.Text>
      ) : null}
    </>
  );
}
