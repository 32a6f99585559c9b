import { createApp } from 'vue';
import '../../design-system/tokens/tokens.css';
import '../../design-system/tokens/base.css';
import App from './App.vue';
import { mainWindow } from './framework';

const SPLASH_FADE_MS = 180;

function removeSplash(): void {
  const splash = document.getElementById('startup-splash');
  if (!splash) return;
  splash.classList.add('is-done');
  window.setTimeout(() => splash.remove(), SPLASH_FADE_MS);
}

createApp(App).mount('#app');
mainWindow.show().catch((error: unknown) => {
  // The backend shows the window itself 3 s after start-up in any case.
  console.error('[main] 显示主窗口失败:', error);
});
removeSplash();
