// The rendered answer. Its links never navigate the window: a click on a web or mail link opens
// it in the system's default application, and other links do nothing.
import { useCallback, useMemo, type CSSProperties, type MouseEvent } from 'react';
import theme from 'antd/es/theme';
import 'katex/dist/katex.min.css';
import './markdownPreview.css';
import { useClient } from '../client/context';
import { isOpenableLink, renderMarkdown } from './render';
import type { MarkdownPreviewProps } from './AssistantMarkdown';

export default function MarkdownPreview({ source }: MarkdownPreviewProps) {
  const client = useClient();
  const { token } = theme.useToken();
  const html = useMemo(() => renderMarkdown(source), [source]);

  const linkOf = (event: MouseEvent<HTMLDivElement>): HTMLAnchorElement | null => {
    const target = event.target as Element | null;
    const link = target?.closest?.('a');
    return link && event.currentTarget.contains(link) ? link : null;
  };
  const onClick = useCallback((event: MouseEvent<HTMLDivElement>) => {
    const link = linkOf(event);
    if (link === null) return;
    event.preventDefault();
    const href = link.getAttribute('href');
    // The opener's own refusal (a scheme it does not allow) leaves the answer as it is.
    if (isOpenableLink(href)) client.openUrl(href.trim()).catch(() => {});
  }, [client]);
  // A middle click would open the link in a new web view.
  const onAuxClick = useCallback((event: MouseEvent<HTMLDivElement>) => {
    if (linkOf(event) !== null) event.preventDefault();
  }, []);

  const style = {
    '--md-text': token.colorText,
    '--md-muted': token.colorTextSecondary,
    '--md-link': token.colorLink,
    '--md-border': token.colorBorderSecondary,
    '--md-code-bg': token.colorFillTertiary,
    '--md-font-code': token.fontFamilyCode,
  } as CSSProperties;
  return <div className="markdown-preview" style={style} onClick={onClick} onAuxClick={onAuxClick} dangerouslySetInnerHTML={{ __html: html }} />;
}
