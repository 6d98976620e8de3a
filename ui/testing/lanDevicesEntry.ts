// Test support: the devices and pairing sections of the LAN drawer inside a small stand-in for the
// drawer's frame (it reads both statuses on mount and whenever a section asks), from one bundle.
import ConfigProvider from 'antd/es/config-provider';
import { createElement, useCallback, useEffect, useState, type ComponentType } from 'react';
import DevicesSection from '../src/lan/DevicesSection';
import PairingSection from '../src/lan/PairingSection';
import { useClient } from '../src/client/context';
import type { LanDiscoveryStatus, LanSyncStatus } from '../src/client/lan';
import type { LanSectionProps } from '../src/lan/sectionProps';

export { DevicesSection, PairingSection };
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';

// `open` as the drawer tells the pairing whether it is shown.
export function SectionFrame({ section, open }: { section: 'devices' | 'pairing'; open?: boolean }) {
  const client = useClient();
  const [status, setStatus] = useState<LanSyncStatus | null>(null);
  const [discovery, setDiscovery] = useState<LanDiscoveryStatus | null>(null);
  const reread = useCallback(() => {
    void client.getLanSyncStatus().then(setStatus);
    void client.getLanDiscoveryStatus().then(setDiscovery);
  }, [client]);
  const applyStatus = useCallback((next: LanSyncStatus) => {
    setStatus(next);
    reread();
  }, [reread]);
  useEffect(reread, [reread]);
  if (status === null) return null;
  const Section: ComponentType<LanSectionProps & { open?: boolean }> = section === 'devices' ? DevicesSection : PairingSection;
  // Without motion a closed dialog leaves at once: happy-dom never ends an animation.
  return createElement(ConfigProvider, { theme: { token: { motion: false } } },
    createElement(Section, { status, discovery, applyStatus, reread, compact: false, ...(open === undefined ? {} : { open }) }));
}
