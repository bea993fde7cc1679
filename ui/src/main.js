import { mount } from 'svelte';
import './app.css';
import AppRoot from './components/AppRoot.svelte';
import { checkUpdate, getVersion, invoke, listen, restart } from './lib/bridge.js';
import { suppressContextMenu } from './lib/context_menu.js';
import { loadLanguage, locale } from './lib/i18n/i18n.svelte.js';

suppressContextMenu(document);
// The first screen is drawn in its own language, not in English first.
loadLanguage(locale.current).finally(() =>
  mount(AppRoot, {
    target: document.getElementById('app'),
    props: { bridge: { invoke, listen, getVersion, checkUpdate, restart } },
  }),
);
