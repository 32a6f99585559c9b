import { createApp } from 'vue';
import '../../design-system/tokens/tokens.css';
import '../../design-system/tokens/base.css';
import App from './App.vue';
import { useChatSession } from './chat/chatSession';
import { preloadMarkdownWhenIdle } from './chat/markdownPreload';
import { mainWindow } from './framework';
import { provideShellChat } from './shell/chatPort';
import { useTheme } from './bindings/theme';
import { warmVault } from './bindings/vaultAuth';

warmVault();
useTheme().init();
provideShellChat(useChatSession());
createApp(App).mount('#app');
preloadMarkdownWhenIdle();
// Only a browser under automation (end-to-end tests) loads the probes of the
// data modules; navigator.webdriver cannot be set by the page, and ordinary
// runs never fetch the module.
if (navigator.webdriver) {
  import('./automation/probes')
    .then((probes) => probes.installProbes())
    .catch((error: unknown) => console.error('automation probes failed to load:', error));
}
if (window.webkit?.messageHandlers?.tirn) {
  // The backend creates the window hidden; it also shows it 3 s after start in any case.
  mainWindow.show().catch((error: unknown) => console.error('window show (main trigger) failed:', error));
}
