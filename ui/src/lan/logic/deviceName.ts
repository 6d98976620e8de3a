// The rule a device name must meet before it is sent, the same the native side applies: trimmed
// of Unicode white space at both ends, not empty, at most 64 characters (code points), none of
// them a control character (U+0000–U+001F, U+007F–U+009F).
import { LAN_DEVICE_NAME_MAX } from '../../client/lan';

export const DEVICE_NAME_MAX = LAN_DEVICE_NAME_MAX;

export type DeviceNameProblem = 'empty' | 'tooLong' | 'control' | 'invalid';

export interface DeviceNameCheck {
  // The name as it would be stored: the text without its surrounding white space.
  name: string;
  // Its length in characters as the rule counts them.
  length: number;
  problem: DeviceNameProblem | null;
}

// The White_Space characters the native trim removes.
function isWhiteSpace(cp: number): boolean {
  return cp === 0x20 || (cp >= 0x09 && cp <= 0x0d) || cp === 0x85 || cp === 0xa0 || cp === 0x1680 ||
    (cp >= 0x2000 && cp <= 0x200a) || cp === 0x2028 || cp === 0x2029 || cp === 0x202f || cp === 0x205f || cp === 0x3000;
}

function isControl(cp: number): boolean {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

// Checks a typed name; `problem` is null when it may be sent.
export function checkDeviceName(text: string): DeviceNameCheck {
  const points = [...text];
  let start = 0;
  let end = points.length;
  while (start < end && isWhiteSpace(points[start]!.codePointAt(0)!)) start += 1;
  while (end > start && isWhiteSpace(points[end - 1]!.codePointAt(0)!)) end -= 1;
  const kept = points.slice(start, end);
  const name = kept.join('');
  const length = kept.length;
  let problem: DeviceNameProblem | null = null;
  if (length === 0) problem = 'empty';
  // A lone surrogate cannot be written as UTF-8: the native side would refuse the text.
  else if (kept.some((ch) => { const cp = ch.codePointAt(0)!; return cp >= 0xd800 && cp <= 0xdfff; })) problem = 'invalid';
  else if (kept.some((ch) => isControl(ch.codePointAt(0)!))) problem = 'control';
  else if (length > DEVICE_NAME_MAX) problem = 'tooLong';
  return { name, length, problem };
}
