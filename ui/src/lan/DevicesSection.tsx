// (Being written.) One section of the LAN sync drawer.
import type { LanSectionProps } from './sectionProps';

export default function DevicesSection(_props: LanSectionProps) {
  return null;
}
