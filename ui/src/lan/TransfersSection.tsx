// (Being written.) One section of the LAN sync drawer.
import type { LanSectionProps } from './sectionProps';

export default function TransfersSection(_props: LanSectionProps) {
  return null;
}
