// The drawer's transfers: files sent to chosen members (picked in the open dialog or dropped on
// the drawer), the progress of each send with pause, resume and cancel, and the files arriving.
import type { LanSectionProps } from './sectionProps';

export default function TransfersSection(_props: LanSectionProps) {
  return null;
}
