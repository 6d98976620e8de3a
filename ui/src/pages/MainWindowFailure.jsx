// The main window's failure page and the error boundary around the application page.
import { Component, useLayoutEffect, useState } from 'react';
import ConfigProvider from 'antd/es/config-provider';
import { Alert, Button, Flex } from '../chunks/components.js';
import { invoke } from '../shell/core.js';
import { reportAppDiagnostic } from '../shell/reporter.js';
import { darkTheme } from '../shell/appearance.js';
import { t } from '../i18n/texts.js';
import { removeFirstFrame } from '../boot/firstFrame';

export default function MainWindowFailure() {
  // The key of the text of the last failed action.
  const [failedKey, setFailedKey] = useState(null);
  // Drawn in place of the page: the window's first frame, which only the page takes away, goes too.
  useLayoutEffect(() => removeFirstFrame(document), []);
  const openLogFolder = () => {
    invoke('open_capture_diagnostics_folder').catch(() => setFailedKey('diagnostics_open_folder_failed'));
  };
  const hideToTray = () => {
    invoke('hide_main_window').catch(() => setFailedKey('msg_window_hide_failed'));
  };
  return (
    <ConfigProvider theme={darkTheme()}>
      <main className="main-window-failure">
        <Alert
          type="error"
          showIcon
          title={t('main_window_failed')}
          description={
            <Flex vertical gap="middle">
              <span>{t(failedKey ?? 'main_window_failed_hint')}</span>
              <Flex wrap gap="small">
                <Button type="primary" onClick={() => window.location.reload()}>{t('reload_interface')}</Button>
                <Button onClick={openLogFolder}>{t('open_log_directory')}</Button>
                <Button onClick={hideToTray}>{t('hide_to_tray')}</Button>
              </Flex>
            </Flex>
          }
        />
      </main>
    </ConfigProvider>
  );
}

export class MainWindowBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { failed: false };
  }

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error) {
    reportAppDiagnostic('frontend_render', error);
  }

  render() {
    return this.state.failed ? <MainWindowFailure /> : this.props.children;
  }
}
