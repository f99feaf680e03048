import { createApp } from 'vue';
import './styles/fonts.css';
import './styles/base.css';
import './styles/tools.css';
import App from './App.vue';
import { startLanguage } from './i18n.js';

startLanguage();

createApp(App).mount('#app');
