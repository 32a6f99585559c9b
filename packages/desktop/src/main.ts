import { createApp } from 'vue';
import '../../design-system/tokens/tokens.css';
import '../../design-system/tokens/base.css';
import App from './App.vue';
import { useChatSession } from './chat/chatSession';
import { mainWindow } from './framework';
import { provideShellChat } from './shell/chatPort';
import { useTheme } from './shell/theme';
import { warmVault } from './shell/vaultAuth';

warmVault();
useTheme().init();
provideShellChat(useChatSession());
createApp(App).mount('#app');
if (window.webkit?.messageHandlers?.tirn) {
  // The backend creates the window hidden; it also shows it 3 s after start in any case.
  mainWindow.show().catch((error: unknown) => console.error('window show (main trigger) failed:', error));
}
