// The record rows' icons: each drawn once as an image (a mask in the text colour) by a class of its
// own, so a row holds one empty element per icon. An inline SVG per icon (its root and paths, the
// paths' parsing) made every new row several elements heavier to style, lay out and paint while
// scrolling.
import HolderOutlinedIcon from '@ant-design/icons-svg/es/asn/HolderOutlined';
import StarFilledIcon from '@ant-design/icons-svg/es/asn/StarFilled';
import StarOutlinedIcon from '@ant-design/icons-svg/es/asn/StarOutlined';
import PushpinFilledIcon from '@ant-design/icons-svg/es/asn/PushpinFilled';
import PushpinOutlinedIcon from '@ant-design/icons-svg/es/asn/PushpinOutlined';
import DeleteOutlinedIcon from '@ant-design/icons-svg/es/asn/DeleteOutlined';
import FileOutlinedIcon from '@ant-design/icons-svg/es/asn/FileOutlined';
import FileTextOutlinedIcon from '@ant-design/icons-svg/es/asn/FileTextOutlined';

interface IconNode {
  tag: string;
  attrs: Readonly<Record<string, string>>;
  children?: readonly IconNode[];
}
const escapeAttribute = (value: string) => value.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
function svgText(node: IconNode, root = false): string {
  const attrs = { ...(root ? { xmlns: 'http://www.w3.org/2000/svg' } : {}), ...node.attrs };
  const text = Object.entries(attrs).map(([name, value]) => ` ${name}="${escapeAttribute(value)}"`).join('');
  return `<${node.tag}${text}>${(node.children ?? []).map((child) => svgText(child)).join('')}</${node.tag}>`;
}
const ICON_DEFINITIONS = {
  starFilled: StarFilledIcon,
  starOutlined: StarOutlinedIcon,
  pinFilled: PushpinFilledIcon,
  pinOutlined: PushpinOutlinedIcon,
  delete: DeleteOutlinedIcon,
  file: FileOutlinedIcon,
  fileText: FileTextOutlinedIcon,
  holder: HolderOutlinedIcon,
} as const satisfies Record<string, { icon: unknown; name: string }>;
export type RowIconName = keyof typeof ICON_DEFINITIONS;
const ICON_STYLE_ID = 'record-row-icons';

// The icons' style sheet, put into the document once.
export function installRowIconStyles(doc: Document | undefined = typeof document === 'undefined' ? undefined : document): void {
  if (doc === undefined || doc.getElementById(ICON_STYLE_ID) !== null) return;
  const style = doc.createElement('style');
  style.id = ICON_STYLE_ID;
  style.textContent = Object.entries(ICON_DEFINITIONS).map(([name, definition]) => {
    const url = `url("data:image/svg+xml,${encodeURIComponent(svgText(definition.icon as IconNode, true))}")`;
    return `.record-icon-${name}{-webkit-mask-image:${url};mask-image:${url}}`;
  }).join('\n');
  doc.head.appendChild(style);
}

// The classes of the element that shows icon `name`.
export function rowIconClass(name: RowIconName): string {
  return `anticon anticon-${ICON_DEFINITIONS[name].name} record-icon record-icon-${name}`;
}
