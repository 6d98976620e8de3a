// Test support: the application services' screens (the introduction, the tips, the notifications
// and About settings, the start's update check), the record drawer whose copies count towards the
// copy tip, and the contexts they read, from one bundle so the test and the components share them.
export { OnboardingProvider, OnboardingTip, tipShown, useOnboarding } from '../src/onboarding/onboarding';
export { default as OnboardingDialog } from '../src/onboarding/OnboardingDialog';
export { default as OnboardingSettings } from '../src/settings/OnboardingSettings';
export { default as NotificationServiceSection } from '../src/settings/NotificationServiceSection';
export { default as AboutSection } from '../src/settings/AboutSection';
export { default as AppServiceNotices } from '../src/pages/AppServiceNotices';
export { default as FullscreenDrawer } from '../src/drawer/FullscreenDrawer';
export { notifiesDesktop } from '../src/settings/systemNotifications';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
